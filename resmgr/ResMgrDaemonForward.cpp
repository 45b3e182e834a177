// Forwarding of machine data: changed records to the central manager, the
// versions of newly available startds to the schedds.
#include "resmgr/ResMgrDaemon.h"

#include <atomic>

#include "config/MachineTable.h"
#include "config/QvMachineGroup.h"
#include "resmgr/ForwardStartdInfoOutboundTransaction.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/SendStartdInfoOutboundTransaction.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// The flags are plain integers of the daemon; their accesses are atomic so
// that the threads that set them see one another's values.
int ResMgrDaemon::need_update() const { return std::atomic_ref<const int>(_need_update).load(); }

void ResMgrDaemon::need_update(int v) {
    std::atomic_ref<int>(_need_update).store(v);
    dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", v);
}

int ResMgrDaemon::can_update() const { return std::atomic_ref<const int>(_can_update).load(); }

void ResMgrDaemon::can_update(int v) {
    std::atomic_ref<int>(_can_update).store(v);
    dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", v);
}

void ResMgrDaemon::forwardStartdUpdateInfo() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "Enter %s\n", fn);
    dprintfx(D_FULLDEBUG, "%s: Forwarding startd version to schedd daemons.\n", fn);
    Vector<ResMgrMachine*> schedds(0, 5);
    forwardStartdUpdateInfoToSchedd(schedds, 1);
    dprintfx(D_FULLDEBUG | D_MACHINE, "%s: Forwarding startd update info to central manager daemon.\n", fn);
    // One waiting on the collector queue builds its buffer when it runs, so
    // it carries everything a second one would.
    Machine* cm = collectorMachine();
    const int cm_version = cm != nullptr ? cm->getLastKnownVersion() : -1;
    if (cm != nullptr && cm_version < SendStartdInfoOutboundTransaction::MinimumVersion)
        dprintfx(D_FULLDEBUG, "%s: The central manager on %s has protocol version %d; nothing is forwarded to it.\n",
                 fn, cm->name().data(), cm_version);
    else if (SendStartdInfoOutboundTransaction::waiting() > 0)
        dprintfx(D_FULLDEBUG, "%s: A transaction to the central manager is still queued; none is added.\n", fn);
    else
        queueCollector(new SendStartdInfoOutboundTransaction());
    dprintfx(D_FULLDEBUG, "Leave %s\n", fn);
}

namespace {

void lockShared(ResMgrMachine* m, const char* fn) {
    dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, m->name().data());
    m->objectLock().pr();
    dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, m->name().data());
}

void unlock(ResMgrMachine* m, const char* fn) {
    m->objectLock().v();
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, m->name().data());
}

// Appends m's name and last known version.
void collect(ResMgrMachine* m, Vector<string>& names, Vector<int>& versions) {
    const int v = m->getLastKnownVersion();
    names.insert(m->name());
    versions.insert(v);
    dprintfx(D_MACHINE_REF, "machine %s protocol version is %d.\n", m->name().data(), v);
}

const char* const kEmptyStartds = "Not need forwarding any startd version to schedd daemons (empty startd list).\n";
const char* const kEmptySchedds = "Not need forwarding any startd version to schedd daemons (empty schedd list).\n";

}  // namespace

void ResMgrDaemon::forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& schedds, int startd_flag) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
    dprintfx(D_FULLDEBUG, "schedd size: %d, startd_flag: %d\n", schedds.size(), startd_flag);
    Vector<string> names(0, 5);
    Vector<int> versions(0, 5);
    if (startd_flag == 0) {
        if (schedds.size() == 0) get_active_schedds(schedds, 1);
        if (schedds.size() == 0) {
            dprintfx(D_FULLDEBUG, kEmptySchedds);
        } else {
            MachineTable::traverse([&](Machine* machine) {
                auto* m = dynamic_cast<ResMgrMachine*>(machine);
                if (m == nullptr) return;
                lockShared(m, fn);
                if (m->isSet(ResMgrMachine::STARTD_UP))
                    collect(m, names, versions);
                else
                    dprintfx(D_FULLDEBUG, "startd daemon on machine %s is not started.\n", m->name().data());
                unlock(m, fn);
            });
            if (names.size() == 0) dprintfx(D_FULLDEBUG, kEmptyStartds);
        }
    } else {
        SimpleVector<ResMgrMachine*> listed(0, 5);
        WRITE_LOCK(forward_version_startd_list_lock, fn);
        dprintfx(D_FULLDEBUG, "forward_version_startd_list size: %d\n", forward_version_startd_list.size());
        if (forward_version_startd_list.size() > 0) {
            listed = forward_version_startd_list;
            forward_version_startd_list.clear();
        }
        RELEASE_LOCK(forward_version_startd_list_lock, fn);
        if (listed.size() == 0) {
            dprintfx(D_FULLDEBUG, kEmptyStartds);
        } else {
            if (schedds.size() == 0) get_active_schedds(schedds, 1);
            if (schedds.size() == 0) {
                dprintfx(D_FULLDEBUG, kEmptySchedds);
            } else {
                // Listed startds go out even when marked down since.
                for (int i = 0; i < listed.size(); ++i) {
                    lockShared(listed[i], fn);
                    collect(listed[i], names, versions);
                    unlock(listed[i], fn);
                }
            }
        }
    }
    dprintfx(D_FULLDEBUG, "schedd size: %d, mach_list size: %d\n", schedds.size(), names.size());
    if (names.size() > 0) {
        for (int i = 0; i < schedds.size(); ++i) {
            ResMgrMachine* s = schedds[i];
            const int v = s->getLastKnownVersion();
            if (v < ForwardStartdInfoOutboundTransaction::MinimumVersion) {
                dprintfx(D_FULLDEBUG, "%s: The schedd on %s has protocol version %d; no startd version is sent to it.\n",
                         fn, s->name().data(), v);
                continue;
            }
            auto* t = new ForwardStartdInfoOutboundTransaction();
            t->_mach_list = names;
            t->_protocol_list = versions;
            dprintfx(D_FULLDEBUG, "Forwarding startd update info to schedd on machine %s.\n", s->name().data());
            s->queueSchedd(t);
        }
    }
    dprintfx(D_FULLDEBUG, "%s: Leave\n", fn);
}

void ResMgrDaemon::refreshStartdInfo() {
    const char* fn = __PRETTY_FUNCTION__;
    Semaphore& sync = SendStartdInfoOutboundTransaction::machineGroupSync();
    WRITE_LOCK(sync, "QvMachineGroupSync");
    std::vector<QvMachineGroup*> groups = SendStartdInfoOutboundTransaction::machineGroupsInNameOrder();
    // setAllMachineChangeBits holds the group's own lock while it marks.
    for (QvMachineGroup* g : groups) {
        g->setAllMachineChangeBits();
        g->rel_ref(fn);
    }
    RELEASE_LOCK(sync, "QvMachineGroupSync");
}

void ResMgrDaemon::add_startd_node(ResMgrMachine* m) {
    if (m == nullptr) return;
    const char* fn = __PRETTY_FUNCTION__;
    WRITE_LOCK(forward_version_startd_list_lock, fn);
    forward_version_startd_list.insert(m);
    RELEASE_LOCK(forward_version_startd_list_lock, fn);
}
