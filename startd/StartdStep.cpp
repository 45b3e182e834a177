/*
 * Carries a job step on this node from acceptance to removal. initialize sets up its files and
 * picks the node's own Status, accept_start_job_request claims the status file, and start_job
 * finds a starter and begins the network table work. Reports then pass through receive_status and
 * processStatus, which choose between the schedd, the tree of startds and the migration messages.
 * The step lives as long as its job, so getRef and relRef count on the job. The status file
 * mirrors the state, and reconstruct rebuilds a step from it.
 */
#include "startd/StartdStep.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/MachineQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvSocket.h"
#include "job/Credential.h"
#include "job/DispatchUsage.h"
#include "job/StatusFile.h"
#include "job/UsageFile.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "sdo/TypeRegistry.h"
#include "startd/BarrierOutboundTransaction.h"
#include "startd/JobStepOutboundTransaction.h"
#include "startd/PingOutboundTransaction.h"
#include "startd/RejectJobOutboundTransaction.h"
#include "startd/SendJobOutboundTransaction.h"
#include "startd/SendStatusOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/NetworkTableOutboundTransaction.h"
#include "startd/StartdMachine.h"
#include "startd/StarterProcess.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// Status states 1-5 and 18-20 are the ones a step still runs in.
constexpr unsigned NON_TERMINAL_STATES = 0x1C003E;

}  // namespace

// Held in a pointer so that the time source can be replaced; change_state and start_job take their
// time from it.
time_t (*StartdStep::clock)() = [] { return ::time(nullptr); };

StartdStep::StartdStep(int flags) : Flags(flags) {
    dprintfx(D_FULLDEBUG, "inside StartdStep constructor for %p \n", static_cast<void*>(this));
    // Watches nothing yet: initialize or reconstruct gives it the step id. It is ended with
    // destroy(), not with delete.
    pending_tx_timer = new PendingTxTimer;
}

StartdStep::~StartdStep() {
    dprintfx(D_FULLDEBUG, "inside destructor for StartdStep %p \n", static_cast<void*>(this));
    // The file objects go; the files themselves always stay on disk.
    // The status may already be gone (a subclass's own); it never reads its
    // file again while the step is destroyed.
    delete _status_file;
    _status_file = nullptr;
    // The file object has to go while the step's reference still holds the DispatchUsage; after
    // rel_ref below, the pointer could not be followed any more.
    if (_dispatch_usage != nullptr) delete _dispatch_usage->usageFile();
    if (_dispatch_usage != nullptr) {
        // Worked out before the release, because the object may be gone afterwards.
        int n = _dispatch_usage->display_ref() - 1;
        dprintfx(D_REFCOUNT | D_LOCK, "%s: DispatchUsage(%p) reference count decremented to %d\n",
                 __PRETTY_FUNCTION__, static_cast<void*>(_dispatch_usage), n);
        _dispatch_usage->rel_ref(__PRETTY_FUNCTION__);
        _dispatch_usage = nullptr;
    }
    delete _usage_snapshot;
    _usage_snapshot = nullptr;
    if (starter_unix_stream_queue != nullptr) {
        starter_unix_stream_queue->rel_ref(__PRETTY_FUNCTION__);
        starter_unix_stream_queue = nullptr;
    }
    if (retired_starter_queue_ != nullptr) {
        retired_starter_queue_->rel_ref(__PRETTY_FUNCTION__);
        retired_starter_queue_ = nullptr;
    }
    // A wall-clock thread still waiting on one of the step's events ends.
    endWallClocks();
    for (Event* e : wallClockEvents())
        if (!e->is_posted()) e->do_post(1);
    if (pending_tx_timer != nullptr) {
        pending_tx_timer->destroy();
        pending_tx_timer = nullptr;
    }
    all_children.clear();
    reported_children_names.clear();
    terminated_children_names.clear();
    failed_children_names.clear();
    acct_children_names.clear();
    hierarchy_neighbors.clear();
    send_sequences.clear();
    // The vector holds plain pointers, so clearing it alone would leave the locks allocated.
    for (int i = 0; i < neighbor_locks.size(); ++i) delete neighbor_locks[i];
    neighbor_locks.clear();
    for (QvSwitchTableList* l : _child_save_tables) delete l;
    _child_save_tables.clear();
    // Takes back the requests that reUseConnections left with the machines, which would otherwise
    // outlive the step.
    stopReUsingStreams();
    clearNTBLQueueLists();
    clearTargetStartds();
}

Context* StartdStep::createStartdStep() { return new StartdStep(0); }

// Steps that the registry makes for QV_StepType are StartdStep objects with flags 0 from here on.
// Code that casts a job's step down to StartdStep relies on this.
void StartdStep::install() { TypeRegistry::install(QV_StepType, &StartdStep::createStartdStep); }

// Counts on the job, because the job holds the step: while one reference is left, both stay. -1
// means that nothing was taken, and then no relRef may follow; stopReusingStreamsOnThread and
// cleanupOnThread stop at that answer.
int StartdStep::getRef(StartdStep* s, const char* caller, int line) {
    if (s == nullptr || s->job() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 caller, line);
        return -1;
    }
    int n = s->job()->get_ref(caller);
    dprintfx(D_REFCOUNT, "%s: Step %s reference count incremented to %d\n", caller, s->id().data(), n);
    return n;
}

// The caller must not touch the step after this call unless it holds another reference. The
// returned count is display_ref() - 1 from before the release, so with other threads at work it
// serves tracing and is no proof that the job is gone.
int StartdStep::relRef(StartdStep* s, const char* caller, int line) {
    if (s == nullptr || s->job() == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n", caller,
                 line);
        return -1;
    }
    // Traced first: the release may delete the job and the step with it.
    Job* j = s->job();
    int n = j->display_ref() - 1;
    dprintfx(D_REFCOUNT, "%s: Step %s reference count decremented to %d\n", caller, s->id().data(), n);
    j->rel_ref(caller);
    return n;
}

int StartdStep::verify_content() {
    if (getOldestQVVersion() >= 220) Step::verify_content();
    return 1;
}

// Without a status, or with a state outside 0 to 20, the step counts as terminated; the range test
// also keeps the shift within the width of the mask. For state 4, 0x1C003E >> 4 is 0x1C003, whose
// lowest bit is 1, so the answer is 0. For state 6 the shift gives 0x7000, lowest bit 0, so the
// answer is 1. State 0 is not in the mask either and counts as terminated.
int StartdStep::isTerminated() {
    if (_status == nullptr) return 1;
    int s = static_cast<int>(_status->state());
    if (s < 0 || s > 20) return 1;
    return (NON_TERMINAL_STATES >> s) & 1u ? 0 : 1;
}

// Every startd of a node gets the node's tasks, so an instance that names
// its machine must name this one; an instance without a machine (an older
// record) counts wherever the task is.
static bool runsHere(TaskInstance* ti, const string& local) {
    return ti->machineName().length() == 0 || Machine::nameCompare(ti->machineName().data(), local.data()) == 0;
}

int StartdStep::isPrimaryNode() {
    // 0 and 1 are kept answers, worked out earlier or read back from the status file by
    // restoreFromFile. Other values mean not known yet and start the search. Once kept, the answer
    // does not follow later changes to the step's tasks.
    if (is_primary_node == 0 || is_primary_node == 1) return is_primary_node;
    const bool interactive = job() != nullptr && job()->stepType() == Job::INTERACTIVE;
    const string local = HostResolver::localName();
    UiLink<Node>* link = nullptr;
    for (Node* n = getFirstNode(link); n != nullptr; n = getNextNode(link)) {
        for (Task* t : n->tasks()) {
            bool match = false;
            // For an interactive job the node with task instance 0 is the primary one; for other
            // jobs it is the node that runs the master task.
            if (interactive) {
                for (TaskInstance* ti : t->instances())
                    if (ti->id() == 0 && runsHere(ti, local)) match = true;
            } else if (t->taskType() == Task::MASTER) {
                // A master task that has no instances yet counts as running here.
                match = t->instances().empty();
                for (TaskInstance* ti : t->instances())
                    if (runsHere(ti, local)) match = true;
            }
            if (match) return is_primary_node = 1;
        }
    }
    return is_primary_node = 0;
}

void StartdStep::change_state(int new_state) {
    // Read once, so that the step's StateTimer and the time stamp of the starter slots show the
    // same second.
    const time_t now = clock();
    State = new_state;
    StateTimer = static_cast<int>(now);
    if (Startd::theStartd != nullptr) Startd::theStartd->Starters.slots().timeStamp(static_cast<int>(now));
}

// Two views must agree: the Status has to allow preemption, and the startd's own State must not be
// one of the ending ones. The State can be further along than the last report, for example while
// the step is terminating.
int StartdStep::isPreemptable() {
    if (_status == nullptr || !_status->isPreemptable()) return 0;
    switch (State) {
    case STARTD_JOB_VACATED:
    case STARTD_JOB_TERMINATING:
    case STARTD_JOB_COMPLETED:
    case STARTD_JOB_KILLED: return 0;
    default: return 1;
    }
}

int StartdStep::findAcctChild(const string& ac) {
    for (int i = 0; i < acct_children_names.size(); ++i)
        if (acct_children_names[i] == ac) return 1;
    return 0;
}

// Answers 1 for a child that is not among the reported names yet and 0 for a repeat. It does not
// add the name; that is left to the caller.
int StartdStep::newStatusUpdate(const string& child) {
    for (int i = 0; i < reported_children_names.size(); ++i)
        if (reported_children_names[i] == child) return 0;
    return 1;
}

// Scales a memory requirement the way the configured memory is scaled. Below 65536 the requirement
// comes back unchanged. With 65536 configured, q is 64 and the divisor 1024, so a requirement of
// 5000 gives 4. With 100000000 configured, q is 97656, too large, so one more division makes n 2
// and the divisor 2048, and a requirement of 4096 gives 2. A result of 0 is raised to 1, so a
// small requirement does not vanish.
unsigned long StartdStep::AdjustMemoryResult(long ConfigureMemory, unsigned long requiredMemory) {
    if (ConfigureMemory < 65536) return requiredMemory;
    unsigned long divisor = 1024;
    long q = ConfigureMemory / 1024;
    if (q > 65535) {
        int n = 1;
        while (q > 65535) {
            ++n;
            q /= 1024;
        }
        // n times 1024, as the memory figures have always been scaled.
        divisor = static_cast<unsigned long>(n) * 1024;
    }
    unsigned long r = requiredMemory / divisor;
    return r == 0 ? 1 : r;
}

int StartdStep::isDataStaging() {
    const unsigned bits = static_cast<unsigned>(getStepVars().flags());
    return (bits & (STEPVARS_DSTG_IN | STEPVARS_DSTG_OUT)) != 0 ? 1 : 0;
}

void StartdStep::dispatchUsage(DispatchUsage* d) {
    // The new reference is taken before the old one is dropped. If the same object is set again,
    // the other order could free it in between.
    if (d != nullptr) d->get_ref(__PRETTY_FUNCTION__);
    DispatchUsage* old = _dispatch_usage;
    _dispatch_usage = d;
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

// Makes the event at its first use, under the lock, so that two threads asking at the same time
// get the same one. The returned reference is good as long as the step lives, since the step keeps
// the event.
Event& StartdStep::wallClockEvent(bool hard) {
    std::lock_guard<std::mutex> g(wall_clock_events_lock_);
    std::shared_ptr<Event>& e = hard ? hard_wall_clock_event_ : soft_wall_clock_event_;
    if (!e) e = std::make_shared<Event>();
    return *e;
}

// Lists just the events that somebody has asked for and makes none. The destructor walks this list
// to wake the waiters that are left.
std::vector<Event*> StartdStep::wallClockEvents() {
    std::lock_guard<std::mutex> g(wall_clock_events_lock_);
    std::vector<Event*> v;
    for (Event* e : {hard_wall_clock_event_.get(), soft_wall_clock_event_.get()})
        if (e != nullptr) v.push_back(e);
    return v;
}

// The path is built from the starter's pid at the first call and then kept, so the pid must be
// known by then. With the directory /comm and pid 1234 it is /comm/.1234_startd_sun.
// replaceStarterQueue empties it, and the next call picks up the new pid.
const string& StartdStep::starterUnixPath() {
    if (starter_unix_path.empty()) {
        string dir;
        if (Startd::theStartd != nullptr) dir = Startd::theStartd->commDirectory();
        char tail[32];
        snprintf(tail, sizeof tail, "/.%d_startd_sun", StarterPid.load());
        starter_unix_path = dir;
        starter_unix_path += tail;
    }
    return starter_unix_path;
}

// Hands out the queue without a reference for the caller. Where a recovery may replace the queue
// meanwhile, go through enQueue, which holds one.
MachineQueue* StartdStep::unixStreamQueue() { return starterQueue(false); }

// Returns the queue to the step's starter and makes it at the first use. With hold set, the caller
// gets a reference of its own and has to give it back with rel_ref.
MachineQueue* StartdStep::starterQueue(bool hold) {
    // A master port and a rejection may both reach the first use.
    WRITE_LOCK(queue_lock_, "starter queue lock");
    if (starter_unix_stream_queue == nullptr) {
        starter_unix_stream_queue = new MachineQueue(starterUnixPath().data(), SockStream);
        // The starter is the startd's own child on a socket in the startd's
        // communication directory; it holds no cluster secret.
        starter_unix_stream_queue->plainTransport(true);
    }
    MachineQueue* q = starter_unix_stream_queue;
    // Taken while the lock is still held; after the unlock a replacement could release the queue
    // before the caller has its reference.
    if (hold) q->get_ref(__PRETTY_FUNCTION__);
    RELEASE_LOCK(queue_lock_, "starter queue lock");
    return q;
}

int StartdStep::enQueue(OutboundTransAction* t, QvMachine* m) {
    // Held across the enqueue: a recovery may replace the queue meanwhile.
    MachineQueue* q = starterQueue(true);
    const int rc = q->enQueue(t, m);
    q->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

// Retires the current queue instead of releasing it, and releases the one retired before. With
// queues A, B and C in turn, the first call retires A, and the second retires B and releases A. So
// at most one retired queue is kept, until releaseRetiredStarterQueue or the destructor lets it
// go.
void StartdStep::replaceStarterQueue() {
    WRITE_LOCK(queue_lock_, "starter queue lock");
    MachineQueue* old = starter_unix_stream_queue;
    starter_unix_stream_queue = nullptr;
    // The next use computes the path from the new starter's pid.
    starter_unix_path = string();
    MachineQueue* earlier = retired_starter_queue_;
    retired_starter_queue_ = old;
    RELEASE_LOCK(queue_lock_, "starter queue lock");
    // Released outside the lock, so that whatever the end of a queue brings with it does not run
    // under queue_lock_.
    if (earlier != nullptr) earlier->rel_ref(__PRETTY_FUNCTION__);
}

void StartdStep::releaseRetiredStarterQueue() {
    WRITE_LOCK(queue_lock_, "starter queue lock");
    MachineQueue* old = retired_starter_queue_;
    retired_starter_queue_ = nullptr;
    RELEASE_LOCK(queue_lock_, "starter queue lock");
    // Its sender may wait for the step's lock: the caller holds none.
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

// Returns what kill() returns, or -1 without sending when no real starter is known. Pid 1, the
// init process, is turned away together with 0 and the negative values. step_dies sets the pid to
// -1, so a signal that comes after the end of the step goes nowhere.
int StartdStep::kill_starter(int sig) {
    // 0 is no starter and -1 a dead one: kill() would reach the process
    // group or every process instead.
    if (StarterPid <= 1) {
        dprintfx(D_ALWAYS, "kill_starter: Not sending signal %d to starter %d.\n", sig, StarterPid.load());
        return -1;
    }
    int rc = ::kill(StarterPid, sig);
    dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", sig, StarterPid.load());
    return rc;
}


// Later work fills these in; each says it was asked.
#define STEP_SEAM() dprintfx(D_FULLDEBUG, "%s: step %s\n", __PRETTY_FUNCTION__, id().data())


#undef STEP_SEAM

// Takes the semaphore with p() for writing or pr() for reading and traces it on both sides. The
// log names come from the step id, so the id should be set before locks are traced.
void StartdStep::traceLock(Semaphore& sem, const char* fn, bool write, const char* kind) {
    const char* how = write ? "write" : "read";
    char name[QV_LOCK_NAME_SIZE];
    // The first letter of kind picks the wording: u means the cumulative usage lock, other letters
    // one of the Status locks. A new Status lock therefore needs a kind that does not begin with
    // u, and traceUnlock tests it the same way.
    bool usage = kind[0] == 'u';
    if (usage) {
        dprintfx(D_LOCK, "%s: Attempting to lock cumulative usage of %s for %s, value = %d\n", fn, id().data(), how,
                 sem.getValue());
        snprintf(name, sizeof name, "cumulative usage lock for %s", id().data());
    } else {
        dprintfx(D_LOCK, "%s: Attempting to %s Status %s for %s, value = %d\n", fn, kind, id().data(), how,
                 sem.getValue());
        snprintf(name, sizeof name, "%s for Status %s", kind, id().data());
    }
    // Logged before the wait, so a thread that is stuck shows up as requesting. The LOCK_HOLD
    // entry follows once the semaphore is held.
    loglock(&sem, LOCK_REQUEST, write ? LOCKLOG_WRITE : LOCKLOG_READ, fn, 0, name);
    if (write)
        sem.p();
    else
        sem.pr();
    if (usage) {
        if (write)
            dprintfx(D_LOCK, "%s, : Got cumulative usage lock for write, value = %d\n", fn, sem.getValue());
        else
            dprintfx(D_LOCK, "%s: Got cumulative usage lock for read, value = %d\n", fn, sem.getValue());
    } else {
        dprintfx(D_LOCK, "%s, : Got Status %s %s, value = %d\n", fn, how, kind, sem.getValue());
    }
    loglock(&sem, LOCK_HOLD, write ? LOCKLOG_WRITE : LOCKLOG_READ, fn, 0, name);
}

void StartdStep::traceUnlock(Semaphore& sem, const char* fn, const char* kind) {
    char name[QV_LOCK_NAME_SIZE];
    if (kind[0] == 'u') {
        dprintfx(D_LOCK, "%s: Releasing cumulative usage lock of %s , value = %d\n", fn, id().data(), sem.getValue());
        snprintf(name, sizeof name, "cumulative usage lock for %s", id().data());
    } else {
        dprintfx(D_LOCK, "%s: Releasing %s on Status %s , value = %d\n", fn, kind, id().data(), sem.getValue());
        snprintf(name, sizeof name, "%s for Status %s", kind, id().data());
    }
    // Logged before v(). Afterwards the next thread could log its hold first, and the lock would
    // seem to have two holders.
    loglock(&sem, LOCK_RELEASE, LOCKLOG_RELEASE, fn, 0, name);
    sem.v();
}

void StartdStep::statusLock(const char* fn) {
    traceLock(_statusLock, fn, true, "statusLock");
    // Written only after the lock is held, so the id names the thread that has the write lock.
    // statusUnLock clears it again.
    status_lock_writer_ = std::this_thread::get_id();
}
void StartdStep::statusLockRead(const char* fn) { traceLock(_statusLock, fn, false, "statusLock"); }
void StartdStep::statusUnLock(const char* fn) {
    // Cleared while the lock is still held, or the next writer's id could be wiped out. For a
    // reader the test does not match, so its unlock leaves the field alone.
    if (statusLockedByThisThread()) status_lock_writer_ = std::thread::id();
    traceUnlock(_statusLock, fn, "statusLock");
}
void StartdStep::HStatusLock(const char* fn) { traceLock(_childrenStatusLock, fn, true, "childrenStatusLock"); }
void StartdStep::HStatusLockRead(const char* fn) { traceLock(_childrenStatusLock, fn, false, "childrenStatusLock"); }
void StartdStep::HStatusUnLock(const char* fn) { traceUnlock(_childrenStatusLock, fn, "childrenStatusLock"); }
void StartdStep::cumulativeUsageLock(const char* fn) { traceLock(_usageLock, fn, true, "usage"); }
void StartdStep::cumulativeUsageLockRead(const char* fn) { traceLock(_usageLock, fn, false, "usage"); }
void StartdStep::cumulativeUsageUnLock(const char* fn) { traceUnlock(_usageLock, fn, "usage"); }

// ---- status and usage files

string (*StartdStep::terminatedDir)() = [] {
    return Startd::theStartd != nullptr ? Startd::theStartd->execute_dir.terminated_dir : string();
};

// Takes ownership of f. The old file object is deleted unless it is the same one, and passing null
// just lets the old one go. The file on disk is not touched.
void StartdStep::statusFile(StatusFile* f) {
    if (_status_file != nullptr && _status_file != f) {
        // The Status borrows the same object, so its pointer is cleared before the delete and set
        // to the new file at the end.
        if (_status != nullptr && _status->statusFile() == _status_file) _status->statusFile(nullptr);
        delete _status_file;
    }
    _status_file = f;
    if (_status != nullptr) _status->statusFile(f);
}

int StartdStep::saveToFile() {
    if (_status_file == nullptr) return StatusFile::STATUS_FILE_FAILURE;
    StatusFile& f = *_status_file;
    const string host = job() != nullptr ? job()->scheddHost() : string();
    int rc = StatusFile::STATUS_FILE_OK;
    // The checked group: the first failure ends the save.
    auto checked = [&rc](int r) {
        // rc keeps the latest answer of the checked group. If the group goes through, that is the
        // answer for JOB_KEY, and it is what the method returns at the end.
        rc = r;
        return r != StatusFile::STATUS_FILE_FAILURE;
    };
    if (!(checked(f.save(StatusFile::CLASS_NAME, class_name)) && checked(f.save(StatusFile::SCHEDD_HOST, host)) &&
          checked(f.save(StatusFile::PARENT_NODE_NAME, _parent_node)) &&
          checked(f.save(StatusFile::STEP_CHILDREN, _children)) && checked(f.save(StatusFile::STEP_HLEVEL, _level)) &&
          checked(f.save(StatusFile::USERID, static_cast<int>(_uid))) &&
          checked(f.save(StatusFile::STEP_SOFT_CPU_LIMIT, static_cast<int64_t>(soft_cpu_step_limit))) &&
          checked(f.save(StatusFile::STEP_HARD_CPU_LIMIT, static_cast<int64_t>(hard_cpu_step_limit))) &&
          checked(f.save(StatusFile::TASKCOUNT, _taskcount)) && checked(f.save(StatusFile::JOB_KEY, jobKey()))))
        return StatusFile::STATUS_FILE_FAILURE;
    // The answers from here on do not reach rc, so a failure in this part does not make the save
    // fail.
    f.save(StatusFile::DISPATCH_TIME, static_cast<int64_t>(dispatched()));
    f.save(StatusFile::IS_PRIMARY_NODE, isPrimaryNode());
    f.save(StatusFile::HIERARCHICAL_STATUS, static_cast<int>(_hstate));
    f.save(StatusFile::STARTD_ENFORCE_WALL_CLOCK, startdEnforceWallClock());
    f.save(StatusFile::ADAPTER_PREEMPTABLE, isAdapterPreemptable());
    f.save(StatusFile::ACCTING_BITS, getAcctingBits());
    // The list of children is written only after the version record was stored. The names are
    // joined with one blank, so n1, n2 and n3 become one string of three words, and at most
    // MaxChildrenSaved names go in. restoreFromFile splits the string again at the blanks.
    if (f.save(StatusFile::OLDEST_QV_VERSION, getOldestQVVersion()) == StatusFile::STATUS_FILE_OK) {
        string list;
        for (int i = 0; i < all_children.size() && i < MaxChildrenSaved; ++i) {
            if (i > 0) list += " ";
            list += all_children[i];
        }
        f.save(StatusFile::CHILDREN_LIST, list);
    }
    return rc;
}

// Reads back what saveToFile and later saves wrote, in two groups. In the first, a result other
// than 0 ends the restore at once, and the fields read up to then keep their new values. In the
// second, a missing record is tolerated. After a failure the step is partly restored and should
// not be used as if it were whole.
int StartdStep::restoreFromFile() {
    if (_status_file == nullptr || _status == nullptr) return StatusFile::STATUS_FILE_FAILURE;
    StatusFile& f = *_status_file;
    // The Status reads its own records first; if that fails, nothing in the step has been changed
    // yet.
    int rc = _status->restoreStatus();
    if (rc != 0) return rc;
    string host;
    int uid = static_cast<int>(_uid);
    if ((rc = f.restore(StatusFile::CLASS_NAME, class_name)) != 0) return rc;
    if ((rc = f.restore(StatusFile::SCHEDD_HOST, host)) != 0) return rc;
    if (job() != nullptr) job()->scheddHost(host);
    if ((rc = f.restore(StatusFile::PARENT_NODE_NAME, _parent_node)) != 0) return rc;
    if ((rc = f.restore(StatusFile::USERID, uid)) != 0) return rc;
    _uid = static_cast<uid_t>(uid);
    {
        passwd pw{}, *found = nullptr;
        char buf[128];
        // A user id that cannot be looked up leaves the name empty, and the restore goes on.
        _uname = getpwuid_r(_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr ? string(pw.pw_name)
                                                                                        : string();
    }
    int64_t hard = hard_cpu_step_limit, soft = soft_cpu_step_limit, dispatch = 0;
    int key = -1, ckpt = 0, ckpt_start = 0;
    if ((rc = f.restore(StatusFile::STEP_HARD_CPU_LIMIT, hard)) != 0) return rc;
    hard_cpu_step_limit = hard;
    if ((rc = f.restore(StatusFile::STEP_SOFT_CPU_LIMIT, soft)) != 0) return rc;
    soft_cpu_step_limit = soft;
    // StarterPid is atomic, so the record is read into a plain int first and stored afterwards.
    int starter_pid = 0;
    if ((rc = f.restore(StatusFile::STARTER_PID, starter_pid)) != 0) return rc;
    StarterPid = starter_pid;
    if ((rc = f.restore(StatusFile::TASKCOUNT, _taskcount)) != 0) return rc;
    if ((rc = f.restore(StatusFile::JOB_KEY, key)) != 0) return rc;
    jobKey(key);
    if ((rc = f.restore(StatusFile::DISPATCH_TIME, dispatch)) != 0) return rc;
    dispatched(static_cast<time_t>(dispatch));
    if ((rc = f.restore(StatusFile::CHECKPOINTING, ckpt)) != 0) return rc;
    checkpointing(ckpt);
    if ((rc = f.restore(StatusFile::CKPT_START_TIME, ckpt_start)) != 0) return rc;
    ckptStartTime(ckpt_start);
    int ckpt_end = 0, ckpt_rc = 0;
    if ((rc = f.restore(StatusFile::CKPT_END_TIME, ckpt_end)) != 0) return rc;
    if ((rc = f.restore(StatusFile::CKPT_RETURN_CODE, ckpt_rc)) != 0) return rc;
    // End time and return code are handed over together, after both were read, so the step does
    // not end up with one of them new and the other old.
    ckptState(ckpt_end, ckpt_rc);
    // The optional group: a missing record leaves the member as it was.
    int v = 0;
    // v is shared by the calls below. set runs only after an OK, so the value left by an earlier
    // record cannot slip into the next member. The callers give up only at the answer 2 and go on
    // after other answers.
    auto optional = [&](StatusFile::status_data k, auto set) {
        int r = f.restore(k, v);
        if (r == StatusFile::STATUS_FILE_OK) set(v);
        return r;
    };
    if ((rc = optional(StatusFile::IS_PRIMARY_NODE, [this](int x) { is_primary_node = x; })) == 2) return rc;
    if ((rc = optional(StatusFile::STEP_CHILDREN, [this](int x) { _children = x; })) == 2) return rc;
    if ((rc = optional(StatusFile::STEP_HLEVEL, [this](int x) { _level = x; })) == 2) return rc;
    if ((rc = optional(StatusFile::HIERARCHICAL_STATUS,
                       [this](int x) { _hstate = static_cast<Status::state_code>(x); })) == 2)
        return rc;
    if ((rc = optional(StatusFile::STARTD_ENFORCE_WALL_CLOCK, [this](int x) { startdEnforceWallClock(x); })) == 2)
        return rc;
    if ((rc = optional(StatusFile::ADAPTER_PREEMPTABLE, [this](int x) { isAdapterPreemptable(x); })) == 2) return rc;
    if ((rc = optional(StatusFile::ACCTING_BITS, [this](int x) { setAcctingBits(x); })) == 2) return rc;
    // A rebuilt step holds only this machine, whose version a restarted
    // startd may not know yet: the saved one stands in until it does.
    if ((rc = optional(StatusFile::OLDEST_QV_VERSION, [this](int x) { oldestQVVersion(x); })) == 2) return rc;
    string list;
    rc = f.restore(StatusFile::CHILDREN_LIST, list);
    if (rc == StatusFile::STATUS_FILE_FAILURE) return rc;
    // Names are split at blanks; no more are taken than a save writes.
    const char* p = list.data();
    int taken = 0;
    while (*p != '\0' && taken < MaxChildrenSaved) {
        while (*p == ' ') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ' ') ++p;
        // Reached with trailing blanks: p then stands at the end of the string and no name is
        // left, so the loop ends without adding an empty one. A list with two blanks between n1
        // and n2 still gives exactly these two names.
        if (p == start) break;
        string name(start, static_cast<int>(p - start));
        dprintfx(D_DAEMON, "The child host restored is %s.\n", name.data());
        // The children's lists name these machines, and a list is read only
        // with machines this daemon knows: after a restart nothing else made them.
        QvMachine::get_machine(name.data());
        all_children.insert(name);
        ++taken;
    }
    return rc;
}

namespace {
// Shared by all steps rebuilt in this process and atomic, so that two rebuilds at the same time
// get different list numbers and names.
std::atomic<int> step_list_index{0};
}

// Rebuilds a step from its status file and returns 1, or 0 when the node's Status is not found or
// the restore fails. Also after a 0 the step keeps the file objects and the job it was given, so
// the caller has to dispose of it, as accept_start_job_request does with detachFiles and relRef.
int StartdStep::reconstruct(const char* file_name, const char* dir) {
    static const char* fn = "virtual int StartdStep::reconstruct(const char*, const char*)";
    // stepCleanupThread puts a starter's pid on the terminated list and cleans its log only for a
    // step with this mark.
    orphaned_starter = true;
    // Built from a file name, the object supplies the schedd host, the job number and the step
    // number that the ids below are made of.
    statusFile(new StatusFile(file_name));
    StatusFile& f = *_status_file;
    const string local = HostResolver::localName();
    // The node has to be entered among the step's machines before its Status is looked up below; a
    // step made from a file comes without machines.
    if (QvMachine* m = QvMachine::get_machine(local.data())) {
        UiLink<QvMachine>* cursor = nullptr;
        machineStatus().insert_last(*m, cursor);
    }
    // The job around the step: the one that holds it already, or a new one.
    Job* j = job();
    if (j == nullptr) {
        j = new Job;
        j->addStep(this);
    }
    const int index = ++step_list_index;
    j->stepList().number(index);
    j->stepList().name(string("StepList.") + index);
    auto* cred = new Credential;
    j->credential(*cred);
    j->number(f._job_number);
    j->scheddHost(f._schedd_host);
    // For host h1, job 12 and step 0, the job id is h1.12 and the step id below becomes h1.12.0.
    j->id(f._schedd_host + "." + f._job_number);
    number(f._step_number);
    // The usage file is named after the step: a step known only by its
    // file takes its id from the name.
    if (id().empty() && f._job_number >= 0)
        id(f._schedd_host + "." + f._job_number + "." + f._step_number);
    // Comes after the id is settled, because the timer is told the id it watches.
    pending_tx_timer->stepToBeMonitored(id());

    auto* usage = new DispatchUsage;
    dispatchUsage(usage);
    dprintfx(D_LOCK | D_REFCOUNT, "%s: DispatchUsage(%p) reference count incremented to %d\n", fn,
             static_cast<void*>(usage), usage->display_ref());
    // The usage file's name needs the step id as well, which is why the id is worked out further
    // up.
    auto* uf = new UsageFile(string(dir), id());
    usage->usageFile(uf);
    uf->fileRead();

    Status* st = nullptr;
    if (QvMachine* m = QvMachine::find_machine(local.data())) {
        st = machineStatus(*m);
        // Gives back the reference that came with find_machine; from here on only the Status is
        // used.
        m->rel_ref(nullptr);
    }
    if (st == nullptr) {
        _status = nullptr;
        UiLink<QvMachine>* link = nullptr;
        if (QvMachine* first = getFirstMachine(link))
            dprintfx(D_ALWAYS,
                     "%s:Reconstruct failed to retrieve machine status for file %s, dir %s, machine %s. Wrong machine "
                     "\"%s\" was found in job.\n",
                     fn, file_name, dir, local.data(), first->name().data());
        else
            dprintfx(D_ALWAYS,
                     "%s:Reconstruct failed to retrieve machine status for file %s, dir %s, machine %s. No machine "
                     "found in the job.\n",
                     fn, file_name, dir, local.data());
        return 0;
    }
    _status = st;
    // The Status needs its file before restoreFromFile, which begins with the restoreStatus of
    // that same Status.
    st->statusFile(_status_file);
    st->dispatchUsage(usage);
    if (restoreFromFile() != 0) return 0;
    // The user id and name come out of the status file, so the credential can be filled only after
    // the restore.
    cred->uid(_uid);
    cred->userName(_uname);
    return 1;
}

namespace {

// Renames without following a link at the source; the daemon's own ids.
void moveToDir(const string& from, const string& dir) {
    const char* slash = strrchr(from.data(), '/');
    // Keeps the last part of the path: /exec/f1 moved to /term becomes /term/f1, and a name
    // without a slash is used whole. rename replaces a file of that name in the target directory
    // and works only within one file system. A failure is logged and the file stays where it was.
    const string to = dir + "/" + (slash != nullptr ? slash + 1 : from.data());
    if (rename(from.data(), to.data()) != 0)
        dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", from.data(), to.data(), errno);
}

}  // namespace

// Moves the step's status and usage files to the directory for terminated steps and drops the file
// objects. A second call finds no objects and does nothing. The answer is 0 even if a move failed.
int StartdStep::move_files() {
    const string dir = terminatedDir();
    if (_status_file != nullptr) {
        if (_status_file->fileExists()) moveToDir(_status_file->fileName(), dir);
        // Comes after the move, because the file name is taken from the object that this call
        // deletes.
        statusFile(nullptr);
    }
    if (_dispatch_usage != nullptr && _dispatch_usage->usageFile() != nullptr) {
        UsageFile* uf = _dispatch_usage->usageFile();
        if (uf->fileExists()) moveToDir(uf->fileName(), dir);
        // The pointer is cleared before the object goes, so that the DispatchUsage, which others
        // may still hold, is not left with a dangling one.
        _dispatch_usage->usageFile(nullptr);
        delete uf;
    }
    return 0;
}

// Removes the files from disk together with their objects. accept_start_job_request calls this to
// undo a claim it has just made, whereas detachFiles leaves the disk alone.
void StartdStep::delete_files() {
    if (_status_file != nullptr) {
        if (_status_file->fileExists()) _status_file->remove();
        statusFile(nullptr);
    }
    if (_dispatch_usage != nullptr && _dispatch_usage->usageFile() != nullptr) {
        UsageFile* uf = _dispatch_usage->usageFile();
        if (uf->fileExists()) uf->remove();
        _dispatch_usage->usageFile(nullptr);
        delete uf;
    }
}

// Drops the file objects and leaves the files. A step rebuilt just for a comparison names the same
// files as the active step, which still needs them.
void StartdStep::detachFiles() {
    statusFile(nullptr);
    if (_dispatch_usage != nullptr && _dispatch_usage->usageFile() != nullptr) {
        UsageFile* uf = _dispatch_usage->usageFile();
        _dispatch_usage->usageFile(nullptr);
        delete uf;
    }
}

// ---- the end of the step on the node

string (*StartdStep::executeDir)() = [] {
    return Startd::theStartd != nullptr ? Startd::theStartd->executeDirectory() : string();
};
void (*StartdStep::exitProcess)(int) = [](int code) { exit(code); };

void StartdStep::step_dies() {
    static const char* fn = "void StartdStep::step_dies()";
    lock(fn, __LINE__);
    // The pid is kept aside for later use, and -1 marks the starter as dead: kill_starter then
    // sends nothing, and fromStarter refuses requests that still arrive.
    saved_StarterPid = StarterPid;
    StarterPid = -1;
    set_best_usage();
    last_acct_event();
    // A step that ends during a checkpoint would otherwise keep the mark set.
    if (checkpointing()) {
        if (needsAffinity()) createCpuAssignmentFile();
        checkpointing(0);
    }
    if (Startd* d = Startd::theStartd) {
        // The checkpoint time limits hang on the job and must not go off for a step that has
        // ended.
        d->Starters.dequeueSoftCkptLimit(job());
        d->Starters.dequeueHardCkptLimit(job());
    }
    stopCkptInterval();
    if (getStepVars().checkpoint != StepVars::CHECKPOINT_NO && mode() == PARALLEL) {
        in_addr a{};
        if (inet_aton(masterAddressVirtual().data(), &a) == 0)
            dprintfx(D_ALWAYS, "%s: Unable to convert master virtual address \"%s\" to an in_addr.\n", fn,
                     masterAddressVirtual().data());
        // The machine tables keep no virtual addresses yet: nothing to remove.
    }
    unlock(fn, __LINE__);
    // Called after the unlock, because processStatus can end in eliminateJobStepFromNode, which
    // takes the step's lock itself.
    processStatus();
}

void StartdStep::cleanup_dir(unsigned uid) {
    // Only the execute directory's step directories are known here; a
    // checkpointable step's directory comes with the checkpoint settings.
    if (getStepVars().checkpoint != StepVars::CHECKPOINT_NO) return;
    // Of a parallel step, the node of the master task removes it; below it
    // the directory is the starter's.
    if (mode() != SERIAL && mode() != WENDREL && masterTask() == nullptr) return;
    // The id becomes the last part of a path that is removed, so an id that cannot be a plain
    // directory name has to stop here.
    if (!StatusFile::validStepId(id())) {
        dprintfx(D_ALWAYS, "%s: step id \"%s\" cannot name a directory; nothing is removed.\n", __PRETTY_FUNCTION__,
                 id().data());
        return;
    }
    const string dir = executeDir();
    // An empty directory would make the path a slash and the id, at the root of the file system.
    if (dir.empty()) return;
    const string path = dir + "/" + id();
    if (Startd* d = Startd::theStartd) d->execute_dir.cleanup_dir(path.data(), uid);
}

// Runs on the thread started by cleanupOnThread and owns the reference taken there; the relRef at
// the end may free the step, so nothing may follow it. A step that is not terminated is left as it
// is.
void StartdStep::stepCleanupThread(void* arg) {
    static const char* fn = "static void StartdStep::stepCleanupThread(void*)";
    auto* s = static_cast<StartdStep*>(arg);
    s->lock(fn, __LINE__);
    if (s->isTerminated()) {
        s->cleanup_dir(0xFFFFFFFFu);
        Startd* d = Startd::theStartd;
        if (s->StarterPid >= 1 && s->orphaned_starter && d != nullptr) {
            d->add_pid_to_terminated_list(s->StarterPid);
            d->clean_starter_log(s->StarterPid);
        }
        // On the departure node of a migration the step's status files are deleted here too.
        if (s->_is_departure_node && d != nullptr) d->execute_dir.delete_status_files(s->id());
    }
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
}

// Removes a step that the schedd does not know. A terminated step goes at once: completely if it
// is still in the starter table, otherwise just its files. A running step is marked and a removal
// is started; processStatus clears it away when it ends.
void StartdStep::removeUnknownStep() {
    static const char* fn = "void StartdStep::removeUnknownStep()";
    Startd* d = Startd::theStartd;
    if (isTerminated()) {
        StartdStep* found = d != nullptr ? d->Starters.getEntry(id()) : nullptr;
        if (found != nullptr) {
            // The lookup only has to show that the id is in the table, so its reference goes
            // straight back. The caller must hold one of its own, since the step is still used
            // below.
            StartdStep::relRef(found, fn, __LINE__);
            dprintfx(D_DAEMON, "%s: Terminated job step %s is removed from this node.\n", fn, id().data());
            eliminateJobStepFromNode();
        } else {
            dprintfx(D_DAEMON,
                     "%s: Job step %s is already terminated. Files for this job step will be removed from the "
                     "Quarvel execute directory.\n",
                     fn, id().data());
            if (d != nullptr) {
                d->execute_dir.delete_status_files(id());
                if (isFlagSet(STEP_FLAG_HIC_RECONSTRUCT)) d->Starters.removeHicEntry(this);
            }
        }
        return;
    }
    // Set before the removal starts, so that a status the removal causes is already held back by
    // processStatus.
    _orphaned_by_schedd = true;
    if (d == nullptr) return;
    int rc = d->startRemoveJob(id());
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
        // Without the removal thread the step could not be cleared away, so the startd ends itself
        // with exit code 1. exitProcess is a pointer and can be replaced.
        exitProcess(1);
    }
}

// Takes the step out of the table first, so that it cannot be looked up while its directory,
// starter log and files are being removed. The caller needs its own reference, because the entry
// in the table is gone after removeEntry and the step is still used.
void StartdStep::eliminateJobStepFromNode() {
    static const char* fn = "void StartdStep::eliminateJobStepFromNode()";
    Startd* d = Startd::theStartd;
    if (d != nullptr) {
        d->Starters.removeEntry(this);
        // Does nothing if the count was given back before, so the paths that end a step need not
        // agree on who does it.
        releaseShutdownCount();
    }
    lock(fn, __LINE__);
    cleanup_dir(0xFFFFFFFFu);
    if (StarterPid > 0 && d != nullptr) d->clean_starter_log(StarterPid);
    unlock(fn, __LINE__);
    if (d != nullptr) d->execute_dir.delete_status_files(id());
}

// ---- the starter's sockets: the step fetched back, the ping, descriptors

namespace {

// What the step's transactions are queued with: the node itself.
QvMachine* localMachine() { return StartdMachine::local(); }

}  // namespace

int StartdStep::fetchJob() {
    dprintfx(D_FULLDEBUG, "%s: Fetching step %s from its starter (pid %d).\n", __PRETTY_FUNCTION__, id().data(), StarterPid.load());
    // Lives on this stack frame while the transaction holds its address, so the method must not
    // return before p() has come through. It starts at 0, so p() blocks until the transaction lets
    // it go.
    Semaphore done(0, 0);
    int rc = enQueue(new SendJobOutboundTransaction(this, &done), localMachine());
    // The transaction lets the semaphore go when it leaves the queue,
    // whether it ran, failed or was refused.
    done.p();
    return rc;
}

// Works with the same kind of semaphore as fetchJob, but drops the answer of enQueue: the caller
// learns that the ping is over, not how it went.
void StartdStep::queueDeferredStatus() {
    Semaphore done(0, 0);
    enQueue(new PingOutboundTransaction(this, &done), localMachine());
    done.p();
}

// Connects to the starter's second socket. For the directory /comm and pid 1234 that is
// /comm/.1234_pos_sun, while the queue uses the name ending in _startd_sun. The caller owns the
// returned QvSocket and must delete it; null means that there is no connection.
QvSocket* StartdStep::contact_starter() {
    string path;
    if (Startd::theStartd != nullptr) path = Startd::theStartd->commDirectory();
    char tail[32];
    snprintf(tail, sizeof tail, "/.%d_pos_sun", StarterPid.load());
    path += tail;
    // An interval of 30 gives 30000 milliseconds; 0 or a negative interval falls back to 60
    // seconds.
    const int timeout_ms = (NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60) * 1000;
    int fd = QvSocket::connectUnix(path.data(), timeout_ms);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id().data(), errno);
        return nullptr;
    }
    return new QvSocket(fd);
}

// Hands the connection behind the stream to the starter and returns 1 if it was passed. The stream
// loses its connection in either case, so the caller cannot go on using it after a 0.
int StartdStep::pass_open_socket(QvStream& stream, int cmd) {
    // The descriptor leaves the stream: closing the stream leaves it open.
    int fd = -1;
    if (FileDesc* conn = stream.connection()) {
        if (conn->fd() >= 0) {
            // Switches the socket back to blocking. The mode belongs to the open connection and
            // not to the descriptor number, so the starter would otherwise receive a non-blocking
            // socket.
            int off = 0;
            ioctl(conn->fd(), FIONBIO, &off);
        }
        fd = conn->detach_fd();
        stream.close();
    }
    if (fd < 0) return 0;
    int passed = 0;
    QvSocket* starter = contact_starter();
    if (starter == nullptr) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", id().data(), errno);
    } else if (::write(starter->fd(), &cmd, sizeof cmd) != static_cast<ssize_t>(sizeof cmd)) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n", id().data(),
                 errno);
    } else {
        // A descriptor sent over a stream socket needs at least one byte of ordinary data to
        // travel with. Two are sent, which is why only a result of 2 counts as success below.
        char data[2] = {0, 0};
        iovec iov{data, sizeof data};
        // CMSG_FIRSTHDR treats the buffer as a cmsghdr, and a plain char array might not be
        // aligned for that.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        memset(control, 0, sizeof control);
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_LEN(sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a starter that has closed its end into an EPIPE error instead of
            // a SIGPIPE that could end the startd. A call interrupted by a signal is repeated.
            n = ::sendmsg(starter->fd(), &msg, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n != 2)
            dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n", id().data(), errno);
        else
            passed = 1;
    }
    // The startd closes its own copy after a success too, because the starter received a
    // descriptor of its own; after a failure this ends the connection. Deleting a null starter
    // does nothing.
    delete starter;
    ::close(fd);
    return passed;
}

// ---- reusable streams

void StartdStep::reUseConnections(QvMachine* machine) {
    static const char* fn = "void StartdStep::reUseConnections(QvMachine*)";
    if (machine == nullptr) return;
    // The list is made at the first request. Each machine is entered once, so that
    // stopReUsingStreams takes back one request for each one made.
    if (reusable_streams_machlist == nullptr) reusable_streams_machlist = new std::vector<QvMachine*>;
    const int port = QvMachine::startd_stream_port.load();
    for (QvMachine* m : *reusable_streams_machlist)
        if (m == machine) {
            dprintfx(D_XDR, "%s: Step %s previously requested re-usable streams for port %d on machine %s.\n", fn,
                     id().data(), port, machine->name().data());
            return;
        }
    dprintfx(D_XDR, "%s: Step %s requests re-usable streams for port %d on machine %s.\n", fn, id().data(), port,
             machine->name().data());
    machine->requestReusableStreams(port);
    reusable_streams_machlist->push_back(machine);
}

// Withdraws the step's requests machine by machine and then deletes the list. A second call finds
// no list and returns, and a later reUseConnections starts a new one. Users of the list on other
// threads need the step's lock, as stopReusingStreamsThread takes it.
void StartdStep::stopReUsingStreams() {
    static const char* fn = "virtual void StartdStep::stopReUsingStreams()";
    if (reusable_streams_machlist == nullptr) return;
    const int port = QvMachine::startd_stream_port.load();
    std::vector<QvMachine*>& l = *reusable_streams_machlist;
    while (!l.empty()) {
        QvMachine* m = l.front();
        dprintfx(D_XDR, "%s: Step %s removes request for re-usable streams for port %d on machine %s.\n", fn,
                 id().data(), port, m->name().data());
        m->removeReusableStreamsRequest(port);
        l.erase(l.begin());
    }
    delete reusable_streams_machlist;
    reusable_streams_machlist = nullptr;
}

void StartdStep::reusableStreamsMachlist(std::vector<QvMachine*>* l) {
    // For the same list the method has to stop here, because stopReUsingStreams would delete the
    // list that is about to be stored. A different list becomes the step's own.
    if (l == reusable_streams_machlist) return;
    stopReUsingStreams();
    reusable_streams_machlist = l;
}

// ---- status processing

namespace {


// The local machine's record, with a reference the caller releases.
QvMachine* localMachineRef() {
    const string local = HostResolver::localName();
    return QvMachine::find_machine(local.data());
}

QvMachine* scheddMachine(StartdStep& s) {
    if (s.job() == nullptr) return nullptr;
    return QvMachine::get_machine(s.job()->scheddHost().data());
}

const char* scheddHostOf(StartdStep& s) { return s.job() != nullptr ? s.job()->scheddHost().data() : ""; }

}  // namespace


// Deals with a report that has already been put into the step's Status. A step that still runs is
// reported first, and its startd state is brought up to date after that. For a terminated step the
// usage is totalled, and step_dies does the rest, the report included.
void StartdStep::receive_status() {
    static const char* fn = "void StartdStep::receive_status()";
    if (_status == nullptr) return;
    const Status::state_code now = _status->state();
    const Status::state_code before = _status->previousState();
    Startd* d = Startd::theStartd;
    if (d != nullptr) {
        // The starter table hears only of the change into or out of PREEMPTED. Repeated reports of
        // the same state leave the table as it is.
        if (before != Status::STATE_PREEMPTED && now == Status::STATE_PREEMPTED)
            d->Starters.preemptEntry(this);
        else if (before == Status::STATE_PREEMPTED && now != Status::STATE_PREEMPTED)
            d->Starters.unpreemptEntry(this);
    }
    if (!isTerminated()) {
        lock(fn, __LINE__);
        if (EnergyOn() && now == Status::STATE_PREEMPTED) set_energy_data();
        unlock(fn, __LINE__);
        // Runs before handle_state_change, so processStatusAlways still sees the State from before
        // this report. The step's lock is not held during the call.
        processStatus();
        lock(fn, __LINE__);
        handle_state_change(now);
        unlock(fn, __LINE__);
        return;
    }
    lock(fn, __LINE__);
    // The times are scaled in place, and before they are added up, so the running totals are made
    // of scaled times. Scaling the same report twice would count the factor twice.
    Startd::cpuscaleRusage(&_status->jobUsage().usage());
    Startd::cpuscaleRusage(&_status->starterUsage().usage());
    cumulativeUsageLock(fn);
    step_usage_cumulative.accumUsage(_status->jobUsage());
    starter_usage_cumulative.accumUsage(_status->starterUsage());
    // Copies are taken under the usage lock, so the trace below shows job and starter totals of
    // one moment without holding the lock while it prints.
    const rusage64 job = step_usage_cumulative.usage();
    const rusage64 starter = starter_usage_cumulative.usage();
    cumulativeUsageUnLock(fn);
    dprintfx(D_HISTORY | D_ACCOUNTING,
             "%s: accumulated cpu usage for %s\n starter stime = %d.%06d, utime = %d.%06d\n job stime = %d.%06d, "
             "utime = %d.%06d\n",
             fn, id().data(), static_cast<int>(starter.ru_stime.tv_sec), static_cast<int>(starter.ru_stime.tv_usec),
             static_cast<int>(starter.ru_utime.tv_sec), static_cast<int>(starter.ru_utime.tv_usec),
             static_cast<int>(job.ru_stime.tv_sec), static_cast<int>(job.ru_stime.tv_usec),
             static_cast<int>(job.ru_utime.tv_sec), static_cast<int>(job.ru_utime.tv_usec));
    if (EnergyOn()) set_energy_data();
    unlock(fn, __LINE__);
    // Called after the unlock, because step_dies takes the step's lock itself.
    step_dies();
}

// Brings the startd's own State into line with a reported state and starts the work that hangs on
// it. receive_status calls it with the step's lock held and passes the state it read at the
// beginning.
void StartdStep::handle_state_change(Status::state_code state) {
    Startd* d = Startd::theStartd;
    switch (state) {
    case Status::STATE_READY:
        // A parallel step that is to be held is stopped as soon as it is ready. A serial step is
        // stopped later, at its first RUNNING report.
        if (mode() != SERIAL && _needs_to_be_stopped) {
            stopStepProcesses();
            ignoreWallClock();
        }
        // Carries out a preemption that was asked for before the step was ready, and clears the
        // mark so that it happens once.
        if (_pending_preempt == 1) {
            preempt();
            _pending_preempt = 0;
        }
        break;
    case Status::STATE_SOME_RUNNING:
        change_state(STARTD_JOB_RUNNING);
        // The interval is started only while none is set, so repeated RUNNING reports do not
        // restart it.
        if (ckpt_interval == 0) startCkptInterval();
        break;
    case Status::STATE_RUNNING:
        ++run_count;
        change_state(STARTD_JOB_RUNNING);
        if (ckpt_interval == 0) startCkptInterval();
        // run_count is raised just above, so 1 means the first RUNNING report; a step that runs
        // again later is not stopped a second time.
        if (run_count == 1 && mode() == SERIAL && _needs_to_be_stopped) stopStepProcesses();
        break;
    case Status::STATE_COMPLETED: change_state(STARTD_JOB_COMPLETED); break;
    case Status::STATE_REJECTED:
    case Status::STATE_REMOVED: change_state(STARTD_JOB_KILLED); break;
    case Status::STATE_VACATED: change_state(STARTD_JOB_VACATED); break;
    case Status::STATE_PREEMPTED:
        // The freed starter slot may be refilled by a prestarted starter.
        if (d != nullptr) d->Starters.postPrestarterEvent(StarterTable::POST_UPDATE);
        break;
    default: break;
    }
    // Wakes the timer so that the change is acted on soon. A startd that works by the polling
    // interval only, or is shutting down, is left alone.
    if (d != nullptr && !d->poll_interval_only && !d->shutting_down.load()) d->wakeContextTimer();
}

// Decides where the current status goes, and the first case that fits wins: an orphaned step, the
// arrival node, the departure node, a fall back from RUNNING to READY, a wait for network tables,
// a step without a tree, and last the choice between the tree and the schedd. The early cases hold
// reports back, so moving one of them changes what the schedd hears.
int StartdStep::processStatus() {
    static const char* fn = "int StartdStep::processStatus()";
    if (_status == nullptr) return 0;
    if (_orphaned_by_schedd) {
        dprintfx(D_DAEMON, "%s: Job step %s is orphaned. It's status will not be transmitted.\n", fn,
                 id().data());
        if (isTerminated()) {
            dprintfx(D_DAEMON, "%s: Terminated orphaned job step %s is removed from this node.\n", fn,
                     id().data());
            // Nobody waits for the status of an orphaned step, so its end on this node is the
            // moment to clear it away.
            eliminateJobStepFromNode();
        }
        return 0;
    }
    if (QvMachine* local = localMachineRef()) {
        // Refreshed before the status can leave the node by one of the ways below.
        _status->setHostSmtState(local->smt_state());
        local->rel_ref(nullptr);
    }
    const Status::state_code now = _status->state();
    const Status::state_code before = _status->previousState();
    // A step without network tables has them all loaded at once: the gate
    // holds until the schedd's 253 came, or its READY would reach the schedd
    // as an ordinary report from a machine outside the step.
    if (_is_arrival_node && (!areNetworkTablesLoaded() || !migrate_ready_came)) {
        // While the gate holds, a REJECTED or VACATED step sends the failure message and a READY
        // step one ready message. Other states are dropped here and do not reach the schedd.
        if (now == Status::STATE_REJECTED || now == Status::STATE_VACATED) {
            sendMigrateFailed();
        } else if (now == Status::STATE_READY && ok_to_send_migrate_ready) {
            sendMigrateReady();
            // Cleared after the message, so a repeated READY sends nothing more.
            ok_to_send_migrate_ready = false;
        }
        return 0;
    }
    if (_is_departure_node) {
        if (before == Status::STATE_RUNNING && now == Status::STATE_READY) {
            dprintfx(D_CKPT, "%s Received STATE_READY from departure node for job %s. Sending complete job command to "
                            "starter\n",
                     fn, id().data());
            queueCompleteJob();
            return 0;
        }
        // The end of a step on its departure node goes straight to the schedd and skips the tree.
        if (now == Status::STATE_COMPLETED) {
            dprintfx(D_CKPT, "%s Received STATE_COMPLETED from departure node for job %s. Sending complete status to "
                            "schedd\n",
                     fn, id().data());
            return processStatusAlways();
        }
    }
    // READY after RUNNING is held back unless a report through the tree was asked for with
    // _send_status_hier.
    if (_send_status_hier == 0 && before == Status::STATE_RUNNING && now == Status::STATE_READY) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
                 id().data(), scheddHostOf(*this));
        return 0;
    }
    // processReadyStatus remembers this READY. Once the tables are loaded, it calls this method
    // again and the test no longer holds.
    if (now == Status::STATE_READY && networkUsageCount() > 0 && !areNetworkTablesLoaded()) {
        processReadyStatus(1);
        return 0;
    }
    if (_parent_node.empty()) return processStatusAlways();
    // The root of a tree without children has nobody to collect from, so it reports directly.
    if (_level == 0 && _children < 1) return processStatusAlways();

    // Keeps the expected and the collected state still while the choice is made and the tree state
    // is updated.
    HStatusLock(fn);
    const Status::state_code expected = _expt_state;
    const bool none_expected = expected == Status::STATE_UNINITIALIZED;
    const bool rebuilt = isFlagSet(STEP_FLAG_FROM_TERMINATED_DIR);
    const bool terminated = isTerminated() != 0;
    const char* now_name = Status::stateName(now);
    // The tests run in order and start from the tree as the choice; the completion of a batch
    // master and the last branch alone switch to the direct way. For example, a fresh step that
    // goes from PENDING to READY with no expected state takes the second test and is sent through
    // the tree. In a rebuilt step the tests on the previous state are skipped.
    bool hier = true;
    if (_send_status_hier == 1) {
        dprintfx(D_DAEMON,
                 "A specific request is made to send status hierarchically. The local Status::STATE_%s will be sent "
                 "using Hierarchical Communication.\n",
                 now_name);
    } else if (before == Status::STATE_PENDING && none_expected && !rebuilt) {
        dprintfx(D_DAEMON,
                 "There is no expected state and the previous state was %s. The local Status::STATE_%s will be sent "
                 "using Hierarchical Communication.\n",
                 Status::stateName(before), now_name);
    } else if (before == Status::STATE_READY && !areNetworkTablesLoaded() && none_expected && !rebuilt) {
        dprintfx(D_DAEMON,
                 "There is no expected state and the previous state was %s. The local Status::STATE_%s will be sent "
                 "using Hierarchical Communication.\n",
                 Status::stateName(before), now_name);
    } else if (now == Status::STATE_RUNNING && none_expected) {
        dprintfx(D_DAEMON,
                 "There is no expected state and the new state is %s. The local Status::STATE_%s will be sent using "
                 "Hierarchical Communication.\n",
                 now_name, now_name);
    } else if (isFlagSet(STEP_FLAG_HIC_RECONSTRUCT)) {
        dprintfx(D_DAEMON,
                 "A request was received for a reconstructed terminated step state. The local Status::STATE_%s will "
                 "be sent using Hierarchical Communication.\n",
                 now_name);
    } else if (now == expected) {
        dprintfx(D_DAEMON,
                 "The new state matches the expected state. The local Status::STATE_%s will be sent using "
                 "Hierarchical Communication.\n",
                 now_name);
    } else if (!none_expected && terminated) {
        dprintfx(D_DAEMON,
                 "The new terminated state does not match the expected state, %s. The local Status::STATE_%s will be "
                 "sent using Hierarchical Communication.\n",
                 Status::stateName(expected), now_name);
    } else if (_hstate != Status::STATE_UNINITIALIZED && terminated) {
        // The master node of a batch job sends its completion directly, although states of
        // children have been collected. processStatusAlways then sends the collected state along
        // as well, because _hstate is set.
        if (_level == 0 && now == Status::STATE_COMPLETED && job() != nullptr &&
            job()->stepType() != Job::INTERACTIVE) {
            hier = false;
            dprintfx(D_DAEMON,
                     "This is the master node for a batch parallel job. The local Status::STATE_%s will be sent using "
                     "NON-hierarchical Communication.\n",
                     now_name);
        } else {
            dprintfx(D_DAEMON,
                     "Hierarchical status has already been collected for a child. The local Status::STATE_%s will be "
                     "sent using Hierarchical Communication.\n",
                     now_name);
        }
    } else {
        hier = false;
    }
    if (hier) {
        // Accounting goes through the tree when the oldest version is below 220 or detailed
        // accounting is on, and then only for a step that has just ended or was rebuilt for a tree
        // request. A running step adds nothing here.
        if ((getOldestQVVersion() < 220 || (getAcctingBits() & ACCTING_DETAIL) != 0) &&
            ((terminated && !rebuilt) || isFlagSet(STEP_FLAG_HIC_RECONSTRUCT)))
            updateHierarchicalAcct(*_status);
        updateHierarchicalStatus(*_status);
        HStatusUnLock(fn);
        processStatusFinal();
        return 0;
    }
    // Must be released before processStatusAlways, which takes the same lock for a terminated
    // step.
    HStatusUnLock(fn);
    Startd* d = Startd::theStartd;
    if (d != nullptr && (d->startd_environment_flags & Startd::ENV_COMPLETE_BARRIER) != 0 &&
        now == Status::STATE_COMPLETED) {
        if (QvMachine* schedd = scheddMachine(*this)) {
            dprintfx(D_COMMAND, "BARRIER: This node is ready to send COMPLETED status for Step %s.\n", id().data());
            // Queued ahead of the COMPLETED status that the call below sends.
            queueBarrier(schedd);
        }
    }
    return processStatusAlways();
}

int StartdStep::processStatusAlways() {
    static const char* fn = "virtual int StartdStep::processStatusAlways()";
    if (_status == nullptr) return 0;
    dprintfx(D_ALWAYS, "JOB_STATUS: Job %s Status = %s\n", id().data(), _status->stateName());
    QvMachine* schedd = scheddMachine(*this);
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().data(), scheddHostOf(*this));
        return 0;
    }
    const bool terminated = isTerminated() != 0;
    const bool rebuilt = isFlagSet(STEP_FLAG_FROM_TERMINATED_DIR);
    // Accounting is queued before the status. A step rebuilt from the directory of terminated
    // steps is left out unless its schedd has changed, because it is not ending now.
    if ((getOldestQVVersion() < 220 || (getAcctingBits() & ACCTING_DETAIL) != 0) && terminated &&
        (!rebuilt || isFlagSet(STEP_FLAG_SCHEDD_CHANGED)))
        queueAcctUpdate(schedd);
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id().data(), scheddHostOf(*this));
    auto* t = new SendStatusOutboundTransaction(this);
    const string local = HostResolver::localName();
    Status* mine = nullptr;
    if (QvMachine* m = QvMachine::find_machine(local.data())) {
        mine = machineStatus(*m);
        m->rel_ref(nullptr);
    }
    // The report carries a copy of the node's Status, so later changes to the step do not alter
    // what is already queued. If the node has no Status, that is logged and the transaction is
    // queued without one from here.
    if (mine != nullptr) {
        t->status = new Status;
        t->status->update(*mine);
        if (QvMachine* lm = localMachineRef()) {
            t->status->setHostSmtState(lm->smt_state());
            lm->rel_ref(nullptr);
        }
        // The startd's State can already be running while the Status says READY. The schedd is
        // then told RUNNING; only the copy is changed.
        if (mine->state() == Status::STATE_READY && State == STARTD_JOB_RUNNING) {
            t->status->state(Status::STATE_RUNNING);
        }
    } else {
        dprintfx(D_ALWAYS, "%s: Step %s cannot find status object for %s.\n", "STATUS_SEND", id().data(),
                 local.data());
    }
    t->purge_command_port = purge_command_port;
    // Only a terminated step's status is its last: it alone lowers the
    // shutdown count.
    if (!rebuilt && terminated) {
        // The step leaves the table before its last status is queued, so a lookup does not find a
        // step whose end is already on its way.
        if (Startd* d = Startd::theStartd) d->Starters.removeEntry(this);
        HStatusLock(fn);
        // States collected from children have to go out now, because this is the last report of
        // the step.
        if (_hstate != Status::STATE_UNINITIALIZED) sendHierarchicalStatus(1);
        HStatusUnLock(fn);
        t->decrement_count_needed = 1;
    }
    if (isFlagSet(STEP_FLAG_HIC_RECONSTRUCT))
        if (Startd* d = Startd::theStartd) d->Starters.removeHicEntry(this);
    schedd->queueStatus(t);
    processStatusFinal();
    return 0;
}

// Closing part of both the direct and the tree report. It queues a checkpoint update, and only
// from the primary node, so that the schedd gets one for the step and not one from each node. A
// step that has ended, or has no checkpoint start time, sends none.
void StartdStep::processStatusFinal() {
    QvMachine* schedd = scheddMachine(*this);
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().data(), scheddHostOf(*this));
        return;
    }
    if (!isTerminated() && ckptStartTime() > 0 && isPrimaryNode()) queueCkptUpdate(schedd);
}

// Holds a READY until the network tables are loaded. processStatus calls it with 1 when the
// starter is ready too early; a call with 0 sends a READY that was held. With the tables loaded,
// the READY goes on to processStatus, which does not come back here in that case, so the two do
// not call each other without end.
void StartdStep::processReadyStatus(int ready) {
    static const char* fn = "void StartdStep::processReadyStatus(Boolean)";
    if (ready) {
        dprintfx(D_DAEMON, "%s: Local starter reported READY.\n", fn);
        if (!areNetworkTablesLoaded()) {
            _can_send_ready = 1;
            return;
        }
        // Loaded now: the held READY goes, and only once.
        _can_send_ready = 0;
        processStatus();
        return;
    }
    if (_can_send_ready == 1) {
        dprintfx(D_DAEMON, "%s: Local starter previously reported READY.\n", fn);
        // Cleared before the call, because processStatus sets the mark again if the tables are
        // still not loaded.
        _can_send_ready = 0;
        processStatus();
    }
}

// Answers 1 only if the request comes over a local connection from a root process whose pid is
// that of the step's starter. A remote connection has no such pid and is logged with -1 for both
// numbers.
int StartdStep::fromStarter(QvStream& stream, const char* who) {
    auto* cs = dynamic_cast<ConnectionStream*>(&stream);
    lock(who, __LINE__);
    // Copied under the lock, so that the test and the log line use the same pid even if step_dies
    // sets it to -1 meanwhile.
    const int starter = StarterPid;
    unlock(who, __LINE__);
    if (cs != nullptr && cs->isLocal() && cs->peerUid() == 0 && starter > 1 && cs->peerPid() == starter) return 1;
    dprintfx(D_ALWAYS, "%s: Request for step %s refused: the sender (pid %d, uid %d) is not the step's starter (pid "
                       "%d).\n",
             who, id().data(), cs != nullptr && cs->isLocal() ? static_cast<int>(cs->peerPid()) : -1,
             cs != nullptr && cs->isLocal() ? static_cast<int>(cs->peerUid()) : -1, starter);
    return 0;
}

// The thread needs the step to stay, so a reference is taken before it starts and
// stopReusingStreamsThread gives it back. The caller does not wait for the thread.
void StartdStep::stopReusingStreamsOnThread(StartdStep* s, const char* prefix, const char* caller) {
    if (getRef(s, caller, __LINE__) < 0) return;
    int rc = Thread::start(Thread::default_attrs, &StartdStep::stopReusingStreamsThread, s,
                           Thread::UNCONTROLLED_THREAD, "StartdStep::stopReusingStreamsThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to stop using reusable streams for this job step.  rc = %d\n",
                 prefix, rc);
        // No thread runs that could give the reference back, so it is returned here.
        relRef(s, caller, __LINE__);
    }
}

// Hands the removal of the step's directory to a thread of its own, with the same rule for the
// reference: stepCleanupThread returns it, or this method does if the thread does not start.
void StartdStep::cleanupOnThread(StartdStep* s, const char* prefix, const char* caller) {
    if (getRef(s, caller, __LINE__) < 0) return;
    int rc = Thread::start(Thread::default_attrs, &StartdStep::stepCleanupThread, s, Thread::UNCONTROLLED_THREAD,
                           "StartdStep::stepCleanupThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread clean up job step.  rc = %d\n", prefix, rc);
        relRef(s, caller, __LINE__);
    }
}

void StartdStep::stopReusingStreamsThread(void* arg) {
    static const char* fn = "static void StartdStep::stopReusingStreamsThread(void*)";
    auto* s = static_cast<StartdStep*>(arg);
    // Other users of the list of machines hold this lock too; the reference is released after the
    // unlock, since it may free the step and its lock.
    s->lock(fn, __LINE__);
    s->stopReUsingStreams();
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
}

// ---- rejection

string StartdStep::rejectReasonText(int code, const string& supplementary) {
    char buf[512];
    const char* release = Startd::releaseText();
    // A code without a case, such as 8, gives an empty text, and doRejectJob then logs the
    // rejection without a reason. The supplementary text is used by codes 27 and 28 and ignored by
    // the others.
    switch (code) {
    case 1: return "Startd can't read Status File or reach the Starter.";
    case 2: return "Startd machine suspended, drained or flushed.";
    case 3: return "Startd unable to start Starter process.";
    case 4: return "Startd Class specified is not available.";
    case 5: return "Startd can't eval START expression or is false.";
    case 6: return "Startd has reached maximum Starters for this machine.";
    case 7: return "Job step killed prior to starting.";
    case 10: return "Startd could not load the adapter windows.";
    case 11: return "Startd could not unload the adapter windows.";
    case 12: return "Startd could not enable the adapter windows.";
    case 13: return "Startd could not disable the adapter windows.";
    case 14: return "Duplicate job key encountered.";
    case 15: return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
    case 16:
        snprintf(buf, sizeof buf, "The job step is a PVM job. Version %s of Quarvel does not support PVM.", release);
        dprintfx(D_ALWAYS | D_DISPLAY, "%s\n", buf);
        return buf;
    case 17:
        snprintf(buf, sizeof buf,
                 "The job step is an NQS job. Version %s of Quarvel for Linux does not support NQS.", release);
        dprintfx(D_ALWAYS | D_DISPLAY, "%s\n", buf);
        return buf;
    case 20:
        snprintf(buf, sizeof buf,
                 "The job step is a checkpoint job. Version %s of Quarvel for Linux does not support checkpointing "
                 "on the current platform.",
                 release);
        dprintfx(D_ALWAYS | D_DISPLAY, "%s\n", buf);
        return buf;
    case 21: return "Startd could not assign CPUs to each task to meet the affinity requirements of the step.";
    case 25:
        return "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU "
               "for this job step.";
    case 27: return string("Startd could not allocate the adapter windows.") + supplementary;
    case 28: return string("Startd could not send Network Table to the host:") + supplementary;
    case 29: return string("Startd could not build all Network Tables in time for the Step ") + id();
    case 30:
        return string("The job step ") + id() +
               " will be rejected because the zdcr component must be installed in order to run a checkpointable "
               "job step.";
    case 31: return string("Startd could not allocate network table transaction sequence for the Step ") + id();
    default: return string();
    }
}

void StartdStep::rejectJob(int code, const string& supplementary) {
    doRejectJob(code, supplementary);
    // Codes 10 to 13 concern the adapter windows, so the network tables are shown for them. This
    // happens after doRejectJob has let go of both locks.
    if (code >= 10 && code <= 13 && Startd::theStartd != nullptr) Startd::theStartd->Starters.displayNetworkTables();
}

// Rejects the step in one of two ways. Without a starter it sets the state itself and reports it.
// With a starter it sends the reason there and leaves the status alone. A step that has already
// terminated is not rejected again.
void StartdStep::doRejectJob(int code, const string& supplementary) {
    static const char* fn = "void StartdStep::doRejectJob(int, const string&)";
    // The status lock is taken before the step's lock; other code that needs both has to keep this
    // order, or two threads could block each other.
    statusLock(fn);
    lock(fn, __LINE__);
    const bool terminated = isTerminated() != 0;
    bool told_starter = false;
    if (!terminated) {
        dprintfx(D_DAEMON, "StartdStep::doRejectJob is not terminated \n");
        const string reason = rejectReasonText(code, supplementary);
        const string machine = HostResolver::localName();
        const string prefixed = reason.empty() ? string() : machine + ": " + reason;
        if (StarterPid < 1) {
            dprintfx(D_DAEMON, "StartdStep::doRejectJob: set state to REJECTED\n");
            // _status cannot be null here, because isTerminated counts a step without a status as
            // terminated.
            _status->state(Status::STATE_REJECTED);
        } else {
            dprintfx(D_DAEMON, "StartdStep::doRejectJob: StarterPid=%i send RejectJobCmd (%i)\n", StarterPid.load(),
                     static_cast<int>(RejectJobCmd));
            enQueue(new RejectJobOutboundTransaction(this, prefixed, 0, 3), localMachine());
            told_starter = true;
        }
        if (reason.empty()) {
            dprintfx(D_ALWAYS, "Job step %s is being rejected.\n", id().data());
        } else {
            dprintfx(D_ALWAYS, "Job step %s is being rejected for the following reason:\n", id().data());
            dprintfx(D_ALWAYS, "%s\n", prefixed.data());
            if (!told_starter) _status->setMessage(Status::MSG_ERROR, prefixed);
        }
    }
    if (getStepVars().checkpoint != StepVars::CHECKPOINT_NO && mode() == PARALLEL) {
        in_addr a{};
        if (inet_aton(masterAddressVirtual().data(), &a) == 0)
            dprintfx(D_ALWAYS, "%s: Unable to convert master virtual address \"%s\" to an in_addr.\n", fn,
                     masterAddressVirtual().data());
        // The machine tables keep no virtual addresses yet: nothing to remove.
    }
    // The step's lock goes before processStatus, which may need it to clear the step away. The
    // status lock stays until the rejection has been reported.
    unlock(fn, __LINE__);
    if (!terminated && !told_starter) processStatus();
    statusUnLock(fn);
    Startd* d = Startd::theStartd;
    // After both locks are released, an update is forced so that the rejection does not wait for
    // the next interval. This is left out when a starter was told, since nothing has changed here
    // yet.
    if (!terminated && !told_starter && d != nullptr && !d->poll_interval_only && !d->shutting_down.load())
        Startd::forceUpdate();
}

#define STEP_SEAM() dprintfx(D_FULLDEBUG, "%s: step %s\n", __PRETTY_FUNCTION__, id().data())
// Without local tables (no network usages) every table is loaded.
int StartdStep::areNetworkTablesLoaded() { return _local_network_tables.areAllTablesLoaded() ? 1 : 0; }
void StartdStep::queueCompleteJob() { STEP_SEAM(); }
#undef STEP_SEAM

// 16 on the schedd queue of the job's schedd; the transaction holds the job.
void StartdStep::queueBarrier(QvMachine* schedd) {
    if (schedd == nullptr) return;
    schedd->queueSchedd(new BarrierOutboundTransaction(this));
}

// ---- acceptance and start on this node

namespace {

// The dispatch time as the log shows it.
string dispatchText(time_t t) {
    if (t == 0) return string("UNKNOWN");
    char buf[64];
    struct tm tm_buf {};
    if (localtime_r(&t, &tm_buf) == nullptr || strftime(buf, sizeof buf, "%c", &tm_buf) == 0) return string("UNKNOWN");
    return string(buf);
}

// A received dispatch time is a 32-bit wire value: both sides are narrowed
// the same way before they are compared.
bool sameDispatch(time_t a, time_t b) { return static_cast<int32_t>(a) == static_cast<int32_t>(b); }

// The largest value stands for no limit, and limitsFactor passes it on unchanged.
constexpr int64_t UnlimitedCpu = INT64_MAX;

}  // namespace

// Multiplies a limit for one task by the number of tasks. 3600 seconds for 4 tasks become 14400.
// An unlimited or negative limit comes back as it is, and so does the limit of a single task.
int64_t StartdStep::limitsFactor(int64_t limit, int taskcount) {
    if (taskcount <= 1 || limit == UnlimitedCpu || limit < 0) return limit;
    // Tested by division before multiplying, because a signed overflow has no defined result. Half
    // of INT64_MAX for 4 tasks is above a quarter of it and so becomes unlimited.
    if (limit > UnlimitedCpu / taskcount) return UnlimitedCpu;
    return limit * taskcount;
}

// Prepares a received step for this node and answers 0, or 1 if the step has to be rejected. It
// sets the class, the owner, the task count and the limits, makes the file objects and ties them
// to the node's Status. It has to run before accept_start_job_request, which answers 0 without a
// status file object.
int StartdStep::initialize() {
    static const char* fn = "virtual int StartdStep::initialize()";
    const int end_points = endpointsPerTask();
    if (end_points >= 2 && ktbApiVersion() < 1200) {
        dprintfx(D_ALWAYS, "%s:Endpoints = %d is not supported with KTB version = %d. Step %s will be REJECTED.\n", fn,
                 end_points, static_cast<int>(ktbApiVersion()), id().data());
        return 1;
    }
    // The id names files and a directory that the cleanup removes.
    if (!StatusFile::validStepId(id())) {
        dprintfx(D_ALWAYS, "%s: Step id \"%s\" cannot name the step's files. Step will be REJECTED.\n", fn,
                 id().data());
        return 1;
    }
    class_name = getStepVars().jobClass;
    if (job() != nullptr && job()->credential() != nullptr) {
        _uid = job()->credential()->uid();
        _uname = job()->credential()->userName();
    }
    int tasks = 0;
    UiLink<Node>* nl = nullptr;
    for (Node* n = getFirstNode(nl); n != nullptr; n = getNextNode(nl)) tasks += n->initiatorCount();
    // A step whose nodes name no tasks counts as one task, so the limits are not multiplied by 0.
    _taskcount = tasks > 0 ? tasks : 1;
    soft_cpu_step_limit = limitsFactor(getStepVars().stepCpuLimit.soft);
    hard_cpu_step_limit = limitsFactor(getStepVars().stepCpuLimit.hard);
    pending_tx_timer->stepToBeMonitored(id());

    const string dir = executeDir();
    auto* usage = new DispatchUsage;
    dispatchUsage(usage);
    dprintfx(D_LOCK | D_REFCOUNT, "%s: DispatchUsage(%p) reference count incremented to %d\n", fn,
             static_cast<void*>(usage), usage->display_ref());
    if (usage->usageFile() != nullptr) delete usage->usageFile();
    usage->usageFile(new UsageFile(dir, id()));
    // This makes the object; the file on disk is claimed later by create() in
    // accept_start_job_request.
    statusFile(new StatusFile(id(), dir));

    const string local = HostResolver::localName();
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = getFirstMachine(link); m != nullptr; m = getNextMachine(link)) {
        if (Machine::nameCompare(m->name().data(), local.data()) != 0) continue;
        Status* st = machineStatus(*m);
        // The node is listed but has no Status, which is treated like a node that is missing from
        // the job.
        if (st == nullptr) break;
        _status = st;
        st->statusFile(_status_file);
        st->dispatchUsage(usage);
        return 0;
    }
    // The step is left without a status, so isTerminated answers 1 for it from now on.
    _status = nullptr;
    link = nullptr;
    if (QvMachine* first = getFirstMachine(link))
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine \"%s\" was "
                 "found in the job.\n",
                 fn, id().data(), local.data(), first->name().data());
    else
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine found in the "
                 "job.\n",
                 fn, id().data(), local.data());
    return 1;
}

// Recognises an order that comes again after the step has ended here. The id alone is not enough,
// since the same step can be dispatched again later: the dispatch time in the kept status file has
// to match too. Without such a file, or if it cannot be read, the answer is 0.
int StartdStep::alreadyTerminated() {
    const string path = terminatedDir() + "/" + StatusFile::Prefix + "." + id();
    struct stat st {};
    if (::stat(path.data(), &st) != 0) return 0;
    StatusFile f(path.data());
    int64_t when = 0;
    if (f.restore(StatusFile::DISPATCH_TIME, when) != 0) return 0;
    return sameDispatch(static_cast<time_t>(when), dispatched()) ? 1 : 0;
}

// Claims the step for this node. 1 means accepted, 2 that the order repeats one already known and
// is ignored, -1 that the id is in use by another dispatch, and 0 that there is no startd or
// status file object, or that a file could not be written.
int StartdStep::accept_start_job_request() {
    static const char* fn = "int StartdStep::accept_start_job_request()";
    Startd* d = Startd::theStartd;
    if (d == nullptr || _status_file == nullptr) return 0;
    StarterTable& table = d->Starters;
    // Held from the creation of the file to the decision, so that two orders for the same step
    // cannot both look for it in the table and miss each other.
    table.writeLockTable(fn);
    int rc = 0;
    bool io_error = false;
    // Creating the file is the claim: if it exists already, the step counts as active, whether or
    // not the table knows it.
    const int created = _status_file->create();
    if (created == StatusFile::STATUS_FILE_EXISTS) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id().data(),
                 dispatchText(dispatched()).data());
        auto compare = [&](StartdStep* other) {
            dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", id().data(),
                     dispatchText(other->dispatched()).data());
            if (!sameDispatch(other->dispatched(), dispatched())) {
                dprintfx(D_ALWAYS,
                         "Dispatch times for new request and already active step DO NOT match, start order is "
                         "rejected.\n");
                return -1;
            }
            dprintfx(D_ALWAYS,
                     "Dispatch times for new request and already active step match, start order is ignored.\n");
            return 2;
        };
        // findLocked is used because this thread already holds the table lock.
        if (StartdStep* active = table.findLocked(id())) {
            rc = compare(active);
        } else {
            dprintfx(D_ALWAYS,
                     "Unable to find already active step %s in starter table, attempting to reconstruct from status "
                     "file.\n",
                     id().data());
            // Nobody else can reach the rebuilt step: its job goes with the
            // last reference below.
            auto* rebuilt = new StartdStep(0);
            auto* holder = new Job;
            // The step needs a job before getRef, which refuses a step without one. That reference
            // is the one released at the end of the branch.
            holder->addStep(rebuilt);
            StartdStep::getRef(rebuilt, fn, __LINE__);
            const string dir = executeDir();
            const string file = _status_file->fileName();
            if (rebuilt->reconstruct(file.data(), dir.data())) {
                rc = compare(rebuilt);
            } else {
                // A step of another order for this id, accepted but not yet in
                // the table, has a file without its starter's records: its
                // dispatch time still tells a repeat from a stale order.
                StatusFile f(file.data());
                int64_t when = 0;
                if (f.restore(StatusFile::DISPATCH_TIME, when) == 0 &&
                    sameDispatch(static_cast<time_t>(when), dispatched())) {
                    dprintfx(D_ALWAYS,
                             "Dispatch times for new request and already active step match, start order is ignored.\n");
                    rc = 2;
                } else {
                    rc = -1;
                }
            }
            // The rebuilt step must not take this step's files with it.
            rebuilt->detachFiles();
            StartdStep::relRef(rebuilt, fn, __LINE__);
        }
    } else if (created == StatusFile::STATUS_FILE_FAILURE) {
        io_error = true;
    } else {
        // A new file gets the step's records and the state PENDING. If either cannot be written
        // the claim fails, since a restarted startd could not rebuild the step from such a file.
        if (saveToFile() == StatusFile::STATUS_FILE_FAILURE || _status == nullptr ||
            _status->state(Status::STATE_PENDING) == StatusFile::STATUS_FILE_FAILURE) {
            io_error = true;
        } else if (alreadyTerminated()) {
            dprintfx(D_ALWAYS, "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
                     id().data(), dispatchText(dispatched()).data());
            // The order is a repeat, so the file created a moment ago has to go; left behind, it
            // would make the step look active.
            delete_files();
            rc = 2;
        } else {
            d->execute_dir.delete_status_files(id());
            rc = 1;
        }
    }
    if (io_error) {
        // Removes what the failed claim left on disk, so that a later order does not find the file
        // and take the step for an active one.
        delete_files();
        rc = 0;
    }
    table.unlockTable(fn);
    // Mail and drain outside the table lock: the drain takes it.
    if (io_error) d->handleIOerror();
    return rc;
}

// Starts the step and returns the starter's pid, or 0 on failure. It gets a starter, records its
// pid, starts the limits and then the network table work. The status file has to exist by then,
// because the pid is written into it.
int StartdStep::start_job() {
    static const char* fn = "virtual int StartdStep::start_job()";
    Startd* d = Startd::theStartd;
    if (d == nullptr) return 0;
    StarterTable& table = d->Starters;
    StarterProcess* prestarted = nullptr;
    // A starter that is already waiting is preferred; a new one is made only if none can be had.
    if (!table.availablePrestarterPids().empty())
        prestarted = table.getAvailableStarterProcess(true);
    else
        dprintfx(D_DAEMON, "GETSTARTER: NO Pre Started Starter found.\n");
    StarterProcess* fresh = nullptr;
    if (prestarted == nullptr) {
        fresh = new StarterProcess(&table);
        fresh->enable_checkpointing = getStepVars().checkpoint != StepVars::CHECKPOINT_NO ? 1 : 0;
    }
    prestarted_starter_ = prestarted != nullptr;
    dprintfx(D_DAEMON, "Step %s: Got the Quarv_starter\n", id().data());
    // Each way out after this point goes through done, which gives back the starter process
    // object, whichever of the two was used.
    auto done = [&](int rc) {
        if (prestarted != nullptr) prestarted->release();
        if (fresh != nullptr) fresh->release();
        dprintfx(D_FULLDEBUG, "JOB_START: done with rc=%d.\n", rc);
        return rc;
    };
    // On the arrival node of a migration a starter may already be running for the step; then it is
    // kept and no second one is started.
    if (!(StarterPid > 0 && _is_arrival_node)) {
        StarterPid = prestarted != nullptr ? prestarted->assignJobStep(this) : fresh->exec_starter(id());
        if (StarterPid <= 0) {
            // A negative answer is turned into 0, the value for no starter, so a later rejection
            // sets the state itself instead of writing to a starter.
            StarterPid = 0;
            return done(0);
        }
        // Both forms counted the starter for the shutdown wait.
        holdShutdownCount();
    }
    dprintfx(D_DAEMON, "JOB_START: Step %s: Starting. Starter process id = %d\n", id().data(), StarterPid.load());
    // Checkpointable steps are not registered for tracking. If the registration fails, the startd
    // takes no further work, but this step still goes on.
    if (getStepVars().checkpoint == StepVars::CHECKPOINT_NO) {
        const int rc = Startd::process_tracking_register_job(StarterPid);
        if (rc != 0) {
            dprintfx(D_ALWAYS,
                     "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t\t\t\t\t\t\tStartd no longer "
                     "able to track orphan processes as configured. \t\t\t\t\t\t\t\tAttempting to place Startd into "
                     "drained state!\n",
                     id().data(), rc, Startd::cfgErrno());
            table.drain(StarterTable::OTHERS);
        }
    }
    // Sets the flags to this one value instead of adding a bit, so flags from before the start do
    // not stay.
    Flags = STEP_FLAG_STARTED;
    dprintfx(D_FULLDEBUG, "JOB_START: changing the job state to STARTD_JOB_PENDING.\n");
    change_state(STARTD_JOB_PENDING);
    dprintfx(D_FULLDEBUG, "JOB_START: updating accounting event.\n");
    // The start time is the one of the accounting event, so that both agree; the clock is read
    // only when the step has no DispatchUsage.
    if (_dispatch_usage != nullptr)
        startTime_ = static_cast<int>(_dispatch_usage->update_usage(1, string("started"), nullptr, nullptr,
                                                                    (getAcctingBits() & ACCTING_DETAIL) != 0));
    else
        startTime_ = static_cast<int>(clock());
    dprintfx(D_FULLDEBUG, "JOB_START: monitoring wall clock limits.\n");
    monitorWallClock();
    dprintfx(D_FULLDEBUG, "JOB_START: updating status file.\n");
    bool error = false;
    // A restarted startd needs this record: without the pid, restoreFromFile fails and the step
    // cannot be rebuilt.
    if (_status_file == nullptr || _status_file->save(StatusFile::STARTER_PID, StarterPid.load()) != 0) {
        dprintfx(D_ALWAYS, "JOB_START: %s cannot write to status file, errno = %d\n", id().data(), errno);
        error = true;
    } else {
        dprintfx(D_FULLDEBUG, "JOB_START: status file has been update successfully.\n");
        if (StarterPid == 0) error = true;
        // The start time goes into the Status only on the primary node of the step.
        if (!error && isPrimaryNode() && _status != nullptr &&
            _status->startTime(startTime_) == StatusFile::STATUS_FILE_FAILURE) {
            dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id().data(), errno);
            error = true;
        }
    }
    // A prestarted starter has not been given the step yet, so it is killed with signal 9 and
    // forgotten. A new starter already knows the step and keeps its pid, so that doRejectJob can
    // send the rejection to it.
    if (error) {
        if (prestarted != nullptr) {
            dprintfx(D_ALWAYS, "JOB_START: Job start error with prestarted starter - Kill child process\n");
            kill_starter(9);
            StarterPid = 0;
        } else {
            dprintfx(D_ALWAYS, "JOB_START: Job start error - handle error via rejectJobCmd.\n");
        }
        d->handleIOerror();
        return done(0);
    }
    if (prestarted != nullptr) {
        dprintfx(D_FULLDEBUG, "JOB_START: send JobStepOutboundTransaction to starter.\n");
        // A prestarted starter was running before this step came and receives it now. A new one
        // was given the step id when it was started.
        enQueue(new JobStepOutboundTransaction(this), StartdMachine::local());
    }
    startEnergyReadings();
    int rc = StarterPid;
    // With the barrier switched on, the network tables are not begun here: the node only tells the
    // schedd that it is waiting. If the schedd's machine is not known, nothing is queued, and the
    // pid is still returned.
    if ((d->startd_environment_flags & Startd::ENV_NTBL_BARRIER) != 0) {
        QvMachine* schedd = job() != nullptr ? QvMachine::find_machine(job()->scheddHost().data()) : nullptr;
        if (schedd != nullptr) {
            dprintfx(D_COMMAND,
                     "BARRIER: Step %s is waiting for other nodes before processing local network table.\n",
                     id().data());
            queueBarrier(schedd);
            schedd->rel_ref(fn);
        }
    } else if (!_is_arrival_node) {
        // The reference is for the thread, which works on the step after this method has returned.
        StartdStep::getRef(this, fn, __LINE__);
        const int t = Thread::start(Thread::default_attrs, &StartdStep::startProcessLocalNetworkTables, this,
                                    Thread::UNCONTROLLED_THREAD, "StartdStep::startProcessLocalNetworkTables");
        if (t < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start new thread to run process local network tables for step %s. rc = %d.\n",
                     fn, id().data(), t);
            // The thread did not start, so its reference goes back here and the start counts as
            // failed, although the starter is already running.
            StartdStep::relRef(this, fn, __LINE__);
            rc = 0;
        }
    } else {
        dprintfx(D_CKPT, "%s: Migration is in progress for step %s, network tables will not be procesed now\n", fn,
                 id().data());
    }
    return done(rc);
}





// Replaces the list instead of adding to it, so a second call does not leave names from the first.
void StartdStep::allChildren(const Vector<string>& destinations) {
    all_children.clear();
    for (int i = 0; i < destinations.size(); ++i) all_children.insert(destinations[i]);
}

void StartdStep::releaseShutdownCount() {
    // The exchange reads and clears the mark in one step. If two threads end the step at the same
    // time, one sees true and lowers the count, and the other returns, so the shutdown wait does
    // not lose a count twice for one step.
    if (!holds_shutdown_count_.exchange(false)) return;
    if (Startd* d = Startd::theStartd) d->Starters.decrShutdownActiveCount();
}



