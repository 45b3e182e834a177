/*
 * Admits job steps to the machine, keeps the list of them and accounts for the starters they use,
 * beside a pool of starters spawned ahead of need. A start request passes state, class and
 * resource checks; listing a step takes slots and class counts under the machine lock, and removal
 * gives them back. Orders over all steps work on a referenced snapshot, so the table lock is not
 * held while a step acts. A monitor thread resizes the pool when an event is posted, and a locked
 * count lets shutdown wait for active starters.
 */
#include "startd/StarterTable.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "fwork/ConnectionStream.h"
#include "job/CpuUsage.h"
#include "security/PeerIdentity.h"
#include "job/Node.h"
#include "job/Status.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepSwitchTableFunctor.h"
#include "startd/StarterProcess.h"
#include "thread/Thread.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace {


const char* smtName(int s) {
    switch (s) {
    case StarterSlots::SMT_DISABLED: return "SMT_DISABLED";
    case StarterSlots::SMT_ENABLED: return "SMT_ENABLED";
    case StarterSlots::SMT_NOT_SUPPORT: return "SMT_NOT_SUPPORT";
    case StarterSlots::SMT_SMT2: return "SMT_SMT2";
    }
    return "SMT_UNKNOWN";
}

const char* orNone(const string& s) { return s.empty() ? "None" : s.data(); }

}  // namespace

std::atomic<int> StarterTable::shutdown_wait_ms{60000};

StartdStep* (*StarterTable::makeStep)(int) = [](int flags) { return new StartdStep(flags); };

StarterTable::StarterTable() : own_slots_(std::make_unique<StarterSlots>()) { slots_ = own_slots_.get(); }

StarterTable::~StarterTable() {
    static const char* who = "StarterTable::~StarterTable()";
    dprintfx(D_FULLDEBUG, "startd: starter table clean up begins, %d entries.\n", static_cast<int>(table.size()));
    lock(who);
    std::vector<StartdStep*> gone;
    // Swapped out under the lock, so a thread that gets the lock next finds an empty table, while
    // the references taken over here are dropped later.
    gone.swap(table);
    std::vector<StartdStep*> hic;
    hic.swap(hic_table);
    unlock(who);
    // The monitor must be gone before its lists and event are.
    stopPrestartersMonitor();
    // Signal 0 sends nothing: only the pool's holds are dropped, and starters still running are
    // left to their reaper threads.
    emptyPrestarters(0);
    // Released outside the lock: a step's last release runs its destructor.
    for (StartdStep* s : gone) StartdStep::relRef(s, who, __LINE__);
    for (StartdStep* s : hic) StartdStep::relRef(s, who, __LINE__);
    dprintfx(D_FULLDEBUG, "startd: starter table clean up finished\n");
}

// The semaphore's value is logged before and after the wait, with the caller's name, so a thread
// stuck here shows in the D_LOCK trace. unlock ends both the write and the read form.
void StarterTable::lock(const char* who) {
    dprintfx(D_LOCK, "%s: Attempting to lock starter table for write, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_REQUEST, LOCKLOG_WRITE, who, 0, "Lock for starter table");
    _lock.p();
    dprintfx(D_LOCK, "%s: Got starter table write lock, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_HOLD, LOCKLOG_WRITE, who, 0, "Lock for starter table");
}

void StarterTable::lockRead(const char* who) {
    dprintfx(D_LOCK, "%s: Attempting to lock starter table for read, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_REQUEST, LOCKLOG_READ, who, 0, "Lock for starter table");
    _lock.pr();
    dprintfx(D_LOCK, "%s: Got starter table read lock, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_HOLD, LOCKLOG_READ, who, 0, "Lock for starter table");
}

void StarterTable::unlock(const char* who) {
    dprintfx(D_LOCK, "%s: Releasing lock on starter table, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_RELEASE, LOCKLOG_RELEASE, who, 0, "Lock for starter table");
    _lock.v();
}

void StarterTable::hTableLock(const char* who) {
    dprintfx(D_LOCK, "%s: Attempting to lock Hic table for write, value = %d\n", who, hic_table_lock.getValue());
    loglock(&hic_table_lock, LOCK_REQUEST, LOCKLOG_WRITE, who, 0, "Lock for Hic table");
    hic_table_lock.p();
    dprintfx(D_LOCK, "%s: Got Hic table write lock, value = %d\n", who, hic_table_lock.getValue());
    loglock(&hic_table_lock, LOCK_HOLD, LOCKLOG_WRITE, who, 0, "Lock for Hic table");
}

void StarterTable::hTableUnlock(const char* who) {
    dprintfx(D_LOCK, "%s: Releasing lock on Hic table, value = %d\n", who, hic_table_lock.getValue());
    loglock(&hic_table_lock, LOCK_RELEASE, LOCKLOG_RELEASE, who, 0, "Lock for Hic table");
    hic_table_lock.v();
}

// Without a startd object this and shuttingDown answer false, so the table updates at once and
// admits steps as usual.
bool StarterTable::defersUpdates() { return Startd::theStartd != nullptr && Startd::theStartd->poll_interval_only; }

bool StarterTable::shuttingDown() { return Startd::theStartd != nullptr && Startd::theStartd->shutting_down.load(); }

// The first match in the order suspend, flush, drain decides: with SUSPENDED and DRAINING both set
// the text is "Suspend". With none set, s keeps what the caller put there.
void StarterTable::getGlobalStateInfo(string& s) const {
    unsigned g = global_state_.load();
    if (g & SUSPENDED)
        s = "Suspend";
    else if (g & FLUSHED)
        s = "Flush";
    else if (g & DRAINING)
        s = "Drain";
}

// ---- lookups and snapshots

int StarterTable::duplicateJobKey(int key) {
    // A key of -1 matches nothing, so several steps with that key can be listed side by side. The
    // caller holds the table lock.
    if (key == -1) return 0;
    for (StartdStep* s : table)
        if (s->jobKey() == key) return 1;
    return 0;
}

// The reference is taken before the lock is released; otherwise removeEntry in another thread
// could drop the last one before the caller uses the step. The caller gives it back with relRef.
StartdStep* StarterTable::getEntry(const string& stepId) {
    static const char* who = "StartdStep* StarterTable::getEntry(const string&)";
    lock(who);
    StartdStep* found = nullptr;
    for (StartdStep* s : table)
        if (s->id() == stepId) {
            found = s;
            StartdStep::getRef(s, who, __LINE__);
            break;
        }
    unlock(who);
    if (found == nullptr) dprintfx(D_DAEMON, "%s: Step %s is not in the starter table.\n", who, stepId.data());
    return found;
}

// Takes neither lock nor reference: the caller holds the table lock, and needs a reference to use
// the result beyond that.
StartdStep* StarterTable::findLocked(const string& stepId) {
    for (StartdStep* s : table)
        if (s->id() == stepId) return s;
    return nullptr;
}

StartdStep* StarterTable::getEntryByPid(int pid) {
    static const char* who = "StartdStep* StarterTable::getEntryByPid(int)";
    lock(who);
    StartdStep* found = nullptr;
    for (StartdStep* s : table)
        if (s->pid() == pid) {
            found = s;
            StartdStep::getRef(s, who, __LINE__);
            break;
        }
    unlock(who);
    return found;
}

int StarterTable::table_size() {
    static const char* who = "int StarterTable::table_size()";
    lockRead(who);
    int n = static_cast<int>(table.size());
    unlock(who);
    return n;
}

// Copies the list and references each step under the read lock. The caller can then lock steps and
// run slow orders without blocking the table; a step removed meanwhile stays valid, and one added
// later is not seen. Each snapshot needs its releaseSnapshot, on early returns too.
std::vector<StartdStep*> StarterTable::snapshot(const char* who) {
    std::vector<StartdStep*> copy;
    lockRead(who);
    copy.reserve(table.size());
    for (StartdStep* s : table) {
        StartdStep::getRef(s, who, __LINE__);
        copy.push_back(s);
    }
    unlock(who);
    return copy;
}

// Call it without the table lock, since a last release runs the step's destructor.
void StarterTable::releaseSnapshot(std::vector<StartdStep*>& steps, const char* who) {
    for (StartdStep* s : steps) StartdStep::relRef(s, who, __LINE__);
    steps.clear();
}

// ---- hic table

int StarterTable::addHicEntry(StartdStep* s) {
    static const char* who = "int StarterTable::addHicEntry(StartdStep*)";
    hTableLock(who);
    // The list holds a reference of its own. Duplicates are not checked: a step added twice is
    // listed twice and needs two removals.
    StartdStep::getRef(s, who, __LINE__);
    hic_table.push_back(s);
    hTableUnlock(who);
    return 1;
}

void StarterTable::removeHicEntry(StartdStep* s) {
    static const char* who = "void StarterTable::removeHicEntry(StartdStep*)";
    hTableLock(who);
    auto it = std::find(hic_table.begin(), hic_table.end(), s);
    bool found = it != hic_table.end();
    if (found) hic_table.erase(it);
    hTableUnlock(who);
    if (found)
        StartdStep::relRef(s, who, __LINE__);
    else
        dprintfx(D_DAEMON, "%s: Step %s is not in the Hic table.\n", who, s ? s->id().data() : "NULL");
}

StartdStep* StarterTable::getHicEntry(const string& stepId) {
    static const char* who = "StartdStep* StarterTable::getHicEntry(const string&)";
    hTableLock(who);
    StartdStep* found = nullptr;
    for (StartdStep* s : hic_table)
        if (s->id() == stepId) {
            found = s;
            StartdStep::getRef(s, who, __LINE__);
            break;
        }
    hTableUnlock(who);
    return found;
}

int StarterTable::hic_table_size() {
    static const char* who = "int StarterTable::hic_table_size()";
    hTableLock(who);
    int n = static_cast<int>(hic_table.size());
    hTableUnlock(who);
    return n;
}

// ---- admission and removal

void StarterTable::moveSlots(StartdStep* s, int sign, bool resume_trace) {
    static const char* who = "StarterTable";
    StarterSlots& m = slots();
    // The caller holds the machine's write lock. With sign 1 the step takes a starter per task,
    // with -1 it gives them back: 4 tasks and 10 in use leave 6. Data staging steps have a count
    // of their own. resume_trace only chooses the log text.
    const int n = s->taskcount() * sign;
    if (s->isDataStaging()) {
        m.dstgStartersInUse(m.dstgStartersInUse() + n);
        dprintfx(D_DAEMON, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n", who,
                 m.maxDstgStarters(), m.dstgStartersInUse());
    } else {
        m.startersInUse(m.startersInUse() + n);
        m.setChangebit(QV_VarRunpolicyStartersInuse);
        if (resume_trace)
            dprintfx(D_DAEMON, "%s: The max_starters are (%d) and the starters in use are (%d).\n", who,
                     m.maxStarters(), m.startersInUse());
        else
            dprintfx(D_DAEMON, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", who,
                     m.maxStarters(), m.startersInUse());
    }
    m.setChangebit(QV_VarMachineRunpolicy);
}

// Lists the step, then takes its starters. The key check and the insertion share one hold of the
// lock, so two steps with the same key cannot both get in. A duplicate is rejected with code 14
// and answered with -2 before any count is touched; success answers 1.
int StarterTable::addEntry(StartdStep* s) {
    static const char* who = "int StarterTable::addEntry(StartdStep*)";
    lock(who);
    const bool dup = duplicateJobKey(s->jobKey()) != 0;
    if (!dup) {
        StartdStep::getRef(s, who, __LINE__);
        table.push_back(s);
    }
    unlock(who);
    if (dup) {
        s->rejectJob(14, string(""));
        return -2;
    }
    StarterSlots& m = slots();
    // A preempted step is listed without taking starters or class counts; unpreemptEntry raises
    // them when it resumes. Its class is still created if missing.
    const bool preempted = s->status() != nullptr && s->status()->state() == Status::STATE_PREEMPTED;
    m.writeLock(who);
    if (!preempted) moveSlots(s, 1, false);
    if (!s->className().empty()) {
        StarterSlots::Runclass* c = m.findRunclass(s->className());
        if (c == nullptr) {
            // A class only for the steps that use it: it goes with the last.
            c = m.appendRunclass(s->className());
            if (c->max_jobs() != 0) {
                c->set_max_jobs(0);
                m.setChangebit(QV_VarMaxJobsPerClass);
            }
            // This flag is what makes removeEntry drop the class once its starters in use are back
            // to 0.
            c->add_flags(StarterSlots::RunclassDefunct);
            m.setChangebit(QV_VarRunclassFlags);
        }
        if (!preempted) {
            c->add_step(s->id());
            c->set_starters_inuse(c->starters_inuse() + s->taskcount());
            m.setChangebit(QV_VarRunclassStartersInuse);
            m.setChangebit(QV_VarRunclassStepListNew);
        }
    }
    m.unlock(who);
    if (Startd::theStartd != nullptr)
        Startd::theStartd->incrJobCount(s->status() != nullptr ? s->status()->state() : Status::STATE_IDLE);
    if (s->startdEnforceWallClock()) {
        dprintfx(D_DAEMON, "startdEnforceWallClock() returns true, will setup wall clock.\n");
        // One timer per call: a step with both limits needs the second call
        // for its hard limit.
        s->setupWallClock();
        for (int more = 1; more > 0 && s->wallClockToArm(); --more) s->setupWallClock();
    }
    return 1;
}

// Takes the step off the list and returns what it used. The files are moved while it is still
// listed; SMT and WLM enforcement are undone whether or not it was found. The step's lock is
// released before the table or the machine is locked, so they are not nested here.
void StarterTable::removeEntry(StartdStep* s) {
    static const char* who = "void StarterTable::removeEntry(StartdStep*)";
    s->lock(who, __LINE__);
    s->move_files();
    s->unlock(who, __LINE__);

    lock(who);
    auto it = std::find(table.begin(), table.end(), s);
    const bool found = it != table.end();
    if (found) table.erase(it);
    unlock(who);

    s->lock(who, __LINE__);
    s->restoreSMT();
    s->stopWLMEnforcement();
    s->unlock(who, __LINE__);
    // Only the call that took the step off the list goes on, so a repeated removal cannot return
    // the same starters twice.
    if (!found) return;

    StarterSlots& m = slots();
    m.writeLock(who);
    moveSlots(s, -1, false);
    if (!s->className().empty()) {
        if (StarterSlots::Runclass* c = m.findRunclass(s->className())) {
            c->remove_step(s->id());
            c->set_starters_inuse(c->starters_inuse() - s->taskcount());
            m.setChangebit(QV_VarRunclassStartersInuse);
            m.setChangebit(QV_VarRunclassStepListNew);
            // A class added for one step of 3 tasks goes from 3 to 0 and is removed here. In the
            // base slots that frees the record, so c is cleared to keep the next test from reading
            // it.
            if ((c->flags() & StarterSlots::RunclassDefunct) && c->starters_inuse() == 0) {
                m.removeRunclass(c);
                c = nullptr;
            }
            // The class has drained far enough once it fits its limit: with max_jobs 2 and 5 in
            // use, the end of a 3-task step leaves 2, and the flag is cleared.
            if (c != nullptr && (c->flags() & StarterSlots::RunclassDrainPartially) &&
                c->starters_inuse() <= c->max_jobs()) {
                c->clear_flags(StarterSlots::RunclassDrainPartially);
                m.setChangebit(QV_VarRunclassFlags);
            }
        }
    }
    m.unlock(who);

    // Unloading comes first; freeing is tried only if tables are still attached to the step after
    // that.
    if (s->switchTableCount() > 0) {
        string unload_name = who;
        unload_name += ": Unload Switch Table";
        UnloadSWT unload(unload_name);
        s->traverseSwitchTables(unload);
        if (s->switchTableCount() > 0) {
            string free_name = who;
            free_name += " StartdStep";
            FreeSWT free_resources(free_name);
            s->traverseSwitchTables(free_resources);
        }
    }
    // The list's reference goes last, so a caller that wants the step afterwards needs one of its
    // own. The event lets the monitor size the pool to the starters given back.
    StartdStep::relRef(s, who, __LINE__);
    if (!defersUpdates()) Startd::forceUpdate();
    postPrestarterEvent(POST_UPDATE);
}

void StarterTable::insertStep(StartdStep* s) {
    static const char* who = "void StarterTable::insertStep(StartdStep*)";
    Startd* d = Startd::theStartd;
    // The share lock spans the shutdown test and the count, so whoever takes the lock exclusively
    // finds the step either counted or not admitted. During a shutdown the step is left as it is,
    // and the caller is not told.
    if (d != nullptr) d->shutdownShareLock(who);
    const bool running = !shuttingDown();
    if (running) {
        s->initialize();
        addEntry(s);
        incrShutdownActiveCount();
        s->holdShutdownCount();
    }
    if (d != nullptr) d->shutdownUnLock(who);
    if (running) {
        s->statusLock(who);
        s->processStatus();
        s->statusUnLock(who);
    }
}

void StarterTable::insertReconStep(StartdStep* s) {
    addEntry(s);
    s->failedRecovery();
}

void StarterTable::reconstruct_step(char* fileName) {
    static const char* who = "void StarterTable::reconstruct_step(char*)";
    StartdStep* s = makeStep(0);
    // The step has no job until it is rebuilt: its own job holds it.
    Job* holder = nullptr;
    if (s->job() == nullptr) {
        holder = new Job;
        holder->addStep(s);
    }
    // Holds the step through a failed rebuild, where the table takes no reference. When addEntry
    // lists the step, the table's own reference outlives the release at the end.
    StartdStep::getRef(s, who, __LINE__);
    string dir;
    if (Startd::theStartd != nullptr) dir = Startd::theStartd->executeDirectory();
    if (s->reconstruct(fileName, dir.data())) {
        addEntry(s);
        s->restoreLocalNetworkTables();
        s->queueDeferredStatus();
    } else {
        s->fetchJob();
    }
    StartdStep::relRef(s, who, __LINE__);
}

// ---- the start decision

int StarterTable::startdStateOk() {
    // Loaded once, so all tests see the same bits. DRAINING alone does not refuse a step at this
    // point; DRAINED must be set as well.
    unsigned g = global_state_.load();
    if (g & SUSPENDED) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Suspended. Job refused.\n");
        return 0;
    }
    if (g & FLUSHED) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Flushed. Job refused.\n");
        return 0;
    }
    if ((g & DRAINING) && (g & DRAINED)) {
        dprintfx(D_ALWAYS, "JOB_START: Machine is Drained. Job refused.\n");
        return 0;
    }
    return 1;
}

// Answers 0 when the step was started, otherwise the code it was rejected with. The machine's
// state is judged before the class: a suspended machine without the class answers 2, not 4. The
// class is reduced to a bool under the machine lock, because the record may be removed once that
// is released.
int StarterTable::start_job_request(StartdStep* s) {
    static const char* who = "int StarterTable::start_job_request(StartdStep*)";
    StarterSlots& m = slots();
    m.writeLock(who);
    StarterSlots::Runclass* c = m.findRunclass(s->className());
    const bool class_missing_or_draining = c == nullptr || (c->flags() & StarterSlots::RunclassDrain) != 0;
    m.unlock(who);
    int code;
    if (!startdStateOk()) {
        code = 2;
    } else if (class_missing_or_draining) {
        code = 4;
    } else {
        code = jobStarts(s);
        if (!defersUpdates()) Startd::forceUpdate();
    }
    if (code != 0) s->rejectJob(code, string(""));
    return code;
}

// Runs the checks in order and starts the step. code is -1 until something decides, and later
// checks are skipped then, so the first refusal stands: 3 for a shutdown, a terminated step or a
// failed start, 16 for PVM, 30 for a missing checkpoint library, 17 for NQS, 5 for no match, 21
// for too few CPU assignments. 0 means started. The shutdown share lock, then the step's lock, are
// held to the end, so an exclusive holder cannot come in halfway.
int StarterTable::jobStarts(StartdStep* s) {
    static const char* who = "int StarterTable::jobStarts(StartdStep*)";
    Startd* d = Startd::theStartd;
    if (d != nullptr) d->shutdownShareLock(who);
    if (shuttingDown()) {
        if (d != nullptr) d->shutdownUnLock(who);
        return 3;
    }
    StarterSlots& m = slots();
    s->lock(who, __LINE__);
    const char* version = Startd::releaseText();
    const int mode = static_cast<int>(s->mode());
    const int smt_request = s->getStepVars().smtRequired;
    bool smt_applied = false;
    // The step's SMT switches answer 0 on success (the core manager's own
    // switch answers 1).
    int code = -1;
    // Compares the machine's original state with the present one and switches back only where this
    // request explains the difference. After a request of 0, an SMT_SMT2 machine now at
    // SMT_DISABLED gets enableSMT(SMT_SMT2); after a request of 1, one that was SMT_DISABLED and
    // is now SMT_ENABLED gets disableSMT. Other requests change nothing.
    auto restoreSmt = [&] {
        if (!smt_applied) return;
        const int orig = m.smtOriginalState(), cur = m.smtState();
        dprintfx(D_FULLDEBUG, "%s: Restore SMT original state for step %s. SMT original state=%s, smt_state=%s.\n", who,
                 s->id().data(), smtName(orig), smtName(cur));
        if (smt_request == 0) {
            if ((orig == StarterSlots::SMT_ENABLED || orig == StarterSlots::SMT_SMT2) &&
                cur == StarterSlots::SMT_DISABLED && s->enableSMT(orig) != 0)
                dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", who, s->id().data());
        } else if (smt_request == 1) {
            if (orig == StarterSlots::SMT_DISABLED && cur == StarterSlots::SMT_ENABLED && s->disableSMT() != 0)
                dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", who, s->id().data());
            if (orig == StarterSlots::SMT_SMT2 && cur == StarterSlots::SMT_ENABLED &&
                s->enableSMT(StarterSlots::SMT_SMT2) != 0)
                dprintfx(D_ALWAYS, "%s: Failed to enable SMT2 for step %s.\n", who, s->id().data());
        } else {
            dprintfx(D_FULLDEBUG, "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
                     who, s->id().data(), smtName(orig), smtName(cur));
        }
    };

    if (s->isTerminated()) {
        dprintfx(D_ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n", s->id().data());
        m.memoryRealVirtual();
        code = 3;
    } else if (mode == Step::PVM) {
        dprintfx(D_ALWAYS, "The job step %s is a PVM job. Version %s of Quarvel does not support PVM.\n",
                 s->id().data(), version);
        m.memoryRealVirtual();
        code = 16;
    }
    // The library is looked for only until one check succeeds; ckpt_enabled_ is then 1. With
    // exchange, just one of several concurrent starts sees the 0 and marks the change. This
    // precedes the NQS test: an NQS step that wants checkpoints without the library gets 30, not
    // 17.
    if (code < 0 && s->getStepVars().checkpoint != StepVars::CHECKPOINT_NO && ckpt_enabled_.load() == 0) {
        const char* lib = ckpt_vip_servers.load() > 0 ? "/opt/zdcr/lib/libzdcr.so" : "/usr/lib64/libzdcr5.so";
        struct stat st;
        if (::stat(SysRoot::path(lib).data(), &st) != 0) {
            dprintfx(D_ALWAYS,
                     "%1$s: The job step will be rejected because the zdcr component must be installed in order to "
                     "run a checkpointable job step.\n",
                     "Startd");
            m.memoryRealVirtual();
            code = 30;
        } else if (ckpt_enabled_.exchange(1) == 0) {
            m.setChangebit(QV_VarZelmarEnablement);
        }
    }
    if (code < 0 && mode == StartdStep::MODE_NQS) {
        dprintfx(D_ALWAYS, "The job step %s is an NQS job. Version %s of Quarvel does not support NQS.\n",
                 s->id().data(), version);
        m.memoryRealVirtual();
        code = 17;
    }
    if (code < 0) {
        m.memoryRealVirtual();
        if (!m.jobMatch(s)) code = 5;
    }
    if (code < 0 && mode == Step::PARALLEL && m.smtState() != StarterSlots::SMT_NOT_SUPPORT) {
        const int orig = m.smtOriginalState(), cur = m.smtState();
        const int usage = s->sharingType();
        if (usage == StartdStep::NOT_SHARED || usage == StartdStep::NOT_SHARED_STEP) {
            // Set before the switch is tried, and also when SMT stays as it is, because restoreSmt
            // judges by the states itself. A failed switch is logged but does not refuse the step.
            smt_applied = true;
            if (smt_request == 0) {
                dprintfx(D_FULLDEBUG, "%s: SMT is not requested for step %s. SMT original state=%s, smt_state=%s.\n", who,
                         s->id().data(), smtName(orig), smtName(cur));
                if (s->disableSMT() != 0)
                    dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", who, s->id().data());
            } else if (smt_request == 1) {
                dprintfx(D_FULLDEBUG, "%s: SMT is requested for step %s. SMT original state=%s, smt state=%s.\n", who,
                         s->id().data(), smtName(orig), smtName(cur));
                if (s->enableSMT(StarterSlots::SMT_ENABLED) != 0)
                    dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", who, s->id().data());
            } else {
                dprintfx(D_FULLDEBUG,
                         "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n", who,
                         s->id().data(), smtName(orig), smtName(cur));
            }
        } else if (smt_request != 2) {
            dprintfx(D_ALWAYS,
                     "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT "
                     "request is ignored.\n",
                     who, s->id().data());
        }
    }
    if (code < 0 && m.rsetSupport() != StarterSlots::RSET_NONE && s->wantsCpuAssignment()) {
        UiLink<Node>* nl = nullptr;
        Node* node = s->getFirstNode(nl);
        Task* task = nullptr;
        if (node != nullptr && !node->tasks().empty()) {
            task = node->tasks()[0];
            // Unless the step is serial, a master task at the front is passed over: of a master
            // and a worker the worker is taken, and a master alone leaves nothing to assign.
            if (task->taskType() == Task::MASTER && mode != Step::SERIAL)
                task = node->tasks().size() > 1 ? node->tasks()[1] : nullptr;
        }
        // The first instance stands for all: if it already has CPUs, no new assignment is made and
        // none is overwritten.
        if (task != nullptr && !task->instances().empty() &&
            task->instances()[0]->cpuUsage().cpuCount() == 0) {
            const int count = static_cast<int>(task->instances().size());
            std::vector<CpuUsage*> usages;
            m.assignCpuUsages(count, usages);
            // With 4 instances and 3 usages, the first three are filled and the fourth sets 21.
            for (int i = 0; i < count; ++i) {
                if (i >= static_cast<int>(usages.size())) {
                    dprintfx(D_ALWAYS,
                             "%s: Not enough CpuUsages for the number of tasks (cpu_usages.size() is %d and ti "
                             "count is %d).\n",
                             who, static_cast<int>(usages.size()), count);
                    code = 21;
                    break;
                }
                task->instances()[i]->cpuUsage() = *usages[i];
            }
            // The usages were copied by value, so the originals are freed here on the full and the
            // short path alike.
            for (CpuUsage* u : usages) delete u;
        }
    }
    if (code < 0) {
        if (s->getStepVars().flagIsSet(StartdStep::STEPVARS_RESTART_FROM_CKPT) && s->needsAffinity())
            s->createCpuTranslationFile();
        if (s->start_job() > 0) {
            if (wlm_in_use.load() && m.enforcesResources()) s->createWLMClass(1);
            code = 0;
        } else {
            code = 3;
        }
    }
    // 16, 30, 17 and 5 are decided before SMT is touched and need no undoing. 21 and a failed
    // start come after it; the 3 of a terminated step finds smt_applied false.
    if (code == 21 || (code == 3 && smt_applied)) restoreSmt();
    s->unlock(who, __LINE__);
    if (d != nullptr) d->shutdownUnLock(who);
    return code;
}

// ---- orders over the table

namespace {

// Steps of version 220 and later decide detail by their own bits, older
// ones by the daemon's.
bool detailedUsage(StartdStep* s) {
    // A step whose oldest version is 219 follows the daemon's bits, one at 220 its own. Without a
    // startd the older step counts as not detailed.
    const int bits = s->getOldestQVVersion() < 220
                         ? (Startd::theStartd != nullptr ? Startd::theStartd->accting_bits.load() : 0)
                         : s->getAcctingBits();
    return (bits & Step::ACCTING_DETAIL) != 0;
}

}  // namespace

// Matches the listed steps with their starters in one walk of the process table and hands each
// match to its step. Answers 0, also for an empty table, and -1 when the walk fails. The process
// table stays locked until its nodes are freed, because the entries are in use until then.
int StarterTable::calc_job_usage(int mode, const char* event_name) {
    static const char* who = "int StarterTable::calc_job_usage(int, char*)";
    std::vector<StartdStep*> steps = snapshot(who);
    if (steps.empty()) return 0;
    proctab.lock(who);
    if (!proctab.walk_tree()) {
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
        proctab.unlock(who);
        releaseSnapshot(steps, who);
        return -1;
    }
    // Each step's starter pid is read under its lock once per pass rather
    // than for every process: the steps of a pid stay in table order, so the
    // first that is still free and still has that starter is matched.
    std::unordered_map<int, std::vector<StartdStep*>> by_pid;
    for (StartdStep* s : steps) {
        s->lockRead(who, __LINE__);
        const int pid = s->pid();
        s->unlock(who, __LINE__);
        if (pid >= 1) by_pid[pid].push_back(s);
    }
    for (ProcessTableEntry* e = proctab.begin(); e != proctab.end() && !by_pid.empty(); ++e) {
        auto found = by_pid.find(e->pid);
        if (found == by_pid.end()) continue;
        for (StartdStep* s : found->second) {
            s->lock(who, __LINE__);
            // Checked again under the step's lock, since its starter may have changed after the
            // map was built. The flag limits a step to one entry per pass.
            if (!s->isFlagSet(StartdStep::STEP_FLAG_USAGE_TAKEN) && s->pid() >= 1 && s->pid() == e->pid) {
                s->calc_job_usage(mode, event_name, e);
                s->addFlag(StartdStep::STEP_FLAG_USAGE_TAKEN);
                s->unlock(who, __LINE__);
                break;
            }
            s->unlock(who, __LINE__);
        }
    }
    proctab.freeNodes();
    proctab.unlock(who);
    // Cleared on matched and unmatched steps alike; a flag left behind would make the next pass
    // skip its step.
    for (StartdStep* s : steps) {
        s->lock(who, __LINE__);
        s->remFlag(StartdStep::STEP_FLAG_USAGE_TAKEN);
        s->unlock(who, __LINE__);
    }
    releaseSnapshot(steps, who);
    return 0;
}

// The same for one step. A null step, or one of version 220 or later without the detail bit,
// answers 0 without a walk, and so does a starter that the walk does not find. The process table
// is locked before the step, as in the whole-table pass; the reverse order could deadlock with it.
int StarterTable::calc_job_usage(StartdStep* s, int mode, const char* event_name) {
    static const char* who = "int StarterTable::calc_job_usage(StartdStep*, int, char*)";
    if (s == nullptr) return 0;
    if (s->getOldestQVVersion() > 219 && (s->getAcctingBits() & Step::ACCTING_DETAIL) == 0) return 0;
    proctab.lock(who);
    if (!proctab.walk_tree()) {
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
        proctab.unlock(who);
        return -1;
    }
    s->lock(who, __LINE__);
    const int pid = s->pid();
    for (ProcessTableEntry* e = proctab.begin(); e != proctab.end(); ++e) {
        if (pid >= 1 && e->pid == pid) {
            s->calc_job_usage(mode, event_name, e);
            break;
        }
    }
    s->unlock(who, __LINE__);
    proctab.freeNodes();
    proctab.unlock(who);
    return 0;
}

void StarterTable::job_usage(int mode, const char* event_name) {
    if (table_size() > 0 && calc_job_usage(mode, event_name) < 0)
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
}

void StarterTable::recordAcctingEvent(StartdStep* s, const char* event) {
    static const char* who = "void StarterTable::recordAcctingEvent(StartdStep*, const char*)";
    if (s == nullptr || event == nullptr) return;
    // Decided before the step is locked, because calc_job_usage takes that lock itself. Without
    // detail the event is recorded with no figures from the process table.
    if (detailedUsage(s)) {
        calc_job_usage(s, 1, event);
        return;
    }
    s->lock(who, __LINE__);
    if (DispatchUsage* du = s->dispatchUsage()) du->update_usage(1, string(event), nullptr, nullptr, false);
    s->unlock(who, __LINE__);
}

void StarterTable::send_acct_totals() {
    static const char* who = "void StarterTable::send_acct_totals()";
    std::vector<StartdStep*> steps = snapshot(who);
    for (StartdStep* s : steps) {
        s->lockRead(who, __LINE__);
        if (s->pid() > 0 && (s->getOldestQVVersion() <= 219 || (s->getAcctingBits() & Step::ACCTING_DETAIL) != 0))
            s->send_acct_totals();
        s->unlock(who, __LINE__);
    }
    releaseSnapshot(steps, who);
}

int StarterTable::jobLimits() {
    static const char* who = "int StarterTable::jobLimits()";
    lockRead(who);
    int limits = 0;
    for (StartdStep* s : table)
        if (s->jobLimits()) {
            limits = 1;
            break;
        }
    unlock(who);
    return limits;
}

void StarterTable::job_limit_check() {
    static const char* who = "void StarterTable::job_limit_check()";
    if (table_size() == 0) return;
    // Usage is brought up to date first, so that limits are checked on current figures; if that
    // fails, no limit is checked in this round. jobLimits then spares the pass over the steps when
    // none has a limit.
    if (calc_job_usage(0, nullptr) < 0) {
        dprintfx(D_ALWAYS, "STARTD: can't obtain res. usage for starters children.\n");
        return;
    }
    if (jobLimits() == 0) return;
    std::vector<StartdStep*> steps = snapshot(who);
    for (StartdStep* s : steps) {
        s->lock(who, __LINE__);
        if (s->pid() >= 1) s->job_limit_check();
        s->unlock(who, __LINE__);
    }
    releaseSnapshot(steps, who);
}

void StarterTable::kill_starters(int signal) {
    static const char* who = "void StarterTable::kill_starters(int)";
    // Collected before the signal, while the starters are still in the process table; once they
    // have ended, their entries are gone.
    calc_job_usage(0, 0);
    std::vector<StartdStep*> steps = snapshot(who);
    for (StartdStep* s : steps) {
        s->HStatusLock(who);
        s->sendHierarchicalStatus(1);
        s->HStatusUnLock(who);
        s->lock(who, __LINE__);
        if (s->pid() > 0) s->kill_starter(signal);
        s->unlock(who, __LINE__);
    }
    releaseSnapshot(steps, who);
}

void StarterTable::vacateAll() {
    static const char* who = "void StarterTable::vacateAll()";
    if (table_size() == 0) return;
    dprintfx(D_DAEMON, "Vacating all jobs\n");
    calc_job_usage(0, 0);
    std::vector<StartdStep*> steps = snapshot(who);
    for (StartdStep* s : steps) s->vacate_order(20, nullptr);
    releaseSnapshot(steps, who);
}

void StarterTable::vacate_order(StartdStep* s, int* rc) {
    calc_job_usage(0, 0);
    s->vacate_order(20, rc);
}

void StarterTable::terminate_job(int kind, string& stepId, int* rc) {
    static const char* who = "void StarterTable::terminate_job(int, string&, int*)";
    dprintfx(D_DAEMON, "terminate_job: termination ordered for step %s.\n", stepId.data());
    calc_job_usage(0, 0);
    // The reference keeps the step valid while it is killed, even if it leaves the table
    // meanwhile. When it is not found, *rc stays as it was.
    StartdStep* s = getEntry(stepId);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
                 stepId.data());
        return;
    }
    s->kill_job(kind, rc);
    StartdStep::relRef(s, who, __LINE__);
}

// Answers the user behind the connection, or -1 as a uid_t when none can be named: another kind of
// stream, a network connection that is not secured, or an identity that is neither daemon nor
// user. A local connection answers its peer's uid.
uid_t StarterTable::connectionUser(QvStream& stream) {
    auto* c = dynamic_cast<ConnectionStream*>(&stream);
    if (c == nullptr) return static_cast<uid_t>(-1);
    if (c->isLocal()) return c->peerUid();
    if (!c->secured()) return static_cast<uid_t>(-1);
    // Over the network: a daemon counts as root, a user as the user its
    // credential proved.
    const PeerIdentity& who = c->peerIdentity();
    if (who.isDaemon()) return 0;
    return who.isUser() ? who.uid : static_cast<uid_t>(-1);
}

void StarterTable::pass_open_socket(QvStream& stream, string& stepId, int value) {
    pass_open_socket(stream, stepId, value, connectionUser(stream));
}

void StarterTable::pass_open_socket(QvStream& stream, string& stepId, int value, uid_t peer_uid) {
    static const char* who = "void StarterTable::pass_open_socket(QvStream&, string&, int)";
    StartdStep* s = getEntry(stepId);
    // Only the step's owner, root or a daemon may hand a connection to the
    // step's starter.
    const bool known = peer_uid != static_cast<uid_t>(-1);
    // known is tested apart from the comparisons, so an unidentified peer cannot match a step
    // whose own uid is -1. For a step of user 500, the peers 500, 0 and the daemon's effective uid
    // pass.
    const bool allowed = s != nullptr && known && (peer_uid == 0 || peer_uid == s->uid() || peer_uid == ::geteuid());
    if (!allowed) {
        if (s == nullptr)
            dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", stepId.data());
        else
            dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s does not belong to user %d.\n", stepId.data(),
                     static_cast<int>(peer_uid));
        // The rest of the request is skipped before the stream turns to sending, so that the -8
        // goes out as a record of its own. Both refusals give this answer; the log tells them
        // apart.
        stream.skiprecord();
        stream.encode();
        int answer = -8;
        stream.route(answer);
        stream.endofrecord(1);
    } else {
        s->pass_open_socket(stream, value);
    }
    if (s != nullptr) StartdStep::relRef(s, who, __LINE__);
}

// The step stays in the table and in its class's step list; only its starters are given back. A
// 4-task step takes a class from 6 in use to 2, and unpreemptEntry brings it back to 6. Neither
// checks the step's state, so a repeated call counts twice.
void StarterTable::preemptEntry(StartdStep* s) {
    static const char* who = "void StarterTable::preemptEntry(StartdStep*)";
    StarterSlots& m = slots();
    m.writeLock(who);
    moveSlots(s, -1, false);
    if (!s->className().empty())
        if (StarterSlots::Runclass* c = m.findRunclass(s->className())) {
            c->set_starters_inuse(c->starters_inuse() - s->taskcount());
            m.setChangebit(QV_VarRunclassStartersInuse);
        }
    m.unlock(who);
}

void StarterTable::unpreemptEntry(StartdStep* s) {
    static const char* who = "void StarterTable::unpreemptEntry(StartdStep*)";
    StarterSlots& m = slots();
    m.writeLock(who);
    moveSlots(s, 1, true);
    if (!s->className().empty())
        if (StarterSlots::Runclass* c = m.findRunclass(s->className())) {
            c->set_starters_inuse(c->starters_inuse() + s->taskcount());
            m.setChangebit(QV_VarRunclassStartersInuse);
        }
    m.unlock(who);
}

void StarterTable::generatePreemptedResources(Vector<string>& stepIds) {
    static const char* who = "void StarterTable::generatePreemptedResources(Vector<string>&) StartdStep";
    for (int i = 0; i < stepIds.size(); ++i) {
        StartdStep* s = getEntry(stepIds[i]);
        if (s == nullptr) continue;
        dprintfx(D_DAEMON, "NTBL:%s: The Step %s Switch tables are preempted.\n", __PRETTY_FUNCTION__,
                 stepIds[i].data());
        PreemptSWT preempt(who);
        s->traverseSwitchTables(preempt);
        StartdStep::relRef(s, who, __LINE__);
    }
}

// Called from the StarterProcess reaper thread. The pid is looked for among the steps first, then
// in the prestarted pool. Finding it in neither is no error: the step may have left the table
// before its starter ended.
void StarterTable::reaper(int pid, int status) {
    static const char* who = "void StarterTable::reaper(int, int)";
    StartdStep* s = getEntryByPid(pid);
    if (s != nullptr) {
        s->reaper(status);
        StartdStep::relRef(s, who, __LINE__);
        postPrestarterEvent(POST_UPDATE);
    } else if (removeStarterProcess(pid)) {
        dprintfx(D_DAEMON, "Prestarted Starter pid %d is deleted from starter table\n", pid);
    } else {
        dprintfx(D_DAEMON, "Starter pid %d not found in starter table\n", pid);
        dprintfx(D_DAEMON, "It was probably removed when starter reported terminating status to startd\n");
    }
    if (!defersUpdates()) Startd::updatecontext();
}

void StarterTable::display_table() {
    static const char* who = "void StarterTable::display_table()";
    dprintfx(D_ALWAYS, "Starter Table: \n");
    std::vector<StartdStep*> steps = snapshot(who);
    for (StartdStep* s : steps) {
        s->lockRead(who, __LINE__);
        Job* j = s->job();
        string host = j != nullptr ? j->scheddHost() : string("");
        string user;
        if (j != nullptr && j->credential() != nullptr) user = j->credential()->userName();
        dprintfx(D_ALWAYS | D_DISPLAY, "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, "
                      "StateTimer = %d\n",
                 s->pid(), orNone(host), user.data(), s->startdJobState(), s->getFlags(), orNone(s->id()),
                 s->stateTimer());
        s->unlock(who, __LINE__);
    }
    releaseSnapshot(steps, who);
}

void StarterTable::displayNetworkTables() {
    static const char* who = "void StarterTable::displayNetworkTables()";
    std::vector<StartdStep*> steps = snapshot(who);
    releaseSnapshot(steps, who);
}

// ---- prestarted starters

void (*StarterTable::exitProcess)(int) = [](int code) { exit(code); };

// The pool gets what is free, up to the configured number and not below 0. With maxima 10 and 2, 9
// and 1 in use and 5 configured, 2 are free and the target is 2; with maxima 4 and 0 and 6 in use,
// -2 becomes 0. The sum is made in long long so that large maxima cannot overflow an int.
int StarterTable::prestarterTarget(int max_starters, int dstg_max_starters, int in_use, int dstg_in_use,
                                   int configured) {
    const long long free_slots =
        static_cast<long long>(max_starters) + dstg_max_starters - in_use - dstg_in_use;
    long long target = free_slots < configured ? free_slots : configured;
    return target < 0 ? 0 : static_cast<int>(target);
}

int StarterTable::startPrestartersThread() {
    {
        std::lock_guard<std::mutex> g(monitor_mtx_);
        // Set before the thread starts: a stop that follows at once must wait for the monitor, and
        // a later store could overwrite the false of one that has already left.
        monitor_running_ = true;
    }
    int rc = Thread::start(Thread::default_attrs, &StarterTable::preStartersMain, this, Thread::UNCONTROLLED_THREAD,
                           "StarterTable::preStartersMain");
    if (rc < 0) {
        {
            std::lock_guard<std::mutex> g(monitor_mtx_);
            monitor_running_ = false;
        }
        monitor_cv_.notify_all();
        dprintfx(D_ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", rc);
        exitProcess(1);
    }
    return rc;
}

// Returns once the monitor has left, or without waiting if none runs. The flag is set before the
// event is posted, so the woken monitor reads it. The caller must not hold the lists lock, which
// the monitor needs in order to leave.
void StarterTable::stopPrestartersMonitor() {
    monitor_stop_ = true;
    postPrestarterEvent(POST_KILL);
    std::unique_lock<std::mutex> g(monitor_mtx_);
    prestarters_event.do_post(POST_KILL);
    monitor_cv_.wait(g, [this] { return !monitor_running_; });
}

void StarterTable::preStartersMain(void* table) { static_cast<StarterTable*>(table)->monitorPrestarters(); }

// The caller holds the lists lock, or the monitor has ended. Releasing drops only the pool's hold:
// each starter's reaper thread has its own and still collects the child after the signal.
void StarterTable::emptyPrestarters(int signal) {
    std::vector<StarterProcess*> gone;
    for (StarterProcess* p : available_prestarters) gone.push_back(p);
    for (StarterProcess* p : spawned_prestarters) gone.push_back(p);
    available_prestarters.clear();
    spawned_prestarters.clear();
    for (StarterProcess* p : gone) {
        // kill takes 0 as the caller's own process group and -1 as every process it may signal,
        // and 1 is init, so only pids above 1 are signalled.
        if (signal != 0 && p->pid() > 1) ::kill(p->pid(), signal);
        p->release();
    }
}

void StarterTable::monitorPrestarters() {
    static const char* who = "void StarterTable::monitorPrestarters()";
    // The first pass acts as if an update had been posted, so the pool is filled before the first
    // wait.
    int code = POST_UPDATE;
    for (;;) {
        Startd* d = Startd::theStartd;
        if (d != nullptr) d->shutdownShareLock(who);
        // The order of locks is shutdown share lock, lists lock, then the machine lock inside
        // updatePrestarters. Code that nests them must keep to it.
        WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
        const bool leaving = shuttingDown() || monitor_stop_.load();
        if (!leaving && (code == POST_RECONFIG || code == POST_UPDATE)) {
            dprintfx(D_DAEMON, "%s: %s event is posted.\n", __PRETTY_FUNCTION__,
                     code == POST_UPDATE ? "POST_UPDATE" : "POST_RECONFIG");
            updatePrestarters(code);
        }
        if (code == POST_KILL) {
            dprintfx(D_DAEMON, "POST_KILL event is posted.\n");
            emptyPrestarters(SIGTERM);
        }
        RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
        if (d != nullptr) d->shutdownUnLock(who);
        if (leaving) break;
        // Waits with both locks released: postPrestarterEvent needs the lists lock, so its post
        // could not arrive otherwise.
        code = prestarters_event.wait();
        prestarters_event.reset(0);
    }
    WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    emptyPrestarters(0);
    RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    dprintfx(D_DAEMON, "The Prestarted Starters Monitor thread is exiting.\n");
    {
        std::lock_guard<std::mutex> g(monitor_mtx_);
        monitor_running_ = false;
        // Under the lock: the table may be destroyed as soon as it is seen.
        monitor_cv_.notify_all();
    }
}

void StarterTable::updatePrestarters(int code) {
    static const char* who = "void StarterTable::updatePrestarters(thread_post_code)";
    if (global_state_.load() & (FLUSHED | DRAINING)) {
        dprintfx(D_DAEMON, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    // Read together under the machine lock, so that they belong to one
    // moment of the run policy.
    StarterSlots& m = slots();
    m.writeLock(who);
    const int max_starters = m.maxStarters();
    const int dstg_max = m.maxDstgStarters();
    const int in_use = m.startersInUse();
    const int dstg_in_use = m.dstgStartersInUse();
    const int configured = m.prestartedStarters();
    m.unlock(who);
    const int target = prestarterTarget(max_starters, dstg_max, in_use, dstg_in_use, configured);
    dprintfx(D_DAEMON,
             "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg Starters in use(%d) and "
             "configured Prestarted Starters(%d).\n",
             __PRETTY_FUNCTION__, max_starters, dstg_max, in_use, dstg_in_use, configured);
    auto pool = [this] { return static_cast<int>(spawned_prestarters.size() + available_prestarters.size()); };
    // Starters not yet available go first, then the newest available ones. With a target of 2, one
    // spawned and three available, the spawned one and the last available one are killed.
    while (pool() > target) {
        std::vector<StarterProcess*>& from = spawned_prestarters.empty() ? available_prestarters : spawned_prestarters;
        StarterProcess* p = from.back();
        from.pop_back();
        dprintfx(D_DAEMON, "The excess pre started starter( Pid = %d) is killed.\n", p->pid());
        if (p->pid() > 1) ::kill(p->pid(), SIGTERM);
        p->release();
    }
    // Placed between shrinking and growing, so the signal reaches the starters that are kept but
    // not those spawned below.
    if (code == POST_RECONFIG) {
        for (StarterProcess* p : available_prestarters)
            if (p->pid() > 1) ::kill(p->pid(), SIGHUP);
        for (StarterProcess* p : spawned_prestarters)
            if (p->pid() > 1) ::kill(p->pid(), SIGHUP);
    }
    while (pool() < target) {
        auto* p = new StarterProcess(this);
        // A failed spawn has started no reaper thread, so this release frees the object. The loop
        // is left rather than retried; the next event tries again.
        if (p->exec_starter() < 1) {
            dprintfx(D_DAEMON, "Starter process could not be started.\n");
            p->release();
            return;
        }
        // The caller's lists lock covers the spawn and this insertion. If the starter ends at
        // once, its reaper waits in removeStarterProcess until the entry is there to be found.
        spawned_prestarters.push_back(p);
        dprintfx(D_DAEMON, "Starter process is started.\n");
    }
}

void StarterTable::makeAvailable(int pid) {
    WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    bool found = false;
    for (auto it = spawned_prestarters.begin(); it != spawned_prestarters.end(); ++it)
        if ((*it)->pid() == pid) {
            available_prestarters.push_back(*it);
            spawned_prestarters.erase(it);
            found = true;
            break;
        }
    RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    if (!found)
        dprintfx(D_DAEMON, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
    else
        dprintfx(D_DAEMON, "Starter(pid = %d) is available.\n", pid);
}

StarterProcess* StarterTable::getAvailableStarterProcess() { return getAvailableStarterProcess(false); }

// Hands out the starter that has been available longest, or null. The pool's hold passes to the
// caller, who must release it. The starter may have ended by then, so the answer of assignJobStep
// has to be checked.
StarterProcess* StarterTable::getAvailableStarterProcess(bool quiet) {
    WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    StarterProcess* p = nullptr;
    if (!available_prestarters.empty()) {
        p = available_prestarters.front();
        available_prestarters.erase(available_prestarters.begin());
    }
    RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    if (p == nullptr && !quiet) dprintfx(D_DAEMON, "GETSTARTER: NO Pre Started Starter found.\n");
    return p;
}

// Answers 1 if the pid was in the pool. Taking the entry out under the lock makes this call the
// owner of the pool's hold, so the unlink and the release can follow without the lock.
int StarterTable::removeStarterProcess(int pid) {
    StarterProcess* gone = nullptr;
    WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    for (auto it = spawned_prestarters.begin(); it != spawned_prestarters.end(); ++it)
        if ((*it)->pid() == pid) {
            gone = *it;
            spawned_prestarters.erase(it);
            break;
        }
    // Only the loss of an available starter posts an update here. One that ends while still in the
    // spawned list does not, so a program that dies at startup is not respawned by each of its own
    // ends.
    if (gone == nullptr)
        for (auto it = available_prestarters.begin(); it != available_prestarters.end(); ++it)
            if ((*it)->pid() == pid) {
                gone = *it;
                available_prestarters.erase(it);
                // The lists lock is held: post the event directly.
                prestarters_event.post(POST_UPDATE);
                break;
            }
    RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    if (gone == nullptr) return 0;
    // The socket is the daemon's file: removed as the daemon, ids unchanged.
    gone->deleteStarterUnixPath();
    gone->release();
    return 1;
}

// The monitor is not ended by this: POST_KILL makes it empty the lists once more, and it leaves
// only on a shutdown or a stop.
void StarterTable::cleanPrestarters() {
    dprintfx(D_DAEMON, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    emptyPrestarters(SIGTERM);
    prestarters_event.post(POST_KILL);
    RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
}

std::vector<int> StarterTable::spawnedPrestarterPids() {
    std::vector<int> out;
    WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    for (StarterProcess* p : spawned_prestarters) out.push_back(p->pid());
    RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    return out;
}

std::vector<int> StarterTable::availablePrestarterPids() {
    std::vector<int> out;
    WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    for (StarterProcess* p : available_prestarters) out.push_back(p->pid());
    RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    return out;
}

// Must not be called with the lists lock held; code that holds it posts to the event directly.
void StarterTable::postPrestarterEvent(int code) {
    WRITE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
    prestarters_event.post(code);
    RELEASE_LOCK(prestarted_lists_lock, "Prestarted Starters Table");
}

// ---- the shutdown count and wait

void StarterTable::incrShutdownActiveCount() {
    WRITE_LOCK(shutdown_count_lock, "shutdown_count_lock");
    int old = shutdown_active_count++;
    dprintfx(D_DAEMON, "shutdown_active_count increased from %d to %d\n", old, shutdown_active_count);
    RELEASE_LOCK(shutdown_count_lock, "shutdown_count_lock");
}

// An extra decrement is only logged, so the count does not go below 0. The shutdown lock is taken
// before the count's lock, and the waiter is woken after both are released.
void StarterTable::decrShutdownActiveCount() {
    static const char* who = "void StarterTable::decrShutdownActiveCount()";
    Startd* d = Startd::theStartd;
    if (d != nullptr) d->shutdownShareLock(who);
    WRITE_LOCK(shutdown_count_lock, "shutdown_count_lock");
    if (shutdown_active_count > 0) {
        int old = shutdown_active_count--;
        dprintfx(D_DAEMON, "shutdown_active_count decreased from %d to %d\n", old, shutdown_active_count);
    } else {
        dprintfx(D_DAEMON, "shutdown_active_count is already %d\n", shutdown_active_count);
    }
    // Worked out while both locks are held, so the shutdown flag and the count belong together.
    // Outside a shutdown, reaching 0 posts nothing.
    const bool end_wait = shuttingDown() && shutdown_active_count <= 0;
    RELEASE_LOCK(shutdown_count_lock, "shutdown_count_lock");
    if (d != nullptr) d->shutdownUnLock(who);
    if (end_wait) {
        dprintfx(D_DAEMON, "decrShutdownActiveCount cancelling wait now.\n");
        shutdown_event.post(0);
    }
}

int StarterTable::shutdownActiveCount() {
    WRITE_LOCK(shutdown_count_lock, "shutdown_count_lock");
    int n = shutdown_active_count;
    RELEASE_LOCK(shutdown_count_lock, "shutdown_count_lock");
    return n;
}

// Where a startd exists, the caller holds its shutdown lock exclusively and holds it again on
// return, but not during the wait. Answers the starters still active, 0 when all have ended. If
// the timer cannot be armed there is no wait.
int StarterTable::active_starters_wait() {
    static const char* who = "int StarterTable::active_starters_wait()";
    int count = shutdownActiveCount();
    if (count > 0) {
        dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n", count, 60);
        // A post left from an earlier wait must not end this one; a
        // decrement after the reset is seen by the check below.
        shutdown_event.reset(0);
        // The timer posts to the same event as the last decrement, so the wait ends with whichever
        // comes first.
        if (shutdown_timer.enable(shutdown_wait_ms.load(), &shutdown_event)) {
            Startd* d = Startd::theStartd;
            // decrShutdownActiveCount takes this lock shared. Were it kept during the wait, the
            // count could not fall and the wait would run until the timer.
            if (d != nullptr) d->shutdownUnLock(who);
            // The last decrement may have come before the timer was armed.
            if (shutdownActiveCount() > 0) shutdown_event.wait();
            if (d != nullptr) d->shutdownLock(who);
            shutdown_timer.cancel();
        }
        // Read again, because the event does not say whether the timer or the last starter ended
        // the wait.
        count = shutdownActiveCount();
    }
    if (count > 0)
        dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", count);
    else
        dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
    return count;
}
