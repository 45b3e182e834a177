// The cluster's and the machine groups' machine figures. Each machine is
// read under its own read lock, one at a time; the lists of machines are
// collected first, so no lock is held across a whole count.
#include <strings.h>

#include "config/MachineTable.h"
#include "config/QvCluster.h"
#include "config/QvMachineGroup.h"
#include "config/ScheddState.h"
#include "sdo/AttributeTable.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"

// A machine that has not reported gives false whatever its other flags say; it is counted as
// absent instead. Each daemon's state matters only where that daemon runs: with startd false and
// startd_down true, only the schedd part can still make the result true.
bool MachineCountView::unavailable() const {
    if (!reported) return false;
    if (startd && (startd_down || startd_suspended)) return true;
    return schedd && (schedd_down || schedd_drained || schedd_draining);
}

// Takes the figures in one go under the machine's read lock and returns them by value, so callers
// can sort and add them up with no lock held, even after dropping their reference. The caller must
// keep m alive for the length of the call.
MachineCountView classifyMachine(QvMachine* m) {
    MachineCountView v;
    READ_LOCK(m->objectLock(), m->name().data());
    v.current = m->isCurrent();
    v.reported = (m->status_flags & MachineStatusBits::ACTIVE) != 0;
    v.startd = m->startd_runs_here() != 0;
    v.schedd = m->schedd_runs_here() != 0;
    v.startd_state = m->startd_state();
    // Either sign is enough: a cleared STARTD_UP bit means down even if the state text still reads
    // "Idle", and the text "Down" in any letter case means down even with the bit set.
    v.startd_down =
        (m->status_flags & MachineStatusBits::STARTD_UP) == 0 || strcasecmp(v.startd_state.data(), "Down") == 0;
    // Compares just the first seven letters, so "Suspend" and "Suspended" both match, in any
    // letter case.
    v.startd_suspended = strncasecmp(v.startd_state.data(), "Suspend", 7) == 0;
    const ScheddState ss = m->get_schedd_state();
    v.schedd_state = ss;
    v.schedd_down = (m->status_flags & MachineStatusBits::SCHEDD_UP) == 0 || ss == scheddDown;
    v.schedd_drained = ss == scheddDrained;
    v.schedd_draining = ss == scheddDraining;
    v.standby = m->PowerFlags() == PowerAutoS3 || m->PowerFlags() == PowerManualS3;
    v.running_tasks = m->startd_running();
    v.steps = m->scheddCounts();
    RELEASE_LOCK(m->objectLock(), m->name().data());
    return v;
}

// Works in three stages: collect the machines with a reference each, add up a local
// QvClusterCounts from their snapshots, then copy it into the _c_ fields under the cluster's write
// lock. The reference keeps a machine alive between the table walk and its turn in the loop, and
// readers see the former totals until the last stage.
void QvCluster::consolidate_machine_info() {
    const char* fn = __PRETTY_FUNCTION__;
    std::vector<QvMachine*> machines;
    MachineTable::traverse([&](Machine* m) {
        if (auto* q = dynamic_cast<QvMachine*>(m)) {
            q->get_ref(fn);
            machines.push_back(q);
        }
    });
    QvClusterCounts c;
    for (QvMachine* m : machines) {
        const MachineCountView v = classifyMachine(m);
        // Machines that are not current enter no figure and no list. A current one that has not
        // reported goes into both the machine list and the absent list, and its daemons are not
        // counted.
        if (v.current) {
            c.machines.push_back(m->name());
            if (!v.reported) {
                c.absent.push_back(m->name());
            } else {
                if (v.startd) {
                    ++c.startd_total;
                    if (!v.startd_down && !v.startd_suspended) ++c.startd_available;
                    // Standby is counted beside availability, not instead of it: a startd in
                    // standby that is neither down nor suspended raises startd_total,
                    // startd_available and startd_standby_total by one each.
                    if (v.standby) ++c.startd_standby_total;
                    c.tasks_running += v.running_tasks;
                }
                if (v.schedd) {
                    ++c.schedd_total;
                    if (!v.schedd_down && !v.schedd_drained && !v.schedd_draining) ++c.schedd_available;
                    c.job_steps_in_queue += v.steps.total_jobs;
                }
                // One daemon out of service is enough to list the machine. With an idle startd and
                // a drained schedd it raises startd_available, leaves schedd_available alone and
                // still goes into the unavailable list.
                if (v.unavailable()) {
                    c.unavailable.push_back(m->name());
                    QvUnavailableMachine u;
                    u.name = m->name();
                    // A down verdict replaces the raw state, because it may rest on the status bit
                    // alone: a startd whose text is "Idle" but whose bit is cleared is listed as
                    // "Down". If the daemon does not run on the machine, its state is passed on
                    // unchanged.
                    u.schedd_state = (v.schedd && v.schedd_down) ? static_cast<int>(scheddDown) : v.schedd_state;
                    u.startd_state = (v.startd && v.startd_down) ? string("Down") : v.startd_state;
                    u.running_tasks = v.running_tasks;
                    u.schedd_runs_here = v.schedd ? 1 : 0;
                    u.startd_runs_here = v.startd ? 1 : 0;
                    c.unavailable_machines.push_back(u);
                }
            }
        }
        m->rel_ref(fn);
    }
    // One write lock spans all the fields, so a reader holding the read lock cannot see new totals
    // beside old lists.
    WRITE_LOCK(_lock, fn);
    _c_startd_total = c.startd_total;
    _c_startd_available = c.startd_available;
    _c_schedd_total = c.schedd_total;
    _c_schedd_available = c.schedd_available;
    _c_job_steps_in_queue = c.job_steps_in_queue;
    _c_tasks_running = c.tasks_running;
    _c_absent.clear();
    for (const string& n : c.absent) _c_absent.insert(n);
    _c_unavailable.clear();
    for (const string& n : c.unavailable) _c_unavailable.insert(n);
    _c_machines.clear();
    for (const string& n : c.machines) _c_machines.insert(n);
    // The unavailable machines' details are flattened into two vectors parallel to _c_unavailable:
    // one state text and four ints per machine. c.unavailable and c.unavailable_machines are
    // filled together, so index i is the same machine in each. A change to the order or number of
    // the ints needs the same change in machineCounts().
    _c_unavailable_startd_states.clear();
    _c_unavailable_figures.clear();
    for (const QvUnavailableMachine& u : c.unavailable_machines) {
        _c_unavailable_startd_states.insert(u.startd_state);
        for (int f : {u.schedd_state, u.running_tasks, u.schedd_runs_here, u.startd_runs_here})
            _c_unavailable_figures.insert(f);
    }
    _c_startd_standby_total = c.startd_standby_total;
    RELEASE_LOCK(_lock, fn);
}

// Copies the stored figures out under the read lock and rebuilds one struct per unavailable
// machine from the parallel vectors; nothing is recounted here.
QvClusterCounts QvCluster::machineCounts() {
    QvClusterCounts out;
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    out.startd_total = _c_startd_total;
    out.startd_available = _c_startd_available;
    out.schedd_total = _c_schedd_total;
    out.schedd_available = _c_schedd_available;
    out.job_steps_in_queue = _c_job_steps_in_queue;
    out.tasks_running = _c_tasks_running;
    for (int i = 0; i < _c_absent.size(); ++i) out.absent.push_back(_c_absent[i]);
    for (int i = 0; i < _c_unavailable.size(); ++i) out.unavailable.push_back(_c_unavailable[i]);
    for (int i = 0; i < _c_machines.size(); ++i) out.machines.push_back(_c_machines[i]);
    out.startd_standby_total = _c_startd_standby_total;
    // The states go with the names only when every machine has them.
    const int n = _c_unavailable.size();
    // The vectors travel as separate attributes, so their lengths are checked before they are
    // indexed. Three names need 3 states and 12 figures; with 3 states and 8 figures no machine
    // gets its details, and each entry is given its name alone.
    const bool states = _c_unavailable_startd_states.size() == n && _c_unavailable_figures.size() == 4 * n;
    for (int i = 0; i < n; ++i) {
        QvUnavailableMachine u;
        u.name = _c_unavailable[i];
        if (states) {
            u.startd_state = _c_unavailable_startd_states[i];
            // Four figures per machine: for i = 2 they sit at 8 to 11, in the order
            // consolidate_machine_info() stored them.
            u.schedd_state = _c_unavailable_figures[4 * i];
            u.running_tasks = _c_unavailable_figures[4 * i + 1];
            u.schedd_runs_here = _c_unavailable_figures[4 * i + 2];
            u.startd_runs_here = _c_unavailable_figures[4 * i + 3];
        }
        out.unavailable_machines.push_back(u);
    }
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return out;
}

// Counts the group's members and sorts their daemons by state. The member list is copied, with
// references, under the group's read lock, which is released before the first machine is locked;
// the group's lock is taken again only to store the result. The two kinds of lock are thus not
// nested here, and a change of members during the count does not disturb the loop.
void QvMachineGroup::consolidate_machine_info() {
    const char* fn = __PRETTY_FUNCTION__;
    std::vector<QvMachine*> members;
    READ_LOCK(_lock, _name.data());
    for (auto& entry : _members)
        if (entry._value != nullptr) {
            entry._value->get_ref(fn);
            members.push_back(entry._value);
        }
    RELEASE_LOCK(_lock, _name.data());
    QvMachineGroupCounts c;
    // Covers the members the loop skips as well: of 5 members with 1 not current and 1 unreported,
    // number_of_machines is 5 while the daemon totals come from the other 3.
    c.number_of_machines = static_cast<int>(members.size());
    for (QvMachine* m : members) {
        const MachineCountView v = classifyMachine(m);
        // v holds copies, so the reference can be dropped here, before the continue below could
        // skip it.
        m->rel_ref(fn);
        if (!v.current || !v.reported) continue;
        if (v.schedd) {
            ++c.schedd_total;
            // The first match wins, so a schedd whose bit is cleared while its state is drained
            // counts as down only. Each schedd lands in exactly one of the four counts, and their
            // sum is schedd_total.
            if (v.schedd_down) ++c.schedd_down;
            else if (v.schedd_drained) ++c.schedd_drained;
            else if (v.schedd_draining) ++c.schedd_draining;
            else ++c.schedd_running;
            c.schedd_total_job_steps += v.steps.total_jobs;
            c.step_starting += v.steps.starting;
            c.step_idle += v.steps.idle;
            c.step_held += v.steps.held;
            c.step_pending += v.steps.pending;
            c.step_remove_pending += v.steps.remove_pending;
            c.step_unexpanded += v.steps.unexpanded;
            c.step_removed += v.steps.removed;
            c.step_completed += v.steps.completed;
            c.schedd_running_jobs += v.steps.running;
        }
        if (v.startd) {
            ++c.startd_total;
            // Down and suspended are tested before the state texts, so a down startd whose text
            // still reads "Running" is not counted as running. A text that matches no branch
            // raises startd_total without raising any of the state counts.
            if (v.startd_down) ++c.startd_down;
            else if (v.startd_suspended) ++c.startd_suspend;
            else if (strcasecmp(v.startd_state.data(), "Idle") == 0) ++c.startd_idle;
            else if (strcasecmp(v.startd_state.data(), "Running") == 0) ++c.startd_running;
            else if (strcasecmp(v.startd_state.data(), "Busy") == 0) ++c.startd_busy;
            c.startd_total_running_tasks += v.running_tasks;
        }
    }
    c.schedd_avail = c.schedd_running;
    // Found by subtraction, so startds with an unlisted state text count as available: 8 in all, 2
    // down and 1 suspended give 5, even if only 4 are idle, running or busy.
    c.startd_avail = c.startd_total - c.startd_down - c.startd_suspend;
    // Each figure is stored here, copied out in machineCounts() and listed in table(); a new one
    // has to be added in all three places.
    WRITE_LOCK(_lock, _name.data());
    _mc_schedd_avail = c.schedd_avail;
    _mc_schedd_down = c.schedd_down;
    _mc_schedd_drained = c.schedd_drained;
    _mc_schedd_draining = c.schedd_draining;
    _mc_schedd_running = c.schedd_running;
    _mc_schedd_total = c.schedd_total;
    _mc_schedd_total_job_steps = c.schedd_total_job_steps;
    _mc_step_starting = c.step_starting;
    _mc_step_idle = c.step_idle;
    _mc_step_held = c.step_held;
    _mc_step_pending = c.step_pending;
    _mc_step_remove_pending = c.step_remove_pending;
    _mc_step_unexpanded = c.step_unexpanded;
    _mc_step_removed = c.step_removed;
    _mc_step_completed = c.step_completed;
    _mc_schedd_running_jobs = c.schedd_running_jobs;
    _mc_startd_avail = c.startd_avail;
    _mc_startd_down = c.startd_down;
    _mc_startd_suspend = c.startd_suspend;
    _mc_startd_idle = c.startd_idle;
    _mc_startd_running = c.startd_running;
    _mc_startd_busy = c.startd_busy;
    _mc_startd_total = c.startd_total;
    _mc_startd_total_running_tasks = c.startd_total_running_tasks;
    _mc_number_of_machines = c.number_of_machines;
    RELEASE_LOCK(_lock, _name.data());
}

// Hands out the stored figures as one consistent copy. They are as old as the last
// consolidate_machine_info() or the last decode that set them.
QvMachineGroupCounts QvMachineGroup::machineCounts() {
    QvMachineGroupCounts out;
    READ_LOCK(_lock, _name.data());
    out.schedd_avail = _mc_schedd_avail;
    out.schedd_down = _mc_schedd_down;
    out.schedd_drained = _mc_schedd_drained;
    out.schedd_draining = _mc_schedd_draining;
    out.schedd_running = _mc_schedd_running;
    out.schedd_total = _mc_schedd_total;
    out.schedd_total_job_steps = _mc_schedd_total_job_steps;
    out.step_starting = _mc_step_starting;
    out.step_idle = _mc_step_idle;
    out.step_held = _mc_step_held;
    out.step_pending = _mc_step_pending;
    out.step_remove_pending = _mc_step_remove_pending;
    out.step_unexpanded = _mc_step_unexpanded;
    out.step_removed = _mc_step_removed;
    out.step_completed = _mc_step_completed;
    out.schedd_running_jobs = _mc_schedd_running_jobs;
    out.startd_avail = _mc_startd_avail;
    out.startd_down = _mc_startd_down;
    out.startd_suspend = _mc_startd_suspend;
    out.startd_idle = _mc_startd_idle;
    out.startd_running = _mc_startd_running;
    out.startd_busy = _mc_startd_busy;
    out.startd_total = _mc_startd_total;
    out.startd_total_running_tasks = _mc_startd_total_running_tasks;
    out.number_of_machines = _mc_number_of_machines;
    RELEASE_LOCK(_lock, _name.data());
    return out;
}

// Decoding accepts the figures under any route word, while encoding writes them only under
// CountsRoute, so a group sent with another route word goes without them.
bool QvMachineGroup::countsTravel(const QvStream& s) const {
    return s.direction() == XDR_DECODE || s.routeFlag() == CountsRoute;
}

const AttributeTable& QvMachineGroup::table() {
    // All attributes carry the same condition, so an encoder selects either the full set of
    // figures or none. The static is built at the first call and shared afterwards; the language
    // runs its initialisation once even when several threads arrive together.
    static const AttributeTable t = AttributeTable::of<QvMachineGroup, Context>(
        attr<&QvMachineGroup::_mc_schedd_avail>(QV_VarMachineGroupCountScheddAvail, "schedd_avail").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_schedd_down>(QV_VarMachineGroupCountScheddDown, "schedd_down").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_schedd_drained>(QV_VarMachineGroupCountScheddDrained, "schedd_drained").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_schedd_draining>(QV_VarMachineGroupCountScheddDraining, "schedd_draining").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_schedd_running>(QV_VarMachineGroupCountScheddRunning, "schedd_running").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_schedd_total>(QV_VarMachineGroupCountScheddTotal, "schedd_total").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_schedd_total_job_steps>(QV_VarMachineGroupCountScheddTotalJobSteps, "schedd_total_job_steps").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_step_starting>(QV_VarMachineGroupCountStepStarting, "step_starting").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_step_idle>(QV_VarMachineGroupCountStepIdle, "step_idle").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_step_held>(QV_VarMachineGroupCountStepHeld, "step_held").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_step_pending>(QV_VarMachineGroupCountStepPending, "step_pending").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_step_remove_pending>(QV_VarMachineGroupCountStepRemovePending, "step_remove_pending").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_step_unexpanded>(QV_VarMachineGroupCountStepUnexpanded, "step_unexpanded").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_step_removed>(QV_VarMachineGroupCountStepRemoved, "step_removed").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_step_completed>(QV_VarMachineGroupCountStepCompleted, "step_completed").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_schedd_running_jobs>(QV_VarMachineGroupCountScheddRunningJobs, "schedd_running_jobs").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_startd_avail>(QV_VarMachineGroupCountStartdAvail, "startd_avail").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_startd_down>(QV_VarMachineGroupCountStartdDown, "startd_down").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_startd_suspend>(QV_VarMachineGroupCountStartdSuspend, "startd_suspend").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_startd_idle>(QV_VarMachineGroupCountStartdIdle, "startd_idle").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_startd_running>(QV_VarMachineGroupCountStartdRunning, "startd_running").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_startd_busy>(QV_VarMachineGroupCountStartdBusy, "startd_busy").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_startd_total>(QV_VarMachineGroupCountStartdTotal, "startd_total").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_startd_total_running_tasks>(QV_VarMachineGroupCountStartdTotalRunningTasks, "startd_total_running_tasks").onlyIf<&QvMachineGroup::countsTravel>(),
        attr<&QvMachineGroup::_mc_number_of_machines>(QV_VarMachineGroupCountNumberOfMachines, "number_of_machines").onlyIf<&QvMachineGroup::countsTravel>());
    return t;
}

// The same rule as for the groups; here it also governs the resource manager attribute, which
// stands in table() beside the figures.
bool QvCluster::countsTravel(const QvStream& s) const {
    return s.direction() == XDR_DECODE || s.routeFlag() == CountsRoute;
}

const AttributeTable& QvCluster::table() {
    // The unavailable machines go as three lists, the names, the state texts and the figures,
    // which machineCounts() puts together again on the receiving side. If one of the detail lists
    // is missing or short, the names are still usable. When encoding, nothing in this table is
    // selected unless the route word is CountsRoute.
    static const AttributeTable t = AttributeTable::of<QvCluster, Context>(
        attr<&QvCluster::_resource_manager>(QV_VarClusterResourceManager, "resource_manager")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_startd_total>(QV_VarClusterStartdTotal, "startd_total").onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_startd_available>(QV_VarClusterStartdAvailable, "startd_available")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_schedd_total>(QV_VarClusterScheddTotal, "schedd_total").onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_schedd_available>(QV_VarClusterScheddAvailable, "schedd_available")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_job_steps_in_queue>(QV_VarClusterJobStepsInQueue, "job_steps_in_queue")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_tasks_running>(QV_VarClusterTasksRunning, "tasks_running")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_absent>(QV_VarClusterMachineAbsentList, "absent_list").onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_unavailable>(QV_VarClusterUnavailableMachineList, "unavailable_list")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_startd_standby_total>(QV_VarClusterStartdStandbyTotal, "startd_standby_total")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_unavailable_startd_states>(QV_VarClusterUnavailableStartdStates,
                                                       "unavailable_startd_states")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_unavailable_figures>(QV_VarClusterUnavailableMachineFigures, "unavailable_figures")
            .onlyIf<&QvCluster::countsTravel>(),
        attr<&QvCluster::_c_machines>(QV_VarClusterMachineList, "machine_list").onlyIf<&QvCluster::countsTravel>());
    return t;
}
