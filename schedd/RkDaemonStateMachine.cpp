// The step state machine of the daemon: a machine's report moves its step,
// and the step is accounted in its new state.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "job/JobStateChangeRmEvent.h"
#include "queue/JobQueue.h"
#include "schedd/ScheddSpool.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// FLAG_MOVE_JOB_HOLD | FLAG_SYSTEM_HOLD | FLAG_USER_HOLD | FLAG_MODIFY_HOLD
constexpr unsigned int HeldMask = 0x801a;
// Step states from which a sibling's end stops the coscheduled steps.
constexpr unsigned int CoscheduleStates = 0x70008f;

// Default behind RkDaemon::clock. The wrapper exists because the pointer takes a function without
// arguments, while time() wants one.
time_t systemClock() { return time(nullptr); }

// A step without a job counts as not interactive, so the handlers send it down the batch path
// instead of following a null pointer.
bool interactive(ScheddStep* ss) {
    Job* j = ss->step()->job();
    return j != nullptr && j->isInteractive();
}

// Null has to be expected by callers: either there is no machine at i, or the step holds no status
// for that machine.
Status* statusAt(ScheddStep* ss, int i) {
    QvMachine* m = ss->getQvMachine(i);
    return m != nullptr ? ss->step()->machineStatus(*m) : nullptr;
}

// The step and the ScheddStep each keep a machine count, and the smaller one bounds the walks, so
// an index stays inside both lists. With 4 machines in one and 3 in the other, indexes 0 to 2 are
// walked.
int machinesOf(ScheddStep* ss) {
    const int n = ss->step()->machineCount();
    return n < ss->machineCount() ? n : ss->machineCount();
}

// Starts where the last walk found a machine behind, which is where one is
// most likely still behind: a step whose machines report one by one is then
// walked in full only once.
bool allMachinesAt(ScheddStep* ss, Status::state_code code) {
    const int n = machinesOf(ss);
    // The hint may be left over from a longer machine list, so one outside the range falls back to
    // 0. With n = 4 and a hint of 2 the walk visits 2, 3, 0, 1. With no machines the loop is
    // skipped and the answer is true.
    const int start = ss->walkHint() < n ? ss->walkHint() : 0;
    for (int k = 0; k < n; ++k) {
        const int i = (start + k) % n;
        Status* st = statusAt(ss, i);
        // A machine without a status counts as behind, which keeps the step waiting instead of
        // letting it move on with a machine unaccounted for.
        if (st == nullptr || st->state() != code) {
            ss->walkHint(i);
            return false;
        }
    }
    return true;
}

// Relies on the order of the Status enumerators: whatever lies between COMPLETED and CANCELED
// passes as terminal. A value added inside that range would reach TerminalRule::apply and fall
// into its empty default.
bool isTerminalReport(Status::state_code s) { return s >= Status::STATE_COMPLETED && s <= Status::STATE_CANCELED; }

// Also a range test on enumerator order. PREEMPTED is not counted on to lie inside it, so
// handleCompletePending names that state separately.
bool isActiveReport(Status::state_code s) { return s >= Status::STATE_PENDING && s <= Status::STATE_RUNNING; }

const char* machineName(ScheddStep* ss, int index) {
    QvMachine* m = ss->getQvMachine(index);
    return m != nullptr ? m->name().c_str() : "unknown";
}

// Null when the running process object is not an RkDaemon. Both thread entries test for that and
// still unlock the step and drop its reference.
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }

const char* const Quarvel = "Quarvel";

}  // namespace

// resumeStep reads the time through this pointer, so another function of the same signature can
// take the place of the system clock.
RkDaemon::Clock RkDaemon::clock = &systemClock;

// Takes a machine's report that is already stored in the step's Status for that machine, checks
// that the machine belongs to the step, and passes the state on to updateJobStatus.
void RkDaemon::jobStatusCommand(QvMachine* rk, ScheddStep* ss) {
    RkStep* step = ss->step();
    Status* st = rk != nullptr ? step->machineStatus(*rk) : nullptr;
    // The first report with a positive start time sets the step's start; later ones find started()
    // nonzero and leave it. This comes before the index check, so even a report that is dropped
    // below can supply the time.
    if (step->started() == 0 && st != nullptr && st->startTime() > 0) step->started(st->startTime());
    int index = rk != nullptr ? ss->indexOf(rk) : -1;
    // An index past the common machine count is turned into -1, so that the test below drops the
    // report together with those from unknown machines.
    if (index >= machinesOf(ss)) index = -1;
    if (step->machineCount() == 0 || index < 0 || st == nullptr) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", ss->ssid().c_str(),
                 rk != nullptr ? rk->name().c_str() : "");
        return;
    }
    // Must precede updateJobStatus: the handlers may call setStepMessages, which reads its texts
    // back from this completion record.
    ss->setCompletionRecord(index, st);
    updateJobStatus(ss, st->state(), index);
}

// Entry with untyped arguments: s is the ScheddStep, m the reporting machine. The caller must
// already hold a step reference for this call, since it is released here. The lock covers the
// whole state change, and the release comes after UnLock because it may be the last thing keeping
// the step alive.
void RkDaemon::startJobStatusCommand(void* s, void* m) {
    ScheddStep* ss = static_cast<ScheddStep*>(s);
    ss->Lock("startJobStatusCommand");
    if (RkDaemon* d = theDaemon()) d->jobStatusCommand(static_cast<QvMachine*>(m), ss);
    ss->UnLock("startJobStatusCommand");
    ss->rel_stepRef("startJobStatusCommand");
}

// Dispatches on the state the step is in, not on the reported one; the handler decides what the
// report means there. Afterwards come the coscheduled siblings and the accounting of a changed
// state. The step should be locked, as startJobStatusCommand does.
int RkDaemon::updateJobStatus(ScheddStep* ss, Status::state_code state, int index) {
    RkStep* step = ss->step();
    if (dprintf_flag_is_set(0x100000)) {
        QvMachine* m = ss->getQvMachine(index);
        // Without a status for the machine the log shows the reported state as a number instead of
        // its name.
        if (m != nullptr && step->machineStatus(*m) == nullptr) {
            string num;
            dprintfToBuf(num, 1, "%d", static_cast<int>(state));
            dprintfx(D_DAEMON,
                     "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
                     ss->ssid().c_str(), step->stateName(), m->name().c_str(), num.c_str());
        } else {
            dprintfx(D_DAEMON,
                     "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
                     ss->ssid().c_str(), step->stateName(), machineName(ss, index), Status::stateName(state));
        }
    }
    // Saved before the handler runs, because the handler may move the step. The coschedule test
    // and stepStateChangeFollowUp both need the state from before the report.
    const Step::state_code old = step->state();
    switch (old) {
        case Step::STATE_IDLE:
        case Step::STATE_UNEXPANDED: handleIdle(ss, state); break;
        case Step::STATE_PENDING: handlePending(ss, state, index); break;
        case Step::STATE_STARTING: handleStarting(ss, state, index); break;
        case Step::STATE_RUNNING: handleRunning(ss, state, index); break;
        case Step::STATE_COMPLETE_PENDING: handleCompletePending(ss, state, index); break;
        case Step::STATE_REJECT_PENDING: handleRejectPending(ss, state, index); break;
        case Step::STATE_REMOVE_PENDING: handleRemovePending(ss, state, index); break;
        case Step::STATE_VACATE_PENDING: handleVacatePending(ss, state, index); break;
        case Step::STATE_PREEMPTED: handlePreempted(ss, state, index); break;
        case Step::STATE_PREEMPT_PENDING: handlePreemptPending(ss, state, index); break;
        case Step::STATE_RESUME_PENDING: handleResumePending(ss, state, index); break;
        case Step::STATE_MIGRATE_PENDING:
        case Step::STATE_MIGRATE_RUNNING: handleMigrateRunning(ss, state, index); break;
        case Step::STATE_MIGRATE_PAUSED: handleMigratePaused(ss, state, index); break;
        case Step::STATE_MIGRATE_TERMINATING: handleMigrateTerminating(ss, state, index); break;
        default: break;
    }
    // The old state's value is used as a bit number in the mask. For a value of 7, 0x70008f >> 7
    // is 0xe001, whose lowest bit is 1, so siblings are considered; for 4 the result is 0x70008,
    // lowest bit 0, and they are left alone.
    if (step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_COSCHEDULE) &&
        ((CoscheduleStates >> static_cast<unsigned>(old)) & 1u) != 0) {
        // A rejection reaches the siblings as a vacate, since they were not rejected themselves; a
        // removal is passed on as a removal.
        if (state == Status::STATE_REJECTED || state == Status::STATE_VACATED)
            terminateCoscheduleSteps(ss, Status::STATE_VACATED);
        else if (state == Status::STATE_REMOVED)
            terminateCoscheduleSteps(ss, Status::STATE_REMOVED);
    }
    // With this flag set the follow-up is skipped, so no state change event is queued for this
    // report. handleCompletion tests the same flag and defers its orders.
    if (ss->hierarchicalPendingFlags() == HIERARCHICAL_STATE_IN) return 1;
    return stepStateChangeFollowUp(ss, old);
}

// The rule most handlers share for the six terminal reports.
namespace {
// Static member taking the daemon as an argument, so that handlers for different step states can
// share one set of reactions. Two calls here share a name: ss->requeueStep takes a machine index
// and a Status code for that one machine, d.requeueStep takes a Step state for the whole step.
struct TerminalRule {
    static void apply(RkDaemon& d, ScheddStep* ss, Status::state_code state, int index) {
        const bool inter = interactive(ss);
        switch (state) {
            case Status::STATE_COMPLETED:
                ss->requeueStep(index, Status::STATE_COMPLETED);
                d.handleCompletion(ss);
                break;
            case Status::STATE_REJECTED:
                if (inter) {
                    d.removeInteractiveStep(ss, index, true);
                } else {
                    // Order matters: the machine is set back to IDLE, the step enters
                    // REJECT_PENDING, and only then does rejectStep run, so it finds both in their
                    // new state. Further reports then arrive in handleRejectPending.
                    ss->requeueStep(index, Status::STATE_IDLE);
                    d.requeueStep(ss, Step::STATE_REJECT_PENDING);
                    d.rejectStep(ss, index);
                }
                break;
            case Status::STATE_REMOVED:
                // The machine's messages are copied to an interactive step before the removal
                // begins.
                if (inter) d.setStepMessages(ss, index);
                ss->requeueStep(index, Status::STATE_REMOVED);
                d.removeStep(ss, nullptr);
                break;
            // A machine that is down gets no new state of its own here, in contrast to the other
            // terminal reports; the step alone is acted on. The false passed for an interactive
            // step has the same effect.
            case Status::STATE_MACHINE_DOWN:
                if (inter) {
                    d.removeInteractiveStep(ss, index, false);
                } else {
                    d.vacateStep(ss, nullptr);
                }
                break;
            case Status::STATE_VACATED:
                if (inter) {
                    d.removeInteractiveStep(ss, index, true);
                } else {
                    ss->requeueStep(index, Status::STATE_IDLE);
                    d.vacateStep(ss, nullptr);
                }
                break;
            // A cancel is recorded as REMOVED and takes the removal path, for interactive and
            // batch steps alike.
            case Status::STATE_CANCELED:
                ss->requeueStep(index, Status::STATE_REMOVED);
                d.removeStep(ss, nullptr);
                break;
            default: break;
        }
    }
};

void appendQuarvel(ScheddStep* ss) { ss->step()->messages(string(Quarvel)); }
}  // namespace

// Takes no machine index, because an idle step has no per-machine state updated here. A batch step
// reacts to REMOVED alone; an interactive one is also removed on a rejection or vacate, as it is
// not put back to wait for another try.
void RkDaemon::handleIdle(ScheddStep* ss, Status::state_code state) {
    if (state == Status::STATE_REMOVED) removeStep(ss, nullptr);
    else if ((state == Status::STATE_REJECTED || state == Status::STATE_VACATED) && interactive(ss))
        removeStep(ss, nullptr);
}

void RkDaemon::handlePending(ScheddStep* ss, Status::state_code state, int index) {
    if (state == Status::STATE_READY) {
        ss->requeueStep(index, Status::STATE_READY);
        // Both calls test whether all machines are READY and return quietly if not, so they can be
        // made on each report. An interactive step then goes straight to RUNNING, while a batch
        // step passes through STARTING first.
        if (interactive(ss)) markStepRunning(ss);
        else tryToEnqueue(ss);
    } else if (state == Status::STATE_SOME_RUNNING || state == Status::STATE_RUNNING) {
        switchToStarting(ss, state, index);
    } else if (isTerminalReport(state)) {
        TerminalRule::apply(*this, ss, state, index);
    }
}

void RkDaemon::handleStarting(ScheddStep* ss, Status::state_code state, int index) {
    if (state == Status::STATE_SOME_RUNNING || state == Status::STATE_RUNNING) {
        // SOME_RUNNING is recorded as RUNNING too. markStepRunning looks for exactly RUNNING on
        // the first machine, so storing the partial state would hold a batch step back.
        ss->requeueStep(index, Status::STATE_RUNNING);
        markStepRunning(ss);
    } else if (isTerminalReport(state)) {
        TerminalRule::apply(*this, ss, state, index);
    }
}

void RkDaemon::handleRunning(ScheddStep* ss, Status::state_code state, int index) {
    // Caught ahead of the terminal test because a running step also gets a message added; the rest
    // matches the shared rule. Active reports change nothing in this state.
    if (state == Status::STATE_CANCELED) {
        appendQuarvel(ss);
        ss->requeueStep(index, Status::STATE_REMOVED);
        removeStep(ss, nullptr);
    } else if (isTerminalReport(state)) {
        TerminalRule::apply(*this, ss, state, index);
    }
}

// A machine that still reports activity while the step is completing makes handleCompletion run
// again. Its own state is not recorded, so the report cannot undo what is known of the completion.
void RkDaemon::handleCompletePending(ScheddStep* ss, Status::state_code state, int index) {
    if (isActiveReport(state) || state == Status::STATE_PREEMPTED) handleCompletion(ss);
    else if (isTerminalReport(state)) TerminalRule::apply(*this, ss, state, index);
}

// Does not use TerminalRule, since the step is already on its way back: rejectStep is repeated
// until the machines have answered. A removal or cancel still overrides the rejection.
void RkDaemon::handleRejectPending(ScheddStep* ss, Status::state_code state, int index) {
    const bool inter = interactive(ss);
    switch (state) {
        case Status::STATE_PENDING:
        case Status::STATE_READY:
        case Status::STATE_SOME_RUNNING:
        case Status::STATE_RUNNING:
        case Status::STATE_PREEMPTED: rejectStep(ss, index); break;
        case Status::STATE_COMPLETED:
            // Even a completed machine goes to IDLE, not COMPLETED, because the step as a whole is
            // being rejected and its exit does not count as a completion.
            ss->requeueStep(index, Status::STATE_IDLE);
            rejectStep(ss, index);
            break;
        case Status::STATE_REJECTED:
        case Status::STATE_VACATED:
            if (inter) {
                removeInteractiveStep(ss, index, true);
            } else {
                ss->requeueStep(index, Status::STATE_IDLE);
                rejectStep(ss, index);
            }
            break;
        case Status::STATE_REMOVED:
        case Status::STATE_CANCELED:
            ss->requeueStep(index, Status::STATE_REMOVED);
            removeStep(ss, nullptr);
            break;
        case Status::STATE_MACHINE_DOWN:
            if (inter) {
                removeInteractiveStep(ss, index, false);
            } else {
                rejectStep(ss, index);
            }
            break;
        default: break;
    }
}

// Once a removal is under way, whichever way a machine ended it is recorded as REMOVED. Reports
// that are no end of the work, and MACHINE_DOWN, repeat removeStep without changing the machine's
// state.
void RkDaemon::handleRemovePending(ScheddStep* ss, Status::state_code state, int index) {
    switch (state) {
        case Status::STATE_COMPLETED:
        case Status::STATE_REJECTED:
        case Status::STATE_REMOVED:
        case Status::STATE_VACATED:
        case Status::STATE_CANCELED:
            ss->requeueStep(index, Status::STATE_REMOVED);
            removeStep(ss, nullptr);
            break;
        case Status::STATE_PENDING:
        case Status::STATE_READY:
        case Status::STATE_SOME_RUNNING:
        case Status::STATE_RUNNING:
        case Status::STATE_MACHINE_DOWN:
        case Status::STATE_PREEMPTED: removeStep(ss, nullptr); break;
        default: break;
    }
}

// Built like handleRejectPending, with vacateStep as the repeated action. COMPLETED, REJECTED and
// VACATED all return the machine to IDLE for a batch step, while REMOVED and CANCELED turn the
// vacate into a removal.
void RkDaemon::handleVacatePending(ScheddStep* ss, Status::state_code state, int index) {
    const bool inter = interactive(ss);
    switch (state) {
        case Status::STATE_PENDING:
        case Status::STATE_READY:
        case Status::STATE_SOME_RUNNING:
        case Status::STATE_RUNNING:
        case Status::STATE_PREEMPTED: vacateStep(ss, nullptr); break;
        case Status::STATE_COMPLETED:
        case Status::STATE_REJECTED:
        case Status::STATE_VACATED:
            if (inter) {
                removeInteractiveStep(ss, index, true);
            } else {
                ss->requeueStep(index, Status::STATE_IDLE);
                vacateStep(ss, nullptr);
            }
            break;
        case Status::STATE_REMOVED:
        case Status::STATE_CANCELED:
            ss->requeueStep(index, Status::STATE_REMOVED);
            removeStep(ss, nullptr);
            break;
        case Status::STATE_MACHINE_DOWN:
            if (inter) {
                removeInteractiveStep(ss, index, false);
            } else {
                vacateStep(ss, nullptr);
            }
            break;
        default: break;
    }
}

void RkDaemon::handlePreempted(ScheddStep* ss, Status::state_code state, int index) {
    if (state == Status::STATE_PENDING || state == Status::STATE_READY) {
        ss->requeueStep(index, state);
        // A pending or ready machine merely opens the resume; handleResumePending does the rest as
        // further reports come in. On a running report below, resumeStep is tried at once, since
        // that one may already settle the step.
        requeueStep(ss, Step::STATE_RESUME_PENDING);
    } else if (state == Status::STATE_SOME_RUNNING || state == Status::STATE_RUNNING) {
        ss->requeueStep(index, Status::STATE_RUNNING);
        requeueStep(ss, Step::STATE_RESUME_PENDING);
        resumeStep(ss);
    } else if (isTerminalReport(state)) {
        TerminalRule::apply(*this, ss, state, index);
    }
}

void RkDaemon::handlePreemptPending(ScheddStep* ss, Status::state_code state, int index) {
    if (state == Status::STATE_READY) {
        // tryToEnqueue keeps the step in PREEMPT_PENDING while still starting it, so a ready
        // report does not cancel the pending preemption. Active reports other than READY are
        // ignored here.
        if (!interactive(ss)) {
            ss->requeueStep(index, Status::STATE_READY);
            tryToEnqueue(ss);
        }
    } else if (state == Status::STATE_PREEMPTED) {
        ss->requeueStep(index, Status::STATE_PREEMPTED);
        switchToPreempted(ss);
    } else if (isTerminalReport(state)) {
        TerminalRule::apply(*this, ss, state, index);
    }
}

// The machine's state is stored first and resumeStep then judges all machines together, so the
// step moves on with the report that completes the picture.
void RkDaemon::handleResumePending(ScheddStep* ss, Status::state_code state, int index) {
    if (state == Status::STATE_PENDING || state == Status::STATE_READY) {
        ss->requeueStep(index, state);
        resumeStep(ss);
    } else if (state == Status::STATE_SOME_RUNNING || state == Status::STATE_RUNNING) {
        ss->requeueStep(index, Status::STATE_RUNNING);
        resumeStep(ss);
    } else if (isTerminalReport(state)) {
        TerminalRule::apply(*this, ss, state, index);
    }
}

namespace {
// A migration ends before it was carried out.
void abortTheMigration(RkDaemon& d, ScheddStep* ss) {
    // Expects completePending, removePending or vacatePending to be set beforehand, as they tell
    // how the step should end once the migration is out of the way.
    RkStep* step = ss->step();
    string text;
    dprintfToBuf(text, 0x82, 6, 35,
                 "%1$s: 2512-767 Job step %2$s terminated before the migration request could be processed.\n",
                 dprintf_command(), ss->ssid().c_str());
    string all = step->migrateMessages();
    all += text;
    step->migrateMessages(all);
    // Nonzero means the abort is not finished at once. The step waits in MIGRATE_TERMINATING with
    // its pending marks kept, and the closing work below is left out for now.
    if (step->abortMigration() != 0) {
        d.requeueStep(ss, Step::STATE_MIGRATE_TERMINATING);
        return;
    }
    // One ending is chosen even if several marks are set: completion goes before removal, and
    // removal before vacate.
    if (step->completePending()) d.handleCompletion(ss);
    else if (step->removePending()) d.removeStep(ss, nullptr);
    else if (step->vacatePending()) d.vacateStep(ss, nullptr);
    // The return code is set before the two end notices go out, and the migrate data is dropped
    // after them. Keep this order, so that the notices are sent while the data still exists.
    step->migrateReturnCode(1);
    step->sendMigrateEnd(QV_XactCM);
    step->sendMigrateEnd(QV_XactAPI);
    step->removeMigrateData();
    step->sendMigrateCompleteJobCmd();
}

// Compares host names exactly, including case. An index without a machine is no source.
bool isMigrateSource(ScheddStep* ss, int index) {
    QvMachine* m = ss->getQvMachine(index);
    if (m == nullptr) return false;
    Vector<string>& hosts = ss->step()->migrateFromHosts();
    for (int i = 0; i < hosts.size(); ++i)
        if (strcmp(hosts[i].c_str(), m->name().c_str()) == 0) return true;
    return false;
}

// The end reports of a migration: what they mark before the migration
// is aborted or terminated. False for a report that marks nothing.
bool markMigrationEnd(RkDaemon& d, ScheddStep* ss, Status::state_code state, int index) {
    // Covers REMOVED, MACHINE_DOWN, VACATED and CANCELED. Callers deal with COMPLETED before
    // coming here; REJECTED marks nothing. An interactive step is marked for removal in each of
    // the four cases, as it is not queued again.
    RkStep* step = ss->step();
    const bool inter = interactive(ss);
    switch (state) {
        case Status::STATE_REMOVED:
            if (inter) d.setStepMessages(ss, index);
            ss->requeueStep(index, Status::STATE_REMOVED);
            step->removePending(true);
            return true;
        case Status::STATE_MACHINE_DOWN:
            if (inter) {
                d.setStepMessages(ss, index);
                step->removePending(true);
            } else {
                d.vacateStep(ss, nullptr);
                step->vacatePending(true);
            }
            return true;
        case Status::STATE_VACATED:
            if (inter) {
                d.setStepMessages(ss, index);
                ss->requeueStep(index, Status::STATE_REMOVED);
                step->removePending(true);
            } else {
                ss->requeueStep(index, Status::STATE_IDLE);
                step->vacatePending(true);
            }
            return true;
        case Status::STATE_CANCELED:
            appendQuarvel(ss);
            ss->requeueStep(index, Status::STATE_REMOVED);
            step->removePending(true);
            return true;
        default: return false;
    }
}
}  // namespace

// Serves MIGRATE_PENDING and MIGRATE_RUNNING alike, so the state is tested again below where the
// two differ.
void RkDaemon::handleMigrateRunning(ScheddStep* ss, Status::state_code state, int index) {
    RkStep* step = ss->step();
    if (state == Status::STATE_COMPLETED) {
        ss->requeueStep(index, Status::STATE_COMPLETED);
        // The end of a source machine during a running migration is part of the migration itself.
        // The same report from another machine, or while the migration is still pending, means the
        // step's own work is done, and the migration is aborted.
        if (isMigrateSource(ss, index) && step->state() == Step::STATE_MIGRATE_RUNNING) {
            step->handleZdcrMigrateComplete(ss);
        } else {
            step->completePending(true);
            abortTheMigration(*this, ss);
        }
    } else if (markMigrationEnd(*this, ss, state, index)) {
        abortTheMigration(*this, ss);
    }
    // Reads the state again, since the calls above may have changed it, and stores it on each
    // report, even one that marked nothing.
    storeCompleteStepStatus(step, step->state());
}

void RkDaemon::handleMigratePaused(ScheddStep* ss, Status::state_code state, int index) {
    RkStep* step = ss->step();
    switch (state) {
        case Status::STATE_RUNNING:
            ss->requeueStep(index, Status::STATE_RUNNING);
            step->handleMigrateResume(ss);
            storeCompleteStepStatus(step, step->state());
            break;
        case Status::STATE_COMPLETED:
            // The resume is sent before the end is handled, so the pause is lifted before the step
            // is completed. The other end reports below keep the same order.
            step->sendMigrateResume();
            ss->requeueStep(index, Status::STATE_COMPLETED);
            handleCompletion(ss);
            break;
        case Status::STATE_REMOVED:
        case Status::STATE_MACHINE_DOWN:
        case Status::STATE_VACATED:
            step->sendMigrateResume();
            TerminalRule::apply(*this, ss, state, index);
            break;
        case Status::STATE_CANCELED:
            step->sendMigrateResume();
            appendQuarvel(ss);
            ss->requeueStep(index, Status::STATE_REMOVED);
            removeStep(ss, nullptr);
            break;
        default: break;
    }
}

void RkDaemon::handleMigrateTerminating(ScheddStep* ss, Status::state_code state, int index) {
    RkStep* step = ss->step();
    if (state == Status::STATE_COMPLETED) {
        ss->requeueStep(index, Status::STATE_COMPLETED);
        step->completePending(true);
    } else {
        // The result is ignored on purpose of the flow below: handleMigrateTerminate runs on each
        // report, whether or not it left a mark, and finds any marks already set.
        markMigrationEnd(*this, ss, state, index);
    }
    step->handleMigrateTerminate(ss);
    storeCompleteStepStatus(step, step->state());
}

// One machine running means the start has gone ahead, so machines still at PENDING are raised to
// READY; those in other states stay as they are. The step's own state is not changed here,
// handleStarting goes on from it.
void RkDaemon::switchToStarting(ScheddStep* ss, Status::state_code state, int index) {
    const int n = machinesOf(ss);
    for (int i = 0; i < n; ++i) {
        Status* st = statusAt(ss, i);
        if (st != nullptr && st->state() == Status::STATE_PENDING) ss->requeueStep(i, Status::STATE_READY);
    }
    handleStarting(ss, state, index);
}

void RkDaemon::markStepRunning(ScheddStep* ss) {
    RkStep* step = ss->step();
    // Makes repeated reports harmless: the start count, the life event and the notices below
    // happen once per move to RUNNING.
    if (step->state() == Step::STATE_RUNNING) return;
    const bool inter = interactive(ss);
    if (inter) {
        if (!allMachinesAt(ss, Status::STATE_READY)) return;
    } else {
        // For a batch step the first machine alone decides. With machine 0 RUNNING and machine 1
        // READY the step is marked running; the other way round it waits.
        Status* first = statusAt(ss, 0);
        if (first == nullptr || first->state() != Status::STATE_RUNNING) return;
    }
    step->incrementStartCount();
    writeJobLifeEvent(ss, Step::stateName(Step::STATE_RUNNING), "system event",
                      {"The job manager received notification that the step is running and is informing the "
                       "scheduler."});
    requeueStep(ss, Step::STATE_RUNNING);
    // Loaded once into a local, so that the number stored in the step and the one logged are the
    // same even if the counter changes in between.
    const int nets = number_of_networks.load();
    step->numberOfNetworks(nets);
    dprintfx(D_ALWAYS, "NVX: %s: set number_of_networks = %d for step %s\n", "markStepRunning", nets, ss->ssid().c_str());
    if (inter) tellAPI(ss);
    // The cast picks the tellCM overload with a cluster pointer; other calls pass a step state or
    // an exit code in that position.
    tellCM(ss, Step::STATE_RUNNING, static_cast<QvMCluster*>(nullptr));
    notifyUser(ss, MailNone, Step::STATE_RUNNING);
    // Comes last so that the stored step carries the new state, start count and number of
    // networks.
    updateJobQueue(step);
}

void RkDaemon::tryToEnqueue(ScheddStep* ss) {
    RkStep* step = ss->step();
    // Each ready report leads here, but the work is done when the last machine arrives: with three
    // machines the first two calls return at this line.
    if (!allMachinesAt(ss, Status::STATE_READY)) return;
    // A step with a pending preemption keeps that state; moving it to STARTING would lose the
    // preemption and send later PREEMPTED reports to a handler that ignores them.
    if (step->state() != Step::STATE_PREEMPT_PENDING) requeueStep(ss, Step::STATE_STARTING);
    if (step->isParallel()) {
        // The request to start goes to the first machine alone, not to each machine of the
        // parallel step.
        QvMachine* m = ss->getQvMachine(0);
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n", ss->ssid().c_str(), "");
            return;
        }
        queueInitiateExec(ss, m);
        dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n", ss->ssid().c_str(),
                 m->name().c_str());
    }
    updateJobQueue(step);
}

void RkDaemon::switchToPreempted(ScheddStep* ss) {
    // The step counts as preempted once the last of its machines does; until then it stays in
    // PREEMPT_PENDING.
    if (!allMachinesAt(ss, Status::STATE_PREEMPTED)) return;
    requeueStep(ss, Step::STATE_PREEMPTED);
    tellCM(ss, Step::STATE_PREEMPTED, static_cast<QvMCluster*>(nullptr));
    updateJobQueue(ss->step());
}

void RkDaemon::resumeStep(ScheddStep* ss) {
    RkStep* step = ss->step();
    // READY fits both groups, so it never decides against either. RUNNING with READY gives a
    // running step, PENDING with READY a pending one, and RUNNING with PENDING rules out both and
    // waits for another report. A missing status becomes -1 and also waits.
    bool allRunning = true, allPendingOrReady = true;
    const int n = machinesOf(ss);
    for (int i = 0; i < n; ++i) {
        Status* st = statusAt(ss, i);
        const int code = st != nullptr ? static_cast<int>(st->state()) : -1;
        if (code != Status::STATE_RUNNING && code != Status::STATE_READY) allRunning = false;
        if (code != Status::STATE_PENDING && code != Status::STATE_READY) allPendingOrReady = false;
        if (!allRunning && !allPendingOrReady) return;
    }
    // Tested first because machines that are all READY satisfy both flags: nothing runs yet, so
    // the step must go through PENDING. The call below can then move it further at once if all are
    // ready.
    if (allPendingOrReady) {
        requeueStep(ss, Step::STATE_PENDING);
        tellCM(ss, Step::STATE_PENDING, static_cast<QvMCluster*>(nullptr));
        if (interactive(ss)) markStepRunning(ss);
        else tryToEnqueue(ss);
    } else {
        requeueStep(ss, Step::STATE_RUNNING);
        tellCM(ss, Step::STATE_RUNNING, Step::STATE_RESUME_PENDING);
    }
    // Adds this preemption to the total. Started at 1000 and resumed at 1060, it adds 60 seconds
    // to the earlier sum. A difference of zero or less, as after the clock was set back, adds
    // nothing.
    const time_t preempted = clock() - step->preemptStartTime();
    if (preempted > 0) step->dispatchAccumPreemptTime(step->dispatchAccumPreemptTime() + preempted);
    updateJobQueue(step);
}

// The exit status of the first machine becomes the step's return code, provided that machine has
// completed; otherwise the code stays as it was. While the hierarchical state is still coming in,
// the completion is noted as deferred and no orders are sent.
void RkDaemon::handleCompletion(ScheddStep* ss) {
    RkStep* step = ss->step();
    Status* first = statusAt(ss, 0);
    if (first != nullptr && first->state() == Status::STATE_COMPLETED) {
        step->rc(first->exitStatus());
    }
    if (ss->hierarchicalPendingFlags() != HIERARCHICAL_STATE_IN) sendCompleteOrders(ss);
    else ss->completionDeferred(true);
}

void RkDaemon::requeueStepFlags(ScheddStep* ss, int flags, time_t user_hold_time, time_t last_hold_time,
                                time_t last_system_hold_time) {
    RkStep* step = ss->step();
    // The step is taken out of the queue before its flags and hold times change and put back
    // afterwards, so it is never altered while queued. All four values are overwritten: pass the
    // current value for one that should stay.
    dequeueStep(ss);
    step->flags(flags);
    step->userHoldTime(user_hold_time);
    step->lastHoldTime(last_hold_time);
    step->lastSystemHoldTime(last_system_hold_time);
    enqueueStep(ss);
}

int RkDaemon::stepStateChangeFollowUp(ScheddStep* ss, Step::state_code old_state) {
    RkStep* step = ss->step();
    // Checked before the unchanged-state return below, so a report that leaves this step where it
    // was can still complete the drain. All four counts must be zero.
    if (scheddState() == scheddDraining) {
        const Counts k = counts();
        if (k.jobsRunning == 0 && k.jobsPending == 0 && k.jobsStarting == 0 && k.jobsRemovePending == 0) {
            scheddState(scheddDrained);
            wakeContextTimer();
        }
    }
    const Step::state_code now = step->state();
    // An event is for a real change; a report that left the step in its old state ends here.
    if (now == old_state) return 1;
    JobStateChangeRmEvent* ev = new JobStateChangeRmEvent();
    ev->get_ref("stepStateChangeFollowUp");
    ev->job_step_id = step->resmgrid();
    if (Job* j = step->job()) ev->schedulerId(j->schedulerId());
    // One matching bit is enough: flags of 0x10 give 0x10 & 0x801a = 0x10, and an idle step is
    // reported as on hold. A running step with the same flag is still reported as running.
    const bool held = (static_cast<unsigned>(step->flags()) & HeldMask) != 0;
    if ((now == Step::STATE_IDLE || now == Step::STATE_UNEXPANDED) && held) ev->job_step_state = QVR_STATE_HOLD;
    else ev->job_step_state = state_to_qvr_step_state(now);
    dprintfx(D_FULLDEBUG, "Send QVR_JOB_STEP_STATE_CHANGE_EVENT for step %s, the new state is %s.\n", ss->ssid().c_str(),
             Step::stateName(now));
    // -1 stands for no rejecting machine. The rejected flag is set even if the index no longer
    // leads to a machine; then the name is simply left out.
    if (now == Step::STATE_IDLE && ss->getRejectMach() != -1) {
        if (QvMachine* m = ss->getQvMachine(ss->getRejectMach())) ev->rejecting_machine = m->name();
        ev->job_step_state_flags |= QVR_JOB_STEP_REJECTED;
    }
    if (now == Step::STATE_COMPLETED || now == Step::STATE_REMOVED || now == Step::STATE_VACATED ||
        now == Step::STATE_CANCELED) {
        ev->has_usage = true;
        ev->job_step_usage = step->stepUsage().usage();
        ev->completion_date = step->completed();
        Status* first = statusAt(ss, 0);
        // The first machine's exit status is preferred; without a status for it the step's own
        // return code is used.
        ev->completion_code = first != nullptr ? first->exitStatus() : step->rc();
    }
    queueSchedulerEvent(ev);
    return 1;
}

// Ends the other coscheduled steps of the same job, each on a thread of its own. The caller may
// hold the lock of terminated_step, and the thread locks its own step, so no sibling's lock is
// waited for while this one is held.
void RkDaemon::terminateCoscheduleSteps(ScheddStep* terminated_step, Status::state_code new_state) {
    ScheddJob* sj = terminated_step->scheddJob();
    if (sj == nullptr || sj->job() == nullptr) return;
    // Keeps the job in place during the walk; released after the loop.
    sj->get_jobRef("terminateCoscheduleSteps");
    JobStep::cursor_t c = nullptr;
    Job* job = sj->job();
    for (Step* s = job->getFirstCoscheduleStep(c); s != nullptr; s = job->getNextCoscheduleStep(c)) {
        ScheddStep* other = findStep(s->id(), "terminateCoscheduleSteps");
        if (other == nullptr) continue;
        // findStep hands back a referenced step, so skipping the one that caused this still has to
        // give the reference up.
        if (other == terminated_step) {
            other->rel_stepRef("terminateCoscheduleSteps");
            continue;
        }
        // A heap copy, because the parameter is gone by the time the thread may read it. A started
        // thread takes over both the copy and the step reference; if the start fails, they are
        // released here.
        Status::state_code* code = new Status::state_code(new_state);
        const int rc = Thread::start(Thread::default_attrs, &RkDaemon::terminateCoscheduleStepThread, other, code,
                                     Thread::UNCONTROLLED_THREAD, "terminateCoscheduleStepThread");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", "terminateCoscheduleSteps",
                     other->ssid().c_str(), rc);
            other->rel_stepRef("terminateCoscheduleSteps");
            delete code;
        }
    }
    sj->rel_jobRef("terminateCoscheduleSteps");
}

void RkDaemon::terminateCoscheduleStepThread(void* s, void* t) {
    ScheddStep* ss = static_cast<ScheddStep*>(s);
    Status::state_code* code = static_cast<Status::state_code*>(t);
    const char* name = "terminateCoscheduleStepThread";
    RkDaemon* d = theDaemon();
    ss->Lock(name);
    bool remove = false, vacate = false;
    // Read under the lock, as the step may have moved since the thread was started. Steps with
    // work under way can be removed or vacated; the second group has nothing to vacate and reacts
    // to a removal alone. A step in another state is left as it is.
    switch (ss->step()->state()) {
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING:
            remove = *code == Status::STATE_REMOVED;
            vacate = *code == Status::STATE_VACATED;
            break;
        case Step::STATE_IDLE:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_HOLD:
        case Step::STATE_NOTQUEUED: remove = *code == Status::STATE_REMOVED; break;
        default: break;
    }
    if (d != nullptr && remove) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being removed because a coschedule step was removed by a Quarv_startd or "
                 "Quarv_starter process\n",
                 name, ss->ssid().c_str());
        d->removeStep(ss, nullptr);
    } else if (d != nullptr && vacate) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being vacated because a coschedule step was rejected or vacated by a Quarv_startd "
                 "or Quarv_starter process\n",
                 name, ss->ssid().c_str());
        d->vacateStep(ss, nullptr);
    }
    // Unlocked before the reference is dropped, since the step may not outlive the release. The
    // code was allocated by terminateCoscheduleSteps and is freed here on each path.
    ss->UnLock(name);
    ss->rel_stepRef(name);
    delete code;
}

void RkDaemon::setStepMessages(ScheddStep* ss, int index) {
    // Reads the record that jobStatusCommand stored for this machine. A negative index, a missing
    // record and an empty one all end in the log line below, with the step unchanged.
    Status* rec = index >= 0 ? ss->getCompletionRecord(index) : nullptr;
    int cursor = 0;
    const string* text = rec != nullptr ? rec->firstMessage(cursor) : nullptr;
    if (text == nullptr) {
        dprintfx(D_DAEMON, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (; text != nullptr; text = rec->nextMessage(cursor)) ss->step()->messages(*text);
}

// For the states listed the answer comes from what is stored here: the CM is told directly, and an
// idle step is announced as VACATED. In any other state commands are sent out.
void RkDaemon::verifyJobStatus(ScheddStep* ss) {
    RkStep* step = ss->step();
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", ss->ssid().c_str());
    switch (step->state()) {
        case Step::STATE_IDLE: tellCM(ss, Step::STATE_VACATED, static_cast<QvMCluster*>(nullptr)); break;
        case Step::STATE_COMPLETED: tellCM(ss, Step::STATE_COMPLETED, step->rc(), nullptr); break;
        case Step::STATE_REMOVED:
        case Step::STATE_NOTRUN: tellCM(ss, step->state(), static_cast<QvMCluster*>(nullptr)); break;
        default: sendCommands(ss, step, 55, nullptr); break;
    }
}

// Settles a step whose state could not be verified, by forcing it along the way it was already
// going: back to idle, to its removal, or to a rejection with a text saying why. States not listed
// are left alone.
void RkDaemon::noVerification(ScheddStep* ss, QvMachine* rk) {
    switch (ss->step()->state()) {
        case Step::STATE_RUNNING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING: forceIdle(ss, rk); break;
        case Step::STATE_REMOVE_PENDING: forceRemoveByMachine(ss, rk); break;
        case Step::STATE_PENDING:
        case Step::STATE_STARTING: {
            string text;
            dprintfToBuf(text, 1, "Verification of step %s on %s failed.", ss->ssid().c_str(),
                         rk != nullptr ? rk->name().c_str() : "");
            forceReject(ss, rk, text);
            break;
        }
        default: break;
    }
}

// Returns 0 for a report that must not be accepted and 1 otherwise. With the step in
// PREEMPT_PENDING and the machine stored as PREEMPTED, a RUNNING report gives 0; with the machine
// stored as READY the same report gives 1. Combinations missing from the table are valid.
int RkDaemon::fsmCheck(Step::state_code step_state, Status::state_code stored, Status::state_code received) {
    struct Triple {
        Step::state_code step;
        Status::state_code stored, received;
    };
    static const Triple invalids[] = {
        {Step::STATE_PREEMPT_PENDING, Status::STATE_PREEMPTED, Status::STATE_RUNNING},
        {Step::STATE_PREEMPT_PENDING, Status::STATE_PREEMPTED, Status::STATE_SOME_RUNNING},
    };
    for (const Triple& t : invalids)
        if (t.step == step_state && t.stored == stored && t.received == received) return 0;
    return 1;
}

// What the later work fills in.

void RkDaemon::removeInteractiveStep(ScheddStep* ss, int index, bool requeue) {
    // Copied first, while the completion record still belongs to a step that is not yet being
    // removed. Callers pass requeue as false for MACHINE_DOWN, which leaves the machine's state
    // untouched.
    setStepMessages(ss, index);
    if (requeue) ss->requeueStep(index, Status::STATE_REMOVED);
    removeStep(ss, nullptr);
}

// Writes the step to the job queue of the spool. A missing queue or step yields -1 with errno set
// to ENOENT, so updateJobQueue can report it like a failed write.
int RkDaemon::preserveStep(Step* step) {
    JobQueue* q = spool().jobQueue();
    if (q == nullptr || step == nullptr) {
        errno = ENOENT;
        return -1;
    }
    return q->update(*step);
}

// A failure leaves the step in memory as it is.
int RkDaemon::updateJobQueue(Step* step) {
    const int rc = preserveStep(step);
    if (rc < 0) {
        // Saved at once, because the logging and the calls made for its arguments may overwrite
        // errno.
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot store updated step %s, errno = %d (%s)\n", "updateJobQueue",
                 step != nullptr ? step->id().c_str() : "", e, std::strerror(e));
    }
    return rc;
}
