#pragma once
// A group of machines: its members by name (a machine counts once, however
// its name is spelled). The group holds one reference on each member.
//
// On the wire the members travel as a list of machine objects keyed by
// name; a receiver finds each in its machine table (or makes it), decodes
// into that record and adds it to the group.
//
// Traversals hold the group's read lock (named by the group's name) for the
// whole walk and, when asked, each member's own lock (named by the member's
// name) around the visit: the group's lock is taken before a member's and
// released after it.
#include <atomic>
#include <list>

#include "config/QvConfig.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroupInstance.h"
#include "thread/LockTrace.h"
#include "util/Hashtable.h"
#include "util/KeyNameEquals.h"

enum LockingType_t : int { NONE = 0, READ = 1, WRITE = 2 };

// Collects the names of a group's members.
struct AllMachinesFunctor {
    Vector<string> names{0, 5};
    void operator()(const string& name) { names.insert(name); }
};

// A group's figures, 3901-3925 in that order.
struct QvMachineGroupCounts {
    int schedd_avail = 0, schedd_down = 0, schedd_drained = 0, schedd_draining = 0, schedd_running = 0,
        schedd_total = 0, schedd_total_job_steps = 0, step_starting = 0, step_idle = 0, step_held = 0,
        step_pending = 0, step_remove_pending = 0, step_unexpanded = 0, step_removed = 0, step_completed = 0,
        schedd_running_jobs = 0, startd_avail = 0, startd_down = 0, startd_suspend = 0, startd_idle = 0,
        startd_running = 0, startd_busy = 0, startd_total = 0, startd_total_running_tasks = 0,
        number_of_machines = 0;
};

class QvMachineGroup : public QvConfig {
public:
    QvMachineGroup() = default;
    explicit QvMachineGroup(const char* name) : QvConfig(name) {}
    ~QvMachineGroup() override;

    QV_Type sub_type() const override { return QV_MachineGroupType; }
    const char* type_name() const override { return "QvMachineGroup"; }
    // The figures of consolidate_machine_info; they travel only in the
    // machine group query's answer (route word 0xC80000E6), and a decoder
    // always takes them.
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    static constexpr RouteFlag_t CountsRoute = 0xC80000E6u;

    int encode(QvStream& s) override;
    int decode(QV_Specification spec, QvStream& s) override;

    // 1 when added; 0 for a null machine or one whose name is already a member.
    int addMember(QvMachine* m);
    // 1 when a member of that name was removed.
    int removeMember(const string& name);
    int memberCount();

    // Calls f(QvMachine*) for every member, each under its own lock as
    // `locking` says (none, read or write).
    template <class F>
    void traverseMemberMachines(F& f, LockingType_t locking) {
        READ_LOCK(_lock, _name.data());
        for (auto& entry : _members) {
            QvMachine* m = entry._value;
            if (m == nullptr) continue;
            if (locking == READ) READ_LOCK(m->objectLock(), m->name().data());
            else if (locking == WRITE) WRITE_LOCK(m->objectLock(), m->name().data());
            f(m);
            if (locking != NONE) RELEASE_LOCK(m->objectLock(), m->name().data());
        }
        RELEASE_LOCK(_lock, _name.data());
    }

    // Calls f(const string&) with the name of every member.
    template <class F>
    void traverseMemberMachineNames(F& f) {
        READ_LOCK(_lock, _name.data());
        for (auto& entry : _members)
            if (entry._value != nullptr) f(entry._value->name());
        RELEASE_LOCK(_lock, _name.data());
    }

    Semaphore& groupLock() { return _lock; }

    // Group instances: a new name is the group's name, ".", and a number
    // counting from 1 within the group; the group keeps one reference on
    // each instance added.
    string generateInstanceName();
    string generate_machine_group_instance_name() { return generateInstanceName(); }
    // Adds an instance once (a reference is held).
    void addInstance(QvMachineGroupInstance* i);
    int instanceCount();
    // An instance of the group with the settings of i (not i itself), with
    // a reference for the caller; null when none has them.
    QvMachineGroupInstance* find_similar_machine_group_instance(const QvMachineGroupInstance* i);
    // The instance of that name with a reference for the caller, or null.
    QvMachineGroupInstance* get_machine_group_instance(const string& name);
    // 1 when the instance of that name left the group.
    int delete_machine_group_instance(const string& name);
    // Counts the members (collected under the group's read lock, then each
    // read under its own lock alone) and stores the figures under the
    // group's write lock.
    void consolidate_machine_info();
    QvMachineGroupCounts machineCounts();
    // Marks every attribute of every member machine changed.
    void setAllMachineChangeBits();

private:
    Semaphore _lock{1, 0};
    Hashtable<string, QvMachine*, hashfunction<string>, keyNameEquals<string>> _members;
    std::atomic<int> _instance_seq{0};
    std::list<ContextRef<QvMachineGroupInstance>> _instances;
    int _mc_schedd_avail = 0;
    int _mc_schedd_down = 0;
    int _mc_schedd_drained = 0;
    int _mc_schedd_draining = 0;
    int _mc_schedd_running = 0;
    int _mc_schedd_total = 0;
    int _mc_schedd_total_job_steps = 0;
    int _mc_step_starting = 0;
    int _mc_step_idle = 0;
    int _mc_step_held = 0;
    int _mc_step_pending = 0;
    int _mc_step_remove_pending = 0;
    int _mc_step_unexpanded = 0;
    int _mc_step_removed = 0;
    int _mc_step_completed = 0;
    int _mc_schedd_running_jobs = 0;
    int _mc_startd_avail = 0;
    int _mc_startd_down = 0;
    int _mc_startd_suspend = 0;
    int _mc_startd_idle = 0;
    int _mc_startd_running = 0;
    int _mc_startd_busy = 0;
    int _mc_startd_total = 0;
    int _mc_startd_total_running_tasks = 0;
    int _mc_number_of_machines = 0;
    bool countsTravel(const QvStream& s) const;
};
