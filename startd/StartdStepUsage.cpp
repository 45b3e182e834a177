// A step's usage from the process table and its accounting updates.
#include "fwork/HostResolver.h"
#include "job/DispatchUsage.h"
#include "job/UsageFile.h"
#include "startd/AcctUpdateCommand.h"
#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr unsigned long long D_USAGE = 0x8020000000ULL;
constexpr unsigned long long D_MIGRATE = 0x200ULL;
}  // namespace

// Copies the starter's and the job's usage for one process table entry into the step's
// DispatchUsage. A killed step, a null entry or a missing Startd ends it early, which leaves the
// figures stored last time in place.
void StartdStep::calc_job_usage(int event, const char* event_name, ProcessTableEntry* node) {
    static const char* fn = "void StartdStep::calc_job_usage(int, char*, ProcessTableEntry*)";
    if (isFlagSet(STEP_FLAG_KILLED) || node == nullptr) return;
    Startd* d = Startd::theStartd;
    if (d == nullptr) return;
    Rusage starter, job;
    d->Starters.getProcTab().collect_job_usage(node, &starter, &job);
    const rusage64& su = starter.usage();
    const rusage64& ju = job.usage();
    dprintfx(D_USAGE,
             "%s: cpu usage after scaling for %s (PID=%d)\n starter stime = %d.%06d, utime = %d.%06d\n job stime = "
             "%d.%06d, utime = %d.%06d\n",
             fn, id().data(), node->pid, static_cast<int>(su.ru_stime.tv_sec), static_cast<int>(su.ru_stime.tv_usec),
             static_cast<int>(su.ru_utime.tv_sec), static_cast<int>(su.ru_utime.tv_usec),
             static_cast<int>(ju.ru_stime.tv_sec), static_cast<int>(ju.ru_stime.tv_usec),
             static_cast<int>(ju.ru_utime.tv_sec), static_cast<int>(ju.ru_utime.tv_usec));
    // The figures are traced before this test, so they reach the log even for a step that has no
    // DispatchUsage to keep them in.
    DispatchUsage* du = dispatchUsage();
    if (du == nullptr) return;
    // The figures from /proc are totals so far: they replace the last ones.
    du->stepRusage().usage() = job.usage();
    du->starterRusage().usage() = starter.usage();
    // The periodic pass (0) records no event.
    if (event != 0)
        du->update_usage(event, string(event_name != nullptr ? event_name : ""), &starter, &job,
                         (getAcctingBits() & ACCTING_DETAIL) != 0);
}

// Passes the step's usage on by one of two routes: straight to the schedd when the step has no
// parent node, or sits at level 0 without children, and otherwise through the hierarchical status.
// If there is a usage file, it is written before either route is taken.
void StartdStep::send_acct_totals() {
    static const char* fn = "virtual void StartdStep::send_acct_totals()";
    if (isTerminated()) return;
    if (migrating() == 1 && arrivalNode()) {
        dprintfx(D_MIGRATE, "%s: Migration is in progress for step %s, accounting data will not be sent\n", fn,
                 id().data());
        return;
    }
    if (DispatchUsage* du = dispatchUsage())
        if (UsageFile* f = du->usageFile()) f->fileWrite();
    if (parentNode().empty() || (level() == 0 && children() == 0)) {
        const char* host = job() != nullptr ? job()->scheddHost().data() : "";
        // An empty schedd host is never looked up; it ends in the same log message as a host for
        // which no machine is found.
        QvMachine* schedd = job() != nullptr && !job()->scheddHost().empty() ? QvMachine::get_machine(host) : nullptr;
        if (schedd == nullptr) {
            dprintfx(D_ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", id().data(), host);
            return;
        }
        queueAcctUpdate(schedd);
        return;
    }
    // Up the tree of startds: the step's lock is given up first.
    unlock(fn, __LINE__);
    // The step's lock is taken back only after the status lock is released, so this method never
    // holds both. The caller must hold the step's lock on entry and has it again on return, but
    // the step may have changed in between.
    HStatusLock(fn);
    if (_status != nullptr) updateHierarchicalAcct(*_status);
    HStatusUnLock(fn);
    lock(fn, __LINE__);
}

// A command without a status is deleted here; a queued one is not, so it must not be touched after
// queueStatus().
void StartdStep::queueAcctUpdate(QvMachine* schedd) {
    if (schedd == nullptr) return;
    auto* t = new AcctUpdateCommand(this);
    // Without this machine's status there is nothing to send.
    if (t->status == nullptr) {
        delete t;
        return;
    }
    schedd->queueStatus(t);
}
