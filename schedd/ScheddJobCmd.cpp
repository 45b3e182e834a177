/*
 * Turns a failed delivery of a hierarchical step command into changes of the step, machine by
 * machine. reportFailure finds the step through the daemon, walks the list of failed machines and
 * picks the action from the command number: some commands are only logged, others remove, vacate
 * or complete the step on that machine. The step lock is taken anew for each list entry, while the
 * step reference from findStep is held across the whole report. Actions that concern the whole
 * step are tracked by flags outside the loop, so that several failed machines do not repeat them.
 */
#include "schedd/ScheddJobCmd.h"

#include <ctime>

#include "fwork/AllCommands.h"
#include "fwork/TransactionName.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/LogText.h"
#include "util/dprintf.h"

namespace {

// A communication or missing-step code.
constexpr int ReachMask = HierarchicalData::HIC_COMM_ERROR | HierarchicalData::HIC_STEP_NOT_FOUND;

// Gives null when the process object is missing or is not an RkDaemon, so the caller has to test
// the result.
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }

// Zero counts as a time that is not set and is not printed as the epoch date. The broken-down time
// lives on the stack through localtime_r, so threads that log at once do not share a buffer.
string timeText(time_t t) {
    if (t == 0) return string("UNKNOWN");
    char buf[64];
    struct tm tm {};
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%c", &tm);
    return string(buf);
}

// Files code for the machine and applies it, unless the machine's status
// has ended already.
void applyEnd(RkDaemon& d, ScheddStep* ss, QvMachine* m, Status::state_code code) {
    // Null here means the machine is not among those of the step; there is then no status to end
    // and jobStatusCommand is not called.
    Status* st = ss->step()->machineStatus(*m);
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n", m->name().c_str(),
                 ss->ssid().c_str());
        return;
    }
    // Keeps the first end that was filed: a late failure cannot turn a completed machine into a
    // vacated one, nor run jobStatusCommand a second time.
    if (st->isTerminated()) return;
    // The state is filed first because jobStatusCommand is given only the machine and the step,
    // not the code.
    st->state(code);
    d.jobStatusCommand(m, ss);
}

}  // namespace

ScheddJobCmd::~ScheddJobCmd() = default;

// The machines acted on come from the error list; reported_from serves only the log line.
void ScheddJobCmd::reportFailure(QvMachine* reported_from) {
    const int cmd = command();
    dprintfx(D_ALWAYS,
             "%s: A hierarchical communication failure(H_FAILURE) is reported from %s when processing the %s "
             "hierarchical transaction.\n",
             "virtual void ScheddJobCmd::reportFailure(QvMachine*)",
             reported_from != nullptr ? reported_from->name().c_str() : "\"Unknown machine\"", transaction_name(cmd));
    RkDaemon* d = theDaemon();
    // The tag passed here is the one given back in rel_stepRef at the end. When no step is found
    // there is no reference to release, so the early return is complete.
    ScheddStep* ss = d != nullptr ? d->findStep(stepId(), "HierarchicalJobStartFailed") : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", logText(stepId()).c_str());
        return;
    }
    const char* sid = stepId().c_str();
    bool vacated = false, aborted = false, unsent = false;
    for (int i = 0; i < errorMachineCount(); ++i) {
        string name;
        const int code = getErrorMachine(i, name);
        // Looked up, never made: an unknown name has no status to change.
        QvMachine* m = dynamic_cast<QvMachine*>(Machine::find_machine(name.c_str(), 0));
        // An unknown name skips just this entry, before the lock is taken; the other machines are
        // still handled.
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n", name.c_str());
            continue;
        }
        dprintfx(D_ALWAYS, "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error code(%d)\n",
                 name.c_str(), sid, hicErrorString(code), code);
        // The matching UnLock follows the switch, so each case must leave by break. A return or
        // continue inside the switch would keep the step locked.
        ss->Lock("ScheddJobCmd::reportFailure");
        RkStep* step = ss->step();
        // Tests bits, not equality, so a code that carries further bits beside HIC_COMM_ERROR or
        // HIC_STEP_NOT_FOUND still counts.
        const bool reach = (code & ReachMask) != 0;
        // Tells whether the failed order belongs to the step's present run. An order dispatched at
        // 1000 for a step since dispatched again at 1200 gives false; an order without a time (0)
        // counts as matching.
        const bool sameDispatch = dispatchTime() == 0 || dispatchTime() == step->dispatched();
        switch (cmd) {
            case RmStartdFilesTx:
                dprintfx(D_HIERARCHY, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n", sid, name.c_str());
                break;
            case KillJobCmd:
                dprintfx(D_HIERARCHY, "H_FAILURE: Remove failed for step %s at machine (%s).\n", sid, name.c_str());
                // The removal is forced only if the machine could not be reached or does not know
                // the step. Other errors are just logged.
                if (reach) d->forceRemoveByMachine(ss, m);
                break;
            case VerifyJobCmd:
                if (!sameDispatch) {
                    // The flag test saves the two time conversions when the flag is off.
                    if (dprintf_flag_is_set(0x200000))
                        dprintfx(D_HIERARCHY,
                                 "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) for "
                                 "step (%s).\n",
                                 timeText(dispatchTime()).c_str(), timeText(step->dispatched()).c_str(), sid);
                    break;
                }
                if (dprintf_flag_is_set(0x200000))
                    dprintfx(D_HIERARCHY, "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                             timeText(dispatchTime()).c_str(), sid, name.c_str());
                // Any error code leads here, not only those in ReachMask, as long as the dispatch
                // matches.
                d->noVerification(ss, m);
                break;
            case VacateJobCmd:
                // A vacate left over from an earlier dispatch must not end the machine's status in
                // the present one.
                if (!sameDispatch) {
                    if (dprintf_flag_is_set(0x200000))
                        dprintfx(D_HIERARCHY,
                                 "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) for "
                                 "step (%s).\n",
                                 timeText(dispatchTime()).c_str(), timeText(step->dispatched()).c_str(), sid);
                    break;
                }
                if (dprintf_flag_is_set(0x200000))
                    dprintfx(D_HIERARCHY, "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n",
                             timeText(dispatchTime()).c_str(), sid, name.c_str());
                if (reach) applyEnd(*d, ss, m, Status::STATE_VACATED);
                break;
            case CompleteJobCmd:
                dprintfx(D_HIERARCHY, "H_FAILURE: Complete failed for step %s at machine (%s).\n", sid, name.c_str());
                if (reach) applyEnd(*d, ss, m, Status::STATE_COMPLETED);
                // Its part of the tree broke above it: the machine never had
                // the order, and nothing else would bring it.
                else if ((code & HierarchicalData::HIC_NOT_SEND) != 0 && sameDispatch) unsent = true;
                break;
            case JobPreemptCmd:
                dprintfx(D_HIERARCHY, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n", sid, name.c_str());
                break;
            case JobResumeCmd:
                dprintfx(D_HIERARCHY, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n", sid, name.c_str());
                break;
            case HierarchicalRemoveStepCmd:
                dprintfx(D_HIERARCHY, "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n", sid,
                         name.c_str());
                break;
            case SignalJobCmd:
                dprintfx(D_HIERARCHY, "H_FAILURE: SignalJobCmd for for step %s at machine (%s).\n", sid, name.c_str());
                break;
            case MigrateReadyJobCmd:
            case MigrateHierarchicalUpdateCmd:
                dprintfx(D_ALWAYS,
                         "H_FAILURE: MigrateReadyJobCmd for for step %s at machine (%s). The job step will be "
                         "vacated.\n",
                         sid, name.c_str());
                // Vacates the step as a whole, so with three failed machines the first one
                // triggers it and the other two are only logged.
                if (!vacated) d->vacateStep(ss, nullptr);
                vacated = true;
                break;
            case MigrateStartingJobCmd:
                dprintfx(D_ALWAYS,
                         "H_FAILURE: MigrateStartingJobCmd for for step %s at machine (%s). Migration will be "
                         "aborted.\n",
                         sid, name.c_str());
                if (!aborted) step->abortMigration();
                aborted = true;
                break;
            default:
                dprintfx(D_HIERARCHY, "H_FAILURE: received unknown command code for step %s from machine (%s).\n", sid,
                         name.c_str());
                break;
        }
        ss->UnLock("ScheddJobCmd::reportFailure");
    }
    // Once the unreachable machines above them are ended, the order goes
    // again to the machines still without it, through a new tree.
    if (unsent) {
        ss->Lock("ScheddJobCmd::reportFailure");
        RkStep* step = ss->step();
        // The lock was free between the entries and before this block, so the state is read again;
        // a step that has left COMPLETE_PENDING meanwhile gets no second order.
        if (step->state() == Step::STATE_COMPLETE_PENDING) {
            dprintfx(D_ALWAYS, "H_FAILURE: The complete order for step %s is sent again to the machines it did not reach.\n",
                     sid);
            d->sendCommands(ss, step, CompleteJobCmd, nullptr);
        }
        ss->UnLock("ScheddJobCmd::reportFailure");
    }
    ss->rel_stepRef("HierarchicalJobStartFailed");
}
