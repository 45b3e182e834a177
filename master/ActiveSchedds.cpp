// The master's list of active schedds and its rotation.
#include "master/ActiveSchedds.h"

#include "config/QvMachine.h"
#include "fwork/CentralRoles.h"
#include "fwork/Machine.h"
#include "master/Master.h"
#include "thread/LockTrace.h"

namespace {

constexpr const char* LockName = "Active schedd list lock";

// Drops the list's reference on each machine, then empties the vector so that no pointer stays
// behind whose reference is gone.
void releaseAll(SimpleVector<QvMachine*>& machines) {
    for (int i = 0; i < machines.size(); ++i) machines[i]->rel_ref("active schedd list");
    machines.clear();
}

}  // namespace

ActiveScheddList::~ActiveScheddList() { releaseAll(hosts_); }

void ActiveScheddList::set(const SimpleVector<QvMachine*>& machines) {
    SimpleVector<QvMachine*> fresh(machines.size(), 16);
    for (int i = 0; i < machines.size(); ++i) {
        // The new references are taken before the old ones are dropped, so a machine present in
        // both lists keeps at least one throughout the change.
        machines[i]->get_ref("active schedd list");
        fresh.insert(machines[i]);
    }
    SimpleVector<QvMachine*> old(0, 16);
    WRITE_LOCK(lock_, LockName);
    // The old pointers are moved aside so that their references can be dropped after the lock is
    // released. The cursor is left alone and may now lie past the end of a shorter list.
    old = hosts_;
    hosts_ = fresh;
    RELEASE_LOCK(lock_, LockName);
    releaseAll(old);
}

SimpleVector<string>* ActiveScheddList::names() {
    READ_LOCK(lock_, LockName);
    auto* out = new SimpleVector<string>(hosts_.size(), 16);
    for (int i = 0; i < hosts_.size(); ++i) out->insert(hosts_[i]->name());
    RELEASE_LOCK(lock_, LockName);
    return out;
}

SimpleVector<string>* ActiveScheddList::publicRotated() {
    WRITE_LOCK(lock_, LockName);
    const int n = hosts_.size();
    auto* out = new SimpleVector<string>(n, 16);
    // With public schedds at 0 and 2 of three and the cursor at 0, the search starts at 1, skips
    // it and stops at 2; the answer is host 2, then host 0. An empty list never enters the loop,
    // so the modulo cannot divide by zero.
    int start = cursor_ + 1;
    if (start >= n) start = 0;
    int first = -1;
    for (int k = 0; k < n && first < 0; ++k) {
        const int i = (start + k) % n;
        if (hosts_[i]->schedd_public()) first = i;
    }
    cursor_ = first;
    if (first >= 0) {
        for (int i = first; i < n; ++i)
            if (hosts_[i]->schedd_public()) out->insert(hosts_[i]->name());
        for (int i = 0; i < first; ++i)
            if (hosts_[i]->schedd_public()) out->insert(hosts_[i]->name());
    }
    RELEASE_LOCK(lock_, LockName);
    return out;
}

int ActiveScheddList::cursor() {
    READ_LOCK(lock_, LockName);
    const int c = cursor_;
    RELEASE_LOCK(lock_, LockName);
    return c;
}

void Master::setActiveSchedds(SimpleVector<QvMachine*>& machines) { active_schedds.set(machines); }

SimpleVector<string>* Master::getActiveSchedds() { return active_schedds.names(); }

SimpleVector<string>* Master::getActivePublicSchedds() { return active_schedds.publicRotated(); }

void Master::setScheddHostTimer() {
    if (RESD_state == 2) {
        // The requests go to the primary resource manager, this node.
        const CentralRoles roles = centralRoles();
        // The queue is set up again only when there is no resource manager machine or its name
        // differs from the primary's; the null test must come first.
        Machine* m = resourceManagerMachine();
        if (m == nullptr || Machine::nameCompare(m->name().data(), roles.primaryResd().data()) != 0)
            initResourceManagerQueue(roles);
    }
    theScheddHostTimer.update_interval(RESD_state == 2 ? ScheddHostTimer::StartInterval : 0);
}
