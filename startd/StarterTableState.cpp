// The node's state orders over the starter table (drain, its confirmation,
// flush, suspend, resume and the resumption after adapter recovery), the
// periodic situation policy and the verification of steps with the schedd.
//
// The state word changes under the table's write lock; the steps are worked
// on after that lock is let go, from a copy with one reference per step.
#include <exception>

#include "job/Status.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

// The caller holds the table lock, for reading or writing, and owes one relRef per returned step.
// Space is reserved before the first reference is taken, so a failed allocation leaves no
// reference behind.
std::vector<StartdStep*> StarterTable::copyLocked(const char* who) {
    std::vector<StartdStep*> copy;
    copy.reserve(table.size());
    for (StartdStep* s : table) {
        StartdStep::getRef(s, who, __LINE__);
        copy.push_back(s);
    }
    return copy;
}

// Called with the table lock held by flush and suspend, and without it by drain and resume, so a
// change here has to work in both settings.
void StarterTable::forceMachineUpdate() {
    if (!defersUpdates()) Startd::forceUpdate();
}

void StarterTable::drain(DrainType type) {
    static const char* who = "void StarterTable::drain(drain_type)";
    // The bad-adapters lock is taken alone: read before the table lock.
    Startd* d = Startd::theStartd;
    const int bad = type == SWTBL_ERROR && d != nullptr ? d->get_bad_adapters_size() : 0;
    const int recovery = d != nullptr ? d->resume_on_adapter_recovery.load() : 0;
    lock(who);
    unsigned g = global_state_.load();
    const bool already = (g & DRAINING) != 0;
    if (type == SWTBL_ERROR) {
        dprintfx(D_ALWAYS, "Got DRAIN command due to switch table unload error.\n");
        // A first switch-table error drains the node only if bad adapters are on record or adapter
        // recovery is off. With two bad adapters a word of 0 becomes 0x6200; with none and
        // recovery on, the word stays 0.
        if (!already && (bad > 0 || recovery == 0)) {
            g |= DRAINING | SWTBL_DRAINED | DRAINED;
            dprintfx(D_FULLDEBUG, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
        }
    } else {
        dprintfx(D_ALWAYS, "Got DRAIN command, type = %d.\n", static_cast<int>(type));
        g |= DRAINING;
        // A repeated drain leaves DRAINED alone, so a confirmation already given is not withdrawn:
        // 0x4200 stays 0x4200.
        if (!already) {
            // The startd's own drain refuses new steps at once; the
            // administrator's waits for the central manager's confirmation.
            if (type == OTHERS)
                g |= DRAINED;
            else
                g &= ~DRAINED;
        }
        // Cleared even when the node is draining already. A word of 0x6200 becomes 0x4200, which
        // no longer matches the test in resumeStartdOnAdapterRecovery, so recovered adapters do
        // not undo a drain that was also ordered.
        g &= ~SWTBL_DRAINED;
    }
    global_state_ = g;
    unlock(who);
    if (already) {
        dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
        return;
    }
    forceMachineUpdate();
    postPrestarterEvent(POST_KILL);
}

// Second half of an administrator's drain: drain(DRAIN_CMD) takes the word from 0 to 0x200, and
// this makes it 0x4200.
void StarterTable::confirmDrain() {
    static const char* who = "void StarterTable::confirmDrain()";
    dprintfx(D_DAEMON, "Drain state has been confirmed by the central manager\n");
    lock(who);
    // Load and store are two separate atomic operations; the write lock keeps another order from
    // changing the word between them and losing its bit.
    global_state_ = global_state_.load() | DRAINED;
    unlock(who);
}

void StarterTable::flush() {
    static const char* who = "void StarterTable::flush()";
    dprintfx(D_ALWAYS, "Got FLUSH command.\n");
    // Usage is gathered before the steps are told to leave, and before this method takes the table
    // lock.
    calc_job_usage(0, nullptr);
    lock(who);
    global_state_ = global_state_.load() | FLUSHED;
    forceMachineUpdate();
    // Copied in the same locked section that sets the bit, so the orders go to exactly the steps
    // present when the state changed.
    std::vector<StartdStep*> steps = copyLocked(who);
    unlock(who);
    // Each order takes the step's locks itself.
    for (StartdStep* s : steps) {
        s->ckpt_and_vacate_order();
        StartdStep::relRef(s, who, __LINE__);
    }
    postPrestarterEvent(POST_KILL);
}

void StarterTable::suspend() {
    static const char* who = "void StarterTable::suspend()";
    dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
    lock(who);
    global_state_ = global_state_.load() | SUSPENDED;
    forceMachineUpdate();
    std::vector<StartdStep*> steps = copyLocked(who);
    unlock(who);
    for (StartdStep* s : steps) {
        s->lock(who, __LINE__);
        // Steps without a process are passed over. Unlike the vacate order in flush, this one is
        // given with the step's lock held.
        if (s->pid() > 0) s->suspend_order();
        s->unlock(who, __LINE__);
        StartdStep::relRef(s, who, __LINE__);
    }
}

// Ends every state at once, not just a suspension: the old word is kept to decide what has to be
// undone. From 0x500 (flushed and suspended) the steps are resumed and the prestarter monitor is
// posted; from 0x200 only the monitor is posted.
void StarterTable::resume() {
    static const char* who = "void StarterTable::resume()";
    dprintfx(D_ALWAYS, "Got RESUME command.\n");
    const unsigned old = global_state_.load();
    std::vector<StartdStep*> steps;
    lock(who);
    global_state_ = 0;
    if (old & SUSPENDED) steps = copyLocked(who);
    unlock(who);
    if (old & SUSPENDED) {
        for (StartdStep* s : steps) {
            s->lock(who, __LINE__);
            if (s->pid() > 0) s->resume_order();
            s->unlock(who, __LINE__);
            StartdStep::relRef(s, who, __LINE__);
        }
        try {
            // Has to follow the clearing of the word, since the pass takes no steps while
            // SUSPENDED is set.
            evaluate_situation();
        } catch (const QvError& e) {
            // As on the context tick: an unusable run policy ends the startd.
            e.explain(D_ALWAYS);
            if (Startd::theStartd != nullptr) Startd::theStartd->exit(1);
        }
    }
    // Flush and drain post POST_KILL to the monitor, so only their bits call for this counterpart;
    // a plain suspension never posted anything.
    if (old & (FLUSHED | DRAINING)) postPrestarterEvent(POST_UPDATE);
    if (Startd* d = Startd::theStartd) {
        d->ioErrorReported = 0;
        d->swtblErrorReported = 0;
    }
    forceMachineUpdate();
}

void StarterTable::resumeStartdOnAdapterRecovery() {
    const unsigned g = global_state_.load();
    dprintfx(D_FULLDEBUG, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n",
             static_cast<int>(g));
    Startd* d = Startd::theStartd;
    const int recovery = d != nullptr ? d->resume_on_adapter_recovery.load() : 0;
    // The whole word must match, not just the drain bits: 0x6200 resumes, but 0x6600, the same
    // drain on a suspended node, does not, because resume would lift the suspension too.
    if (recovery != 0 && g == (DRAINING | SWTBL_DRAINED | DRAINED)) {
        dprintfx(D_FULLDEBUG, "Resume Startd on Adapter Recovery.\n");
        resume();
    }
}

// Works in two phases: each step is examined under its own lock and sorted into pending or policy,
// then those lists are acted on after that lock is released. A suspended node gives an empty copy,
// so nothing is examined.
void StarterTable::evaluate_situation() {
    static const char* who = "void StarterTable::evaluate_situation()";
    std::vector<StartdStep*> steps;
    lockRead(who);
    if (!(global_state_.load() & SUSPENDED)) steps = copyLocked(who);
    unlock(who);

    std::vector<StartdStep*> pending, policy;
    auto releaseAll = [&] {
        releaseSnapshot(steps, who);
        releaseSnapshot(pending, who);
        releaseSnapshot(policy, who);
    };
    StartdMachine* machine = StartdMachine::local();
    for (size_t i = 0; i < steps.size(); ++i) {
        StartdStep* s = steps[i];
        s->lock(who, __LINE__);
        if (s->pid() > 0) {
            dprintfx(D_FULLDEBUG, "Evaluate_situation: doing pid %d\n", s->pid());
            if (s->startdJobState() == StartdStep::STARTD_JOB_PENDING) {
                // The wait is counted from the later of the two times. With a state timer of 1000
                // and a pending timer of 400 it counts from 1000; a verification at 2000 stores
                // 2000, which later passes keep because it is not below 1000.
                if (s->pendingStateTimer() < s->stateTimer()) {
                    s->setPendingStateTimer(s->stateTimer());
                    dprintfx(D_FULLDEBUG, "Setting PendingStateTimer to %d for step %s.\n", s->pendingStateTimer(),
                             s->id().data());
                }
                const int now = static_cast<int>(StartdStep::clock());
                if (now - s->pendingStateTimer() > PendingVerifyInterval && !s->migrating()) {
                    dprintfx(D_FULLDEBUG, "Current time is %d, PendingStateTimer for job step %s is %d.\n", now,
                             s->id().data(), s->pendingStateTimer());
                    dprintfx(D_FULLDEBUG,
                             "Job step %s has been in pending state for more than 5 minutes. Verifying state with "
                             "schedd.\n",
                             s->id().data());
                    // Restarts the wait, so a step that stays pending is verified once per
                    // interval and not on every pass.
                    s->setPendingStateTimer(now);
                    // A second reference, because the one in steps is released before the pending
                    // list is worked through. The policy list does the same.
                    StartdStep::getRef(s, who, __LINE__);
                    pending.push_back(s);
                }
            } else {
                int fired;
                try {
                    fired = s->evaluate_situation(machine);
                } catch (...) {
                    // The pass ends here: nothing stays locked or referenced.
                    s->unlock(who, __LINE__);
                    // All three lists are released, as steps already sorted hold an extra
                    // reference each. The exception goes on to the caller; resume, for one, ends
                    // the startd on a QvError.
                    releaseAll();
                    throw;
                }
                if (fired) {
                    StartdStep::getRef(s, who, __LINE__);
                    policy.push_back(s);
                }
            }
        }
        s->unlock(who, __LINE__);
    }
    releaseSnapshot(steps, who);

    // No step lock is held here; this loop takes the status lock by itself around processStatus.
    for (StartdStep* s : pending) {
        if (!s->areNetworkTablesLoaded()) {
            dprintfx(D_DAEMON,
                     "Step %s found in pending state for long time and Network tables are not built yet. Reject the "
                     "Job.\n",
                     s->id().data());
            s->rejectJob(29, string(""));
        } else {
            dprintfx(D_DAEMON, "Step %s found in pending state, verifying status with schedd.\n", s->id().data());
            s->statusLock(who);
            s->processStatus();
            s->statusUnLock(who);
        }
    }
    releaseSnapshot(pending, who);

    for (StartdStep* s : policy) {
        s->lock(who, __LINE__);
        // The flags are read again because the lock was let go since the evaluation. Each is
        // removed under the lock before its order, so one firing gives one order. Kill goes before
        // vacate: with both set, only the kill is carried out in this pass.
        if (s->isFlagSet(StartdStep::STEP_FLAG_POLICY_KILL)) {
            s->remFlag(StartdStep::STEP_FLAG_POLICY_KILL);
            s->unlock(who, __LINE__);
            s->kill_job(0, nullptr);
        } else if (s->isFlagSet(StartdStep::STEP_FLAG_POLICY_VACATE)) {
            s->remFlag(StartdStep::STEP_FLAG_POLICY_VACATE);
            s->unlock(who, __LINE__);
            s->ckpt_and_vacate_order();
        } else {
            s->unlock(who, __LINE__);
        }
    }
    releaseSnapshot(policy, who);
}

// Has the status of each running step processed again if it is STATE_READY. Steps without a
// process are left out while copying, so they never get a reference.
void StarterTable::verifySteps() {
    static const char* who = "void StarterTable::verifySteps()";
    std::vector<StartdStep*> steps;
    lockRead(who);
    for (StartdStep* s : table)
        if (s->pid() >= 1) {
            StartdStep::getRef(s, who, __LINE__);
            steps.push_back(s);
        }
    unlock(who);
    for (StartdStep* s : steps) {
        s->statusLock(who);
        // State is tested under the status lock, so it cannot change between the test and the
        // processing by anyone who honours that lock. A step may have no status object yet.
        if (s->status() != nullptr && s->status()->state() == Status::STATE_READY) s->processStatusAlways();
        s->statusUnLock(who);
    }
    releaseSnapshot(steps, who);
}
