/*
 * Reads a machine's group instance from the stream into a separate copy and then decides where the
 * machine belongs. If the copy matches the current instance, the machine stays; if it matches
 * another one in the group, the machine moves there; otherwise the copy becomes a new instance of
 * the group. The references on the group and the instances are held until the last use and dropped
 * on each way out.
 */
#include "config/MachineGroupInstanceReport.h"

#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// The instance settings a report leaves out keep cur's values; the name and
// the members are this daemon's own bookkeeping and are set afresh.
QvMachineGroupInstance* copyOf(QvMachineGroupInstance* cur) {
    // Gives a blank instance when the machine has none yet. The copied name lasts only until the
    // instance is kept, when a generated one replaces it.
    auto* n = new QvMachineGroupInstance();
    if (cur != nullptr) {
        READ_LOCK(cur->objectLock(), cur->name().data());
        n->set_name(cur->name());
        n->set_level(cur->level());
        n->set_swap_space(cur->swap_space());
        RELEASE_LOCK(cur->objectLock(), cur->name().data());
    }
    return n;
}

void addMemberLocked(QvMachineGroupInstance* i, QvMachine* m) {
    WRITE_LOCK(i->objectLock(), i->name().data());
    i->addMember(m);
    RELEASE_LOCK(i->objectLock(), i->name().data());
}

}  // namespace

int receiveMachineGroupInstance(QvMachine& m, QvStream& s, const char* fn) {
    QvMachineGroup* group = m.get_machine_group();
    // A report that names no group applies nothing: any peer could
    // otherwise end the daemon.
    if (group == nullptr) {
        dprintfx(D_ALWAYS, "Machine %s has a NULL machine group.\n", m.name().data());
        return 0;
    }
    group->get_ref(fn);
    QvMachineGroupInstance* cur = m.get_machine_group_instance(fn);
    // Decoding goes into the copy and not into cur, which other machines may share, so a failed
    // read leaves cur and the machine untouched.
    QvMachineGroupInstance* fresh = copyOf(cur);
    fresh->get_ref(fn);
    s.decode();
    Element* into = fresh;
    const int rc = s.route(into);
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive QvMachineGroupInstance update info from startd at %s\n", m.name().data());
        fresh->rel_ref(fn);
        if (cur != nullptr) cur->rel_ref(fn);
        group->rel_ref(fn);
        return 0;
    }
    // Instances are compared without the per-machine swap space.
    if (fresh->swap_space() > 0) {
        // Done before the comparison, so the machine gets the new value even if it stays in its
        // instance: a reported 2048 ends up in the machine, and the instance holds -1.
        m.set_swap_space(fresh->swap_space());
        fresh->set_swap_space(-1);
    }
    if (cur != nullptr) {
        READ_LOCK(cur->objectLock(), cur->name().data());
        const bool same = cur->similar_machine_group_instance(fresh);
        RELEASE_LOCK(cur->objectLock(), cur->name().data());
        // With fresh null and similar not looked up, the steps below are skipped and the machine
        // stays where it is.
        if (same) {
            fresh->rel_ref(fn);
            fresh = nullptr;
        }
    }
    QvMachineGroupInstance* similar = nullptr;
    if (fresh != nullptr) {
        similar = group->find_similar_machine_group_instance(fresh);
        if (similar != nullptr) {
            fresh->rel_ref(fn);
            fresh = nullptr;
        }
    }
    // The machine leaves its old instance before it joins the next. The remaining size is read
    // under the instance's lock, and the group is called only after that lock is released.
    if (cur != nullptr && (fresh != nullptr || similar != nullptr)) {
        dprintfx(D_MACHINE_REF | D_FULLDEBUG, "%s: removing machine %s from cur_mgi %s.\n", fn, m.name().data(),
                 cur->name().data());
        m.set_machine_group_instance(nullptr);
        WRITE_LOCK(cur->objectLock(), cur->name().data());
        cur->delete_machine(&m);
        const int left = cur->size();
        RELEASE_LOCK(cur->objectLock(), cur->name().data());
        if (left == 0) group->delete_machine_group_instance(cur->name());
    }
    if (fresh != nullptr) {
        fresh->set_name(group->generate_machine_group_instance_name());
        // The members are this daemon's: the report's list is not kept.
        while (fresh->size() > 0) fresh->delete_machine(fresh->members()[0]);
        dprintfx(D_MACHINE_REF | D_FULLDEBUG, "%s: adding machine %s to new_mgi %s.\n", fn, m.name().data(),
                 fresh->name().data());
        group->addInstance(fresh);
        m.set_machine_group_instance(fresh);
        addMemberLocked(fresh, &m);
        fresh->rel_ref(fn);
    } else if (similar != nullptr) {
        dprintfx(D_MACHINE_REF | D_FULLDEBUG, "%s: adding machine %s to similar_mgi %s.\n", fn, m.name().data(),
                 similar->name().data());
        m.set_machine_group_instance(similar);
        addMemberLocked(similar, &m);
    }
    // Kept until here because cur's lock and name are still used after the machine has left it.
    if (cur != nullptr) cur->rel_ref(fn);
    if (similar != nullptr) similar->rel_ref(fn);
    group->rel_ref(fn);
    return rc;
}
