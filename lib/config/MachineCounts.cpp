// The cluster's and the machine groups' machine figures. Each machine is
// read under its own read lock, one at a time; the lists of machines are
// collected first, so no lock is held across a whole count.
#include <strings.h>

#include "config/MachineTable.h"
#include "config/QvCluster.h"
#include "config/QvMachineGroup.h"
#include "config/ScheddState.h"
#include "thread/LockTrace.h"

bool MachineCountView::unavailable() const {
    if (!reported) return false;
    if (startd && (startd_down || startd_suspended)) return true;
    return schedd && (schedd_down || schedd_drained || schedd_draining);
}

MachineCountView classifyMachine(QvMachine* m) {
    MachineCountView v;
    READ_LOCK(m->objectLock(), m->name().data());
    v.current = m->isCurrent();
    v.reported = (m->status_flags & MachineStatusBits::ACTIVE) != 0;
    v.startd = m->startd_runs_here() != 0;
    v.schedd = m->schedd_runs_here() != 0;
    v.startd_state = m->startd_state();
    v.startd_down =
        (m->status_flags & MachineStatusBits::STARTD_UP) == 0 || strcasecmp(v.startd_state.data(), "Down") == 0;
    v.startd_suspended = strncasecmp(v.startd_state.data(), "Suspend", 7) == 0;
    const ScheddState ss = m->get_schedd_state();
    v.schedd_down = (m->status_flags & MachineStatusBits::SCHEDD_UP) == 0 || ss == scheddDown;
    v.schedd_drained = ss == scheddDrained;
    v.schedd_draining = ss == scheddDraining;
    v.standby = m->PowerFlags() == PowerAutoS3 || m->PowerFlags() == PowerManualS3;
    v.running_tasks = m->startd_running();
    v.steps = m->scheddCounts();
    RELEASE_LOCK(m->objectLock(), m->name().data());
    return v;
}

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
        if (v.current) {
            if (!v.reported) {
                c.absent.push_back(m->name());
            } else {
                if (v.startd) {
                    ++c.startd_total;
                    if (!v.startd_down && !v.startd_suspended) ++c.startd_available;
                    if (v.standby) ++c.startd_standby_total;
                    c.tasks_running += v.running_tasks;
                }
                if (v.schedd) {
                    ++c.schedd_total;
                    if (!v.schedd_down && !v.schedd_drained && !v.schedd_draining) ++c.schedd_available;
                    c.job_steps_in_queue += v.steps.total_jobs;
                }
                if (v.unavailable()) c.unavailable.push_back(m->name());
            }
        }
        m->rel_ref(fn);
    }
    WRITE_LOCK(_lock, fn);
    _counts = std::move(c);
    RELEASE_LOCK(_lock, fn);
}

QvClusterCounts QvCluster::machineCounts() {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    QvClusterCounts out = _counts;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return out;
}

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
    c.number_of_machines = static_cast<int>(members.size());
    for (QvMachine* m : members) {
        const MachineCountView v = classifyMachine(m);
        m->rel_ref(fn);
        if (!v.current || !v.reported) continue;
        if (v.schedd) {
            ++c.schedd_total;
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
            if (v.startd_down) ++c.startd_down;
            else if (v.startd_suspended) ++c.startd_suspend;
            else if (strcasecmp(v.startd_state.data(), "Idle") == 0) ++c.startd_idle;
            else if (strcasecmp(v.startd_state.data(), "Running") == 0) ++c.startd_running;
            else if (strcasecmp(v.startd_state.data(), "Busy") == 0) ++c.startd_busy;
            c.startd_total_running_tasks += v.running_tasks;
        }
    }
    c.schedd_avail = c.schedd_running;
    c.startd_avail = c.startd_total - c.startd_down - c.startd_suspend;
    WRITE_LOCK(_lock, _name.data());
    _counts = c;
    RELEASE_LOCK(_lock, _name.data());
}

QvMachineGroupCounts QvMachineGroup::machineCounts() {
    READ_LOCK(_lock, _name.data());
    QvMachineGroupCounts out = _counts;
    RELEASE_LOCK(_lock, _name.data());
    return out;
}
