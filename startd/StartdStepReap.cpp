// The end of a step's starter: the reaper's judgement, the recovery starter,
// the final status made up for a starter that reported none, and the close of
// a step whose status file or starter cannot be used.
#include <cerrno>

#include "job/DispatchUsage.h"
#include "job/StatusFile.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

void StartdStep::reaper(int status) {
    static const char* fn = "virtual void StartdStep::reaper(int)";
    const int sig = status & 0x7F;
    if (sig != 0 && sig != 0x7F) {
        dprintfx(D_ALWAYS, "Starter %d died on signal %d\n", StarterPid.load(), sig);
        dprintfx(D_ALWAYS, "Starter %d core file generated, coredump status = %d\n", StarterPid.load(), status & 0x80);
    } else {
        dprintfx(D_ALWAYS, "Starter %d exited with status %d\n", StarterPid.load(), (status >> 8) & 0xFF);
    }
    // The final status was reported before the starter ended.
    if (isTerminated()) return;

    // Flags change under the step's lock (a ping may recover meanwhile).
    lockRead(fn, __LINE__);
    const bool recovery_starter = isFlagSet(STEP_FLAG_RECOVERY_STARTER);
    unlock(fn, __LINE__);
    if (recovery_starter) {
        statusLock(fn);
        lock(fn, __LINE__);
        if (isTerminated()) {
            unlock(fn, __LINE__);
        } else {
            dprintfx(D_DAEMON, "StartdStep::reaper: Step is not terminated. Run restore\n");
            cumulativeUsageLock(fn);
            if (_status_file == nullptr || _status_file->restore(StatusFile::ACCUM_USAGE, step_usage_cumulative.usage()) != 0)
                step_usage_cumulative.clear();
            if (_status_file == nullptr ||
                _status_file->restore(StatusFile::STARTER_USAGE, starter_usage_cumulative.usage()) != 0) {
                if (_dispatch_usage != nullptr)
                    starter_usage_cumulative.usage() = _dispatch_usage->starterRusage().usage();
                else
                    starter_usage_cumulative.clear();
            }
            cumulativeUsageUnLock(fn);
            validateStatus();
            unlock(fn, __LINE__);
            step_dies();
        }
        statusUnLock(fn);
        return;
    }

    // An ordinary starter: it no longer counts for the orderly shutdown.
    releaseShutdownCount();
    Startd* d = Startd::theStartd;
    if (d != nullptr) d->shutdownShareLock(fn);
    int recovered = 1;
    if (d == nullptr || !d->shutting_down.load()) {
        lock(fn, __LINE__);
        if (!isTerminated()) {
            dprintfx(D_DAEMON, "StartdStep::reaper: Step is not terminated. Run recovery\n");
            recovered = recover_starter();
        }
        unlock(fn, __LINE__);
    }
    if (d != nullptr) d->shutdownUnLock(fn);
    releaseRetiredStarterQueue();
    if (recovered <= 0) recoveryNotStarted();
}

int StartdStep::recover_starter() {
    Startd* d = Startd::theStartd;
    int before = 0;
    if (_status_file != nullptr && _status_file->restore(StatusFile::STARTER_PID, before) == 0 && before != 0) {
        restoreSMT();
        if (d != nullptr && d->Starters.wlm_in_use.load() && d->Starters.slots().enforcesResources() &&
            deleteWLMClass() != 0)
            dprintfx(D_ALWAYS, "WLM(cleanup_dir): deleteWLMClass failed for step %s.\n", id().data());
    }
    Flags = STEP_FLAG_RECOVERY_STARTER;
    auto* p = new StarterProcess(d != nullptr ? &d->Starters : nullptr);
    p->enable_checkpointing = 0;
    dprintfx(D_DAEMON, "Step %s: Starting Quarv_starter in recovery mode\n", id().data());
    const int pid = p->exec_recover_starter(id());
    p->release();
    StarterPid = pid;
    if (pid <= 0) return pid;
    // The spawn counted the new starter for the orderly shutdown; the dead
    // one's count goes (a ping may recover before the reaper has run).
    releaseShutdownCount();
    holdShutdownCount();
    // The dead starter's socket went with it.
    replaceStarterQueue();
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n", id().data(),
             pid);
    Flags |= STEP_FLAG_STARTED;
    change_state(STARTD_JOB_RECOVERING);
    if (_status_file == nullptr || _status_file->save(StatusFile::STARTER_PID, pid) != 0) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", id().data(), errno);
        kill_starter(9);
        if (d != nullptr) d->handleIOerror();
    }
    return pid;
}

void StartdStep::recoveryNotStarted() {
    static const char* fn = "void StartdStep::recoveryNotStarted()";
    // Without a starter the situation passes never report the step again:
    // its status is made final here so that the schedd learns its end.
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: no recovery starter could be started, the step ends.\n",
             id().data());
    statusLock(fn);
    lock(fn, __LINE__);
    const bool ended = isTerminated();
    if (!ended) validateStatus();
    unlock(fn, __LINE__);
    if (!ended) step_dies();
    statusUnLock(fn);
}

int StartdStep::validateStatus() {
    if (_status == nullptr) return 0;
    switch (_status->state()) {
    case Status::STATE_PENDING:
    case Status::STATE_READY: _status->state(Status::STATE_REJECTED); break;
    case Status::STATE_SOME_RUNNING:
    case Status::STATE_RUNNING: _status->state(Status::STATE_VACATED); break;
    case Status::STATE_PREEMPTED:
        if (Startd* d = Startd::theStartd) d->Starters.unpreemptEntry(this);
        _status->state(Status::STATE_VACATED);
        break;
    default: return 0;
    }
    _status->setMessage(Status::MSG_ERROR, string("Starter terminated abnormally without reporting status."));
    return 1;
}

void StartdStep::failedRecovery() {
    static const char* fn = "virtual void StartdStep::failedRecovery()";
    lock(fn, __LINE__);
    if (_status != nullptr) _status->state(Status::STATE_VACATED);
    if (_status_file != nullptr)
        _status_file->save(StatusFile::MESSAGE, string("Startd could not read Job Status File or reach the Starter."));
    unlock(fn, __LINE__);
    statusLock(fn);
    processStatus();
    statusUnLock(fn);
    Startd* d = Startd::theStartd;
    if (d != nullptr && !d->poll_interval_only && !d->shutting_down.load()) d->wakeContextTimer();
}
