/*
 * Carries out a hierarchical job command on this node. deliver looks the step up, picks a handler
 * by command code and reports through status and a semaphore. For commands with a row in
 * cycle_rules, cycleIgnores decides whether the command still matters and, if so, may close the
 * step's open status cycle. Handlers work on the member step, which deliver sets and clears and
 * which may be null; some then fall back on the status file in the terminated directory and
 * rebuild the step from it. Dispatch times tell one run of a step id from another.
 */
#include "startd/StartdJobCmd.h"

#include <cstring>
#include <string>

#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/TransactionName.h"
#include "job/HierarchicalCommunique.h"
#include "job/StatusFile.h"
#include "startd/CompleteJobOutboundTransaction.h"
#include "startd/PendingTxTimer.h"
#include "startd/SignalJobOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StepIdCheck.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"

namespace {
constexpr int64_t D_HIC = 0x200000;
constexpr int64_t D_MIGRATE = 0x200;
constexpr int64_t D_BARRIER = 0x20000000000;
constexpr int64_t D_PREEMPT = 0x300000;

StarterTable& starters() { return Startd::theStartd->Starters; }

string dispatchText(time_t t) {
    if (t == 0) return string("UNKNOWN");
    // ctime_r writes 26 bytes for a four-digit year, its newline and null included.
    char buf[32];
    if (ctime_r(&t, buf) == nullptr) return string("UNKNOWN");
    // Without ctime's newline: the text sits inside a line.
    buf[strcspn(buf, "\n")] = '\0';
    return string(buf);
}

// Compares the low 32 bits alone, so a time held in 64 bits still matches its copy from the wire:
// 4294967301 equals 5 here.
bool sameDispatch(time_t a, time_t b) {
    // Both go as 32-bit ints on the wire.
    return static_cast<int32_t>(a) == static_cast<int32_t>(b);
}

bool inList(Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (Machine::nameCompare(list[i].data(), name.data()) == 0) return true;
    return false;
}

// Ended, or on its way to an end: neither preempted nor resumed.
bool ending(StartdStep& s) {
    // These four states decide at once; in any other state isTerminated has the last word.
    switch (s.startdJobState()) {
    case StartdStep::STARTD_JOB_VACATED:
    case StartdStep::STARTD_JOB_TERMINATING:
    case StartdStep::STARTD_JOB_COMPLETED:
    case StartdStep::STARTD_JOB_KILLED: return true;
    default: return s.isTerminated() != 0;
    }
}

// What each command does to the step's status cycle: when `ignored` says
// so the command stops; else the open cycle is closed and `expect` becomes
// the state to expect (none: the cycle is left as it is).
struct CycleRule {
    int command;
    bool (*ignored)(StartdStep& s);
    int expect;
};
constexpr int NoExpectation = -1;

bool never(StartdStep&) { return false; }
// The tests rank the ends: a remove goes through even when a vacate or a completion is expected,
// while a vacate gives way to either of them and to a remove.
bool removedOrEnded(StartdStep& s) { return s.exptState() == Status::STATE_REMOVED || s.isTerminated(); }
bool vacatedOrEnded(StartdStep& s) {
    const int e = s.exptState();
    return s.isTerminated() || e == Status::STATE_VACATED || e == Status::STATE_COMPLETED ||
           e == Status::STATE_REMOVED;
}
bool completedOrEnded(StartdStep& s) { return s.exptState() == Status::STATE_COMPLETED || s.isTerminated(); }
// Pending means that sendStatusHier is 1 or that a timer exists with an interval of at least 1; a
// timer at 0 does not hold the verify back.
bool statusPending(StartdStep& s) {
    PendingTxTimer* t = s.pendingTxTimer();
    if (s.sendStatusHier() != 1 && (t == nullptr || t->get_interval() < 1)) return false;
    dprintfx(D_HIC, "H_VERIFY: Ignoring verify because a status update is already pending.\n");
    return true;
}

// The communique forwards before it delivers, so a child's list for this
// very verify may open the cycle before the verify is delivered here. That
// cycle waits for this node's own status: the verify joins it (neither
// ignored nor closing it, which would drop the lists already in).
bool cycleAwaitsLocal(StartdStep& s) {
    // cycleIgnores sets sendStatusHier to 1 when it accepts a verify. While that stands, a second
    // verify does not join but falls to statusPending, which ignores it.
    if (s.hstate() == Status::STATE_UNINITIALIZED || s.sendStatusHier() == 1) return false;
    const string local = HostResolver::localName();
    QvMachine* m = QvMachine::get_machine(local.data());
    return m != nullptr && s.newStatusUpdate(m->name()) != 0;
}

// A command without a row is never ignored and leaves the cycle alone. 95 and 96 have a row just
// for the state they expect; 219 has one just for its test, so a signal does not close a cycle.
const CycleRule cycle_rules[] = {
    {53, removedOrEnded, Status::STATE_REMOVED},        {55, statusPending, Status::STATE_UNINITIALIZED},
    {56, vacatedOrEnded, Status::STATE_VACATED},        {89, completedOrEnded, Status::STATE_COMPLETED},
    {95, never, Status::STATE_PREEMPTED},               {96, never, Status::STATE_UNINITIALIZED},
    {219, removedOrEnded, NoExpectation},
};
}  // namespace

// Function pointers, so that both can be replaced. The default reads the directory from the startd
// at each call, so theStartd must exist by then.
string (*StartdJobCmd::terminatedDir)() = [] { return Startd::theStartd->execute_dir.terminated_dir; };
time_t (*StartdJobCmd::now)() = [] { return time(nullptr); };

// The id goes into the path unchecked; the callers here test it with stepIdNamesFile first.
string StartdJobCmd::terminatedStatusFile(const string& step_id) {
    string path = terminatedDir();
    path += "/";
    path += StatusFile::Prefix;
    path += ".";
    path += step_id;
    return path;
}

// Returns 1 and sets t when the file exists and holds a readable dispatch time; on 0 t is
// untouched.
int StartdJobCmd::fileDispatchTime(const string& file, time_t& t) {
    StatusFile f(file.data());
    if (f.fileExists() != 1) return 0;
    int64_t v = 0;
    if (f.restore(StatusFile::DISPATCH_TIME, v) != StatusFile::STATUS_FILE_OK) return 0;
    t = static_cast<time_t>(v);
    return 1;
}

// Runs one command from lookup to release. status starts at 3 and handlers change it when they
// find less than they need. The lookup's reference is dropped at the end, so a handler must not
// release step itself, and whatever outlives the call needs a reference of its own, as in
// preemptStep.
void StartdJobCmd::deliver(Semaphore* sem, int& status, HierarchicalCommunique& hc) {
    static const char* who = "virtual void StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    const string& id = stepId();
    dprintfx(D_HIC, "H_JOBCMD: Received transaction %s from %s for step %s.\n", transaction_name(command()),
             (hc.cameFrom().empty() ? hc.originator() : hc.cameFrom()).data(), id.data());
    StarterTable& table = starters();
    // Covers just the two lookups, the starter table first and the table of rebuilt steps second.
    // It must be free again before the handlers run, since rmStartdFiles takes it itself.
    WRITE_LOCK(table.getHicLock(), "Lock for HIC");
    step = table.getEntry(id);
    if (step == nullptr) step = table.getHicEntry(id);
    RELEASE_LOCK(table.getHicLock(), "Lock for HIC");
    if (step != nullptr && command() != 16) step->setPendingStateTimer(static_cast<int>(now()));
    status = 3;
    int sig = signal();
    // A null pointer tells the handlers that the command names no signal.
    int* sigp = signalFlag() ? &sig : nullptr;

    switch (command()) {
        case 16:
            barrier();
            break;
        case 17:
            rmStartdFiles(status);
            break;
        case 53:
            // A missing step has no cycle to test, so its handler runs and deals with the null
            // step. An ignored command leaves status at 3.
            if (step != nullptr && cycleIgnores()) break;
            killJob(status, sigp);
            break;
        case 55:
            if (step != nullptr && cycleIgnores()) break;
            verifyJob(status);
            break;
        case 56:
            if (step != nullptr && cycleIgnores()) break;
            vacateJob(status, sigp);
            break;
        case 89:
            if (step != nullptr && cycleIgnores()) break;
            completeJob(status);
            break;
        case 95:
        case 96:
            // No test here as in the cases above: preemptOrResume and signalJob call cycleIgnores
            // themselves, once they know that the step can take the command.
            preemptOrResume();
            break;
        case 161:
            removeStep();
            break;
        case 215:
        case 216:
            checkpoint();
            break;
        case 219:
            signalJob(status, sigp);
            break;
        case 253:
            migrateReady();
            break;
        case 255:
            migrateStarting();
            break;
        case 256:
            migrateComplete();
            break;
        case 260:
            updateWLM(status);
            break;
        default:
            dprintfx(D_HIC, "H_JOBCMD: received unknown command code from schedd for step %s.\n", id.data());
            break;
    }

    // A rebuild may have put the step into the table of rebuilt steps.
    if (step == nullptr) {
        WRITE_LOCK(table.getHicLock(), "Lock for HIC");
        step = table.getHicEntry(id);
        RELEASE_LOCK(table.getHicLock(), "Lock for HIC");
    }
    if (step != nullptr) {
        // Comes after the handler: cycleIgnores may close the old cycle, and failures noted before
        // that could be lost with it.
        if (failNodes().size() > 0) {
            step->HStatusLock(who);
            step->anyChildrenFailed(&failNodes());
            step->HStatusUnLock(who);
        }
        StartdStep::relRef(step, who, __LINE__);
        step = nullptr;
    }
    // Posted last, so that a waiter finds status final and the step released.
    if (sem) sem->v();
}

// True tells the caller to drop the command. Test, close and new expectation happen under one hold
// of the HStatus lock, so others who take it see no half-changed cycle. step must not be null.
bool StartdJobCmd::cycleIgnores() {
    static const char* who = "bool StartdJobCmd::cycleIgnores()";
    const CycleRule* rule = nullptr;
    for (const CycleRule& r : cycle_rules)
        if (r.command == command()) rule = &r;
    if (rule == nullptr) return false;
    step->HStatusLock(who);
    // Only a verify can join. It then keeps the cycle and the lists in it, but still sets the
    // expected state and the send flag.
    const bool join = command() == 55 && cycleAwaitsLocal(*step);
    const bool ignore = !join && rule->ignored(*step);
    if (!ignore && rule->expect != NoExpectation) {
        if (!join) step->cleanHierarchicalStatus();
        step->expectedState(static_cast<Status::state_code>(rule->expect));
        if (command() == 55) step->sendStatusHier(1);
    }
    step->HStatusUnLock(who);
    return ignore;
}

// The status file in the execute directory decides only what is reported: terminate_job runs
// whether or not the file exists.
void StartdJobCmd::killJob(int& status, int* sig) {
    string id = stepId();
    dprintfx(D_HIC, "H_KILL_JOB: Received remove order for step %s.\n", id.data());
    // An id that would name another file is a step this node knows nothing of.
    bool known = false;
    if (stepIdNamesFile(id)) known = StatusFile(id, Startd::theStartd->execute_dir.executeDir()).fileExists() == 1;
    if (!known) {
        status = HIC_STEP_NOT_FOUND;
        dprintfx(D_ALWAYS, "H_KILL_JOB: Startd has no info on step %s.\n", id.data());
    }
    starters().terminate_job(1, id, sig);
}

// With a step in the tables the vacate order is all there is to do. Without one, status becomes
// not found and returns to 3 only if the terminated status file exists, can be read, bears the
// command's dispatch time and can be rebuilt.
void StartdJobCmd::vacateJob(int& status, int* sig) {
    const string& id = stepId();
    dprintfx(D_HIC, "H_VACATE_JOB: Received vacate order for step %s.\n", id.data());
    if (step != nullptr) {
        starters().vacate_order(step, sig);
        return;
    }
    dprintfx(D_ALWAYS, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n", id.data());
    status = HIC_STEP_NOT_FOUND;
    if (stepIdNamesFile(id)) {
        const string file = terminatedStatusFile(id);
        StatusFile f(file.data());
        int64_t in_file = 0;
        if (f.fileExists() != 1) {
            dprintfx(D_ALWAYS,
                     "H_VACATE_JOB: Status file (%s) does not exist. Bypassing attempt to reconstruct step %s.\n",
                     file.data(), id.data());
        } else {
            dprintfx(D_ALWAYS,
                     "H_VACATE_JOB: Status file (%s) exists. Attempting to reconstruct step %s dispatched at %s.\n",
                     file.data(), id.data(), dispatchText(dispatchTime()).data());
            if (f.restore(StatusFile::DISPATCH_TIME, in_file) != StatusFile::STATUS_FILE_OK) {
                dprintfx(D_ALWAYS,
                         "H_VACATE_JOB: Status file (%s) could not be read. Bypassing attempt to reconstruct step "
                         "%s.\n",
                         file.data(), id.data());
                // A file without a readable dispatch time cannot be matched to a command, so it
                // goes, along with the usage file. On a mismatch below, the files stay: they
                // belong to another dispatch of the same step.
                Startd::theStartd->execute_dir.delete_status_files(id);
            } else if (!sameDispatch(static_cast<time_t>(in_file), dispatchTime())) {
                dprintfx(D_ALWAYS,
                         "H_VACATE_JOB: Status file (%s) exists, but dispatch times do not match. cmd = %s file = %s. "
                         "Bypassing attempt to reconstruct step %s.\n",
                         file.data(), dispatchText(dispatchTime()).data(),
                         dispatchText(static_cast<time_t>(in_file)).data(), id.data());
            } else if (!Startd::theStartd->reconstruct_terminated_step(file.data(), 1, nullptr)) {
                dprintfx(D_ALWAYS, "H_VACATE_JOB: Failed to reconstruct step %s from file %s.\n", id.data(),
                         file.data());
            } else {
                status = 3;
            }
        }
    }
    if (status == HIC_STEP_NOT_FOUND)
        dprintfx(D_ALWAYS, "H_VACATE_JOB: Status file not found for step %s.\n", id.data());
}

// A known step gets a complete transaction queued; an ended one with a status file is rebuilt from
// it; otherwise status says not found.
void StartdJobCmd::completeJob(int& status) {
    const string& id = stepId();
    string file;
    if (step == nullptr) {
        if (stepIdNamesFile(id)) file = terminatedStatusFile(id);
        if (!file.empty() && StatusFile(file.data()).fileExists() == 1) {
            status = HIC_STEP_TERMINATED;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Step %s has already terminated.\n", id.data());
        } else {
            status = HIC_STEP_NOT_FOUND;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n", id.data());
        }
    }
    // step is used without a null check, so neither code set above for a missing step may contain
    // the HIC_OK bit. Likewise the starting 3 must not contain the HIC_STEP_TERMINATED bit, since
    // file is empty for a known step.
    if (status & HIC_OK) step->enQueue(new CompleteJobOutboundTransaction(step), StartdMachine::local());
    if (status & HIC_STEP_TERMINATED) {
        if (!Startd::theStartd->reconstruct_terminated_step(file.data(), 1, nullptr)) {
            status = HIC_STEP_NOT_FOUND;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n", id.data());
        }
    }
}

// Starts from not found and improves on it only when the dispatch times agree: a known step then
// processes its status, and an ended one is rebuilt from its terminated file.
void StartdJobCmd::verifyJob(int& status) {
    static const char* who = "void StartdJobCmd::verifyJob(int&)";
    const string& id = stepId();
    status = HIC_STEP_NOT_FOUND;
    bool terminate = false;
    if (step != nullptr) {
        if (sameDispatch(step->dispatched(), dispatchTime())) {
            status = 3;
            step->statusLock(who);
            step->processStatus();
            step->statusUnLock(who);
        } else {
            terminate = true;
        }
    } else if (stepIdNamesFile(id)) {
        const string file = terminatedStatusFile(id);
        time_t t = 0;
        if (fileDispatchTime(file, t) && sameDispatch(t, dispatchTime())) {
            status = HIC_STEP_TERMINATED | 1;
            if (!Startd::theStartd->reconstruct_terminated_step(file.data(), 1, nullptr)) status = HIC_STEP_NOT_FOUND;
        }
    }
    if (status == HIC_STEP_NOT_FOUND) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", id.data(),
                 dispatchText(dispatchTime()).data());
        // The id is held here by another dispatch than the one asked about, so that run is
        // terminated. When no step was found, the log line is all that happens.
        if (terminate) {
            string copy = id;
            starters().terminate_job(0, copy, nullptr);
        }
    }
}

// Acts only on the run that the command names: if the step was dispatched at 500, a command for
// 400 removes nothing. status is not passed in, so it stays 3 even then.
void StartdJobCmd::removeStep() {
    static const char* who = "void StartdJobCmd::removeStep()";
    const string& id = stepId();
    dprintfx(D_HIC, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n", id.data());
    if (step == nullptr || !sameDispatch(step->dispatched(), dispatchTime())) {
        dprintfx(D_ALWAYS, "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n", id.data(),
                 dispatchText(dispatchTime()).data());
        return;
    }
    step->HStatusLock(who);
    step->cleanHierarchicalStatus();
    step->HStatusUnLock(who);
    step->removeUnknownStep();
}

// Without a step, the files in the terminated directory are removed. A step with the command's
// dispatch time is itself removed; one of another dispatch is left alone and status stays 3.
void StartdJobCmd::rmStartdFiles(int& status) {
    static const char* who = "void StartdJobCmd::rmStartdFiles(int&)";
    const string& id = stepId();
    dprintfx(D_HIC, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n", id.data());
    if (step == nullptr) {
        // An id that would name another file: nothing is removed.
        if (stepIdNamesFile(id))
            Startd::theStartd->execute_dir.delete_status_files(id);
        else
            status = HIC_STEP_NOT_FOUND;
        return;
    }
    if (!sameDispatch(step->dispatched(), dispatchTime())) return;
    dprintfx(D_ALWAYS, "H_RMFILES: Remove Status file transaction  is received but step object is found %s.\n",
             id.data());
    StarterTable& table = starters();
    // The table's lock comes before the HStatus lock, and both are free before removeUnknownStep.
    // Code that needs both must keep this order, or two threads could block each other.
    WRITE_LOCK(table.getHicLock(), "Lock for HIC");
    step->HStatusLock(who);
    step->cleanHierarchicalStatus();
    step->HStatusUnLock(who);
    RELEASE_LOCK(table.getHicLock(), "Lock for HIC");
    dprintfx(D_ALWAYS,
             "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job step will be "
             "removed from this node.\n",
             id.data(), dispatchText(dispatchTime()).data());
    step->removeUnknownStep();
}

// The environment flags choose what the opened barrier sets off. ENV_NTBL_BARRIER wins when
// several are set; with none of the three nothing happens.
void StartdJobCmd::barrier() {
    static const char* who = "void StartdJobCmd::barrier()";
    if (step == nullptr) return;
    const string& id = stepId();
    const unsigned bits = Startd::theStartd->startd_environment_flags;
    if (bits & Startd::ENV_NTBL_BARRIER) {
        dprintfx(D_BARRIER, "BARRIER: Schedd opened the barrier, step %s network tables are now being processed.\n",
                 id.data());
        step->processLocalNetworkTables();
        return;
    }
    if ((bits & (Startd::ENV_READY_BARRIER | Startd::ENV_COMPLETE_BARRIER)) == 0) return;
    const int children = step->children();
    dprintfx(D_ALWAYS, "%s: Step %s, has %d children.\n", who, id.data(), children);
    if (children > 0) {
        dprintfx(D_ALWAYS,
                 "BARRIER: Schedd opened the barrier. No action taken for this parent node (%d children) for step "
                 "%s.\n",
                 children, id.data());
        return;
    }
    dprintfx(D_ALWAYS, "BARRIER: Schedd opened the barrier. Sending %s status for leaf node for step %s.\n",
             (bits & Startd::ENV_READY_BARRIER) ? "READY" : "COMPLETED", id.data());
    // The status lock is taken before the HStatus lock; another order elsewhere could leave two
    // threads waiting for each other.
    step->statusLock(who);
    step->HStatusLock(who);
    step->sendHierarchicalStatus(0);
    step->HStatusUnLock(who);
    step->statusUnLock(who);
}

// Holds the step's lock in short stretches, for the test and again for the change; it is free
// during cycleIgnores, the accounting record and vacate_order.
void StartdJobCmd::preemptOrResume() {
    static const char* who = "void StartdJobCmd::preemptOrResume()";
    const string& id = stepId();
    const bool preempting = command() == 95;
    if (step == nullptr) {
        dprintfx(D_ALWAYS,
                 preempting ? "H_PREEMPT_JOB: Unable to locate job data for step %s.\n"
                            : "H_RESUME_JOB: Unable to locate job data for step %s.\n",
                 id.data());
        return;
    }
    step->lock(who, __LINE__);
    // A preempted step's status is not preemptable: a resume only skips a
    // step that ended or is ending.
    const bool go = preempting ? step->isPreemptable() != 0 : !ending(*step);
    step->unlock(who, __LINE__);
    if (!go) {
        dprintfx(D_ALWAYS,
                 preempting ? "Step %s is either terminated or in the process of termination. Skipping preemption.\n"
                            : "Step %s is either terminated or in the process of termination. Skipping "
                              "unpreemption.\n",
                 id.data());
        return;
    }
    // Called for its effect: the rules of 95 and 96 never ignore, so it closes the open cycle and
    // sets the expected state. It follows the test above so that a skipped command leaves the
    // cycle as it was.
    cycleIgnores();
    if (preempting) {
        step->lock(who, __LINE__);
        preemptStep();
        step->unlock(who, __LINE__);
        return;
    }
    step->lock(who, __LINE__);
    // A true result asks for a vacate, which waits until the lock is free and the end of the
    // preemption is recorded.
    const bool vacate = step->unpreempt();
    step->unlock(who, __LINE__);
    starters().recordAcctingEvent(step, "preempt_end");
    if (vacate) starters().vacate_order(step, nullptr);
}

// The caller holds the step's lock. The work runs in Startd::preemptStep on a thread of its own,
// so deliver does not wait for it.
void StartdJobCmd::preemptStep() {
    static const char* who = "void StartdJobCmd::preemptStep()";
    dprintfx(D_PREEMPT, "H_PREEMPT_JOB: Received preempt order for step %s.\n", stepId().data());
    step->isAdapterPreemptable(adapterPreemptable() != 0 ? 1 : 0);
    // Keeps the step for the thread, as deliver drops its own reference at the end. It is taken
    // before the start, since the thread may run at once, and given back below if no thread
    // starts.
    StartdStep::getRef(step, who, __LINE__);
    const int rc = Thread::start(Thread::default_attrs, &Startd::preemptStep, step, Thread::UNCONTROLLED_THREAD,
                                 "Startd::preemptStep");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new preemptStep thread. rc = %d\n", rc);
        StartdStep::relRef(step, who, __LINE__);
        Startd::theStartd->exit(1);
    }
}

// 215 sets the checkpoint marks and 216 clears them. Both accounting events are recorded without
// the step's lock, after the marks are set and before they are cleared.
void StartdJobCmd::checkpoint() {
    static const char* who = "void StartdJobCmd::checkpoint()";
    const string& id = stepId();
    if (command() == 215) {
        if (step == nullptr) {
            dprintfx(D_ALWAYS, "H_CKPT_START: Unable to locate job data for step %s.\n", id.data());
            return;
        }
        step->lock(who, __LINE__);
        // The schedd's order to the first machine may come after this: the
        // mark set here does not make that order a second one.
        if (step->checkpointing() == 0) step->ckptAnnounced(true);
        // Must follow the test above, which needs the earlier value: a repeated 215 finds 1 and
        // leaves ckptAnnounced as it is.
        step->checkpointing(1);
        step->currentCkptDir(ckptDir());
        dprintfx(D_CKPT, "H_CKPT_START: Step %s is checkpointing into %s.\n", id.data(), ckptDir().data());
        step->unlock(who, __LINE__);
        starters().recordAcctingEvent(step, "checkpoint_start");
        return;
    }
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "H_ACCOUNTING_CKPT_END: Unable to locate job data for step %s.\n", id.data());
        return;
    }
    starters().recordAcctingEvent(step, "checkpoint_end");
    step->lock(who, __LINE__);
    // Must come before checkpointing(0), as it asks whether a checkpoint was running. A repeated
    // 216 finds 0 and makes no new file.
    if (step->checkpointing() == 1 && step->needsAffinity()) step->createCpuAssignmentFile();
    step->ckptStartTime(0);
    step->checkpointing(0);
    step->ckptAnnounced(false);
    step->stopCkptTimers();
    step->startCkptInterval();
    if (step->isPrimaryNode()) step->monitorWallClock();
    step->unlock(who, __LINE__);
}

void StartdJobCmd::signalJob(int& status, int* sig) {
    if (step == nullptr) {
        status = HIC_STEP_NOT_FOUND;
        dprintfx(D_ALWAYS, "H_SIGNAL_JOB: Step %s is not on this node. The signal is not sent.\n", stepId().data());
        return;
    }
    // A removed or ended step takes no signal, and status stays 3. The row for 219 has no
    // expectation, so the cycle is untouched either way.
    if (cycleIgnores()) return;
    // The starter takes the command's identity as the step's text.
    const std::string text = std::to_string(static_cast<long long>(id()));
    step->enQueue(new SignalJobOutboundTransaction(sig, string(text.c_str()), 219, 2), StartdMachine::local());
}

// Sorts this node by the command's two lists; one found in both counts as an arrival. Arrival
// nodes and nodes in neither list process their network tables, a node that only departs does not.
// All of them end with the step in the running state.
void StartdJobCmd::migrateReady() {
    static const char* who = "void StartdJobCmd::migrateReady()";
    if (step == nullptr) return;
    const string& id = stepId();
    const string local = HostResolver::localName();
    const bool departure = inList(departureNodes(), local);
    const bool arrival = inList(arrivalNodes(), local);
    step->lock(who, __LINE__);
    step->update_hierarchical_information(&departureNodes(), &arrivalNodes());
    // migrateStarting sets this flag on nodes that do not depart. It is cleared after the unload,
    // so a repeated command does not unload the tables again.
    if (!arrival && step->clearSwitchDataForMigration()) {
        step->unloadSwitchTables();
        step->clearNetworkTableList(1);
        step->clearSwitchDataForMigration(false);
    }
    step->unlock(who, __LINE__);
    if (!departure && !arrival) {
        dprintfx(D_MIGRATE, "%s: H_MIGRATE_READY for non-migrate node for step %s\n", who, id.data());
        // Called without the step's lock, as in barrier and in the arrival branch below.
        step->processLocalNetworkTables();
    } else if (arrival) {
        dprintfx(D_MIGRATE, "%s: H_MIGRATE_READY for arrival node for step %s\n", who, id.data());
        step->lock(who, __LINE__);
        starters().displayNetworkTables();
        step->unlock(who, __LINE__);
        step->processLocalNetworkTables();
        step->lock(who, __LINE__);
        starters().displayNetworkTables();
        step->unlock(who, __LINE__);
    }
    step->statusLock(who);
    if (arrival) step->migrateReadyCame(true);
    // Status is processed only on a change of state, so a step already running is not processed
    // again. The step's own state is set even when it has no status object.
    if (step->state() != Step::STATE_RUNNING) {
        step->state(Step::STATE_RUNNING);
        if (Status* s = step->status()) s->state(Status::STATE_RUNNING);
        step->processStatus();
    }
    step->statusUnLock(who);
}

// Prepares what migrateReady acts on: a departing node gets its mark, other nodes, arrivals
// included, get the flag to clear switch data.
void StartdJobCmd::migrateStarting() {
    static const char* who = "void StartdJobCmd::migrateStarting()";
    if (step == nullptr) return;
    starters().recordAcctingEvent(step, "migration_start");
    const bool departure = inList(departureNodes(), HostResolver::localName());
    step->lock(who, __LINE__);
    if (departure) {
        step->departureNode(true);
        dprintfx(D_MIGRATE, "%s: set departure node flag for step %s\n", who, stepId().data());
    } else {
        step->clearSwitchDataForMigration(true);
    }
    step->unlock(who, __LINE__);
}

// Clears the marks whatever part this node had in the migration, under one hold of the lock, so
// that others who take it do not see some cleared and some not.
void StartdJobCmd::migrateComplete() {
    static const char* who = "void StartdJobCmd::migrateComplete()";
    if (step == nullptr) return;
    starters().recordAcctingEvent(step, "migration_end");
    step->lock(who, __LINE__);
    step->migrating(0);
    step->departureNode(false);
    step->arrivalNode(false);
    step->migrateReadyCame(false);
    step->unlock(who, __LINE__);
}

// Needs a step in the tables: there is no fallback on a terminated status file here, and a missing
// step is reported as not found.
void StartdJobCmd::updateWLM(int& status) {
    dprintfx(D_HIC, "Received UpdateWLMCmd command\n");
    if (step == nullptr) {
        status = HIC_STEP_NOT_FOUND;
        dprintfx(D_ALWAYS, "H_UPDATE_WLM: Step %s is not on this node. Its WLM class is not changed.\n",
                 stepId().data());
        return;
    }
    step->changeWLMClass(resourceType(), static_cast<unsigned long>(resourceValue()));
}
