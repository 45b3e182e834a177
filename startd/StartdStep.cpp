#include "startd/StartdStep.h"

#include <signal.h>

#include <cstdio>
#include <ctime>

#include "fwork/MachineQueue.h"
#include "fwork/OutboundTransAction.h"
#include "job/DispatchUsage.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "sdo/TypeRegistry.h"
#include "startd/Startd.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

constexpr uint64_t D_STEP = 0x20000ULL;
// Status states 1-5 and 18-20 are the ones a step still runs in.
constexpr unsigned NON_TERMINAL_STATES = 0x1C003E;

}  // namespace

time_t (*StartdStep::clock)() = [] { return ::time(nullptr); };

StartdStep::StartdStep(int flags) : Flags(flags) {
    dprintfx(D_STEP, "inside StartdStep constructor for %p \n", static_cast<void*>(this));
    pending_tx_timer = new PendingTxTimer;
}

StartdStep::~StartdStep() {
    dprintfx(D_STEP, "inside destructor for StartdStep %p \n", static_cast<void*>(this));
    // The status file object comes with the status files; the file itself
    // always stays on disk.
    _status_file = nullptr;
    if (_dispatch_usage != nullptr) {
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
    // A wall-clock thread still waiting on one of the step's events ends.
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
    for (int i = 0; i < neighbor_locks.size(); ++i) delete neighbor_locks[i];
    neighbor_locks.clear();
    for (QvSwitchTableList* l : _child_save_tables) delete l;
    _child_save_tables.clear();
    stopReUsingStreams();
    clearNTBLQueueLists();
}

Context* StartdStep::createStartdStep() { return new StartdStep(0); }

void StartdStep::install() { TypeRegistry::install(QV_StepType, &StartdStep::createStartdStep); }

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

int StartdStep::isTerminated() {
    if (_status == nullptr) return 1;
    int s = static_cast<int>(_status->state());
    if (s < 0 || s > 20) return 1;
    return (NON_TERMINAL_STATES >> s) & 1u ? 0 : 1;
}

int StartdStep::isPrimaryNode() {
    if (is_primary_node == 0 || is_primary_node == 1) return is_primary_node;
    const bool interactive = job() != nullptr && job()->stepType() == Job::INTERACTIVE;
    UiLink<Node>* link = nullptr;
    for (Node* n = getFirstNode(link); n != nullptr; n = getNextNode(link)) {
        for (Task* t : n->tasks()) {
            bool match = false;
            if (interactive) {
                for (TaskInstance* ti : t->instances())
                    if (ti->id() == 0) match = true;
            } else {
                match = t->type() == Task::MASTER;
            }
            if (match) return is_primary_node = 1;
        }
    }
    return is_primary_node = 0;
}

void StartdStep::change_state(int new_state) {
    const time_t now = clock();
    State = new_state;
    StateTimer = static_cast<int>(now);
    if (Startd::theStartd != nullptr) Startd::theStartd->Starters.slots().timeStamp(static_cast<int>(now));
}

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

int StartdStep::newStatusUpdate(const string& child) {
    for (int i = 0; i < reported_children_names.size(); ++i)
        if (reported_children_names[i] == child) return 0;
    return 1;
}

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
    if (d != nullptr) d->get_ref(__PRETTY_FUNCTION__);
    DispatchUsage* old = _dispatch_usage;
    _dispatch_usage = d;
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

Event& StartdStep::wallClockEvent(bool hard) {
    std::unique_ptr<Event>& e = hard ? hard_wall_clock_event_ : soft_wall_clock_event_;
    if (!e) e = std::make_unique<Event>();
    return *e;
}

std::vector<Event*> StartdStep::wallClockEvents() {
    std::vector<Event*> v;
    for (Event* e : {hard_wall_clock_event_.get(), soft_wall_clock_event_.get()})
        if (e != nullptr) v.push_back(e);
    return v;
}

const string& StartdStep::starterUnixPath() {
    if (starter_unix_path.empty()) {
        string dir;
        if (Startd::theStartd != nullptr) dir = Startd::theStartd->commDirectory();
        char tail[32];
        snprintf(tail, sizeof tail, "/.%d_startd_sun", StarterPid);
        starter_unix_path = dir;
        starter_unix_path += tail;
    }
    return starter_unix_path;
}

MachineQueue* StartdStep::unixStreamQueue() {
    // A master port and a rejection may both reach the first use.
    WRITE_LOCK(queue_lock_, "starter queue lock");
    if (starter_unix_stream_queue == nullptr)
        starter_unix_stream_queue = new MachineQueue(starterUnixPath().data(), SockStream);
    MachineQueue* q = starter_unix_stream_queue;
    RELEASE_LOCK(queue_lock_, "starter queue lock");
    return q;
}

int StartdStep::enQueue(OutboundTransAction* t, QvMachine* m) { return unixStreamQueue()->enQueue(t, m); }

int StartdStep::kill_starter(int sig) {
    // 0 is no starter and -1 a dead one: kill() would reach the process
    // group or every process instead.
    if (StarterPid <= 1) {
        dprintfx(D_ALWAYS, "kill_starter: Not sending signal %d to starter %d.\n", sig, StarterPid);
        return -1;
    }
    int rc = ::kill(StarterPid, sig);
    dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", sig, StarterPid);
    return rc;
}

void StartdStep::clearNTBLQueueLists() {
    char name[QV_LOCK_NAME_SIZE];
    snprintf(name, sizeof name, "%s _ntbl_tx_queue_lock", id().data());
    WRITE_LOCK(_ntbl_tx_queue_lock, name);
    // The transmit queues come with the network-table exchange: none yet.
    RELEASE_LOCK(_ntbl_tx_queue_lock, name);
}

// Later work fills these in; each says it was asked.
#define STEP_SEAM() dprintfx(D_STEP, "%s: step %s\n", __PRETTY_FUNCTION__, id().data())

int StartdStep::initialize() {
    STEP_SEAM();
    return 1;
}
int StartdStep::start_job() {
    STEP_SEAM();
    return 0;
}
int StartdStep::fetchJob() {
    STEP_SEAM();
    return 0;
}
int StartdStep::pass_open_socket(QvStream&, int) {
    STEP_SEAM();
    return 0;
}
void StartdStep::stopReUsingStreams() { STEP_SEAM(); }
int StartdStep::processStatus() {
    STEP_SEAM();
    return 0;
}
void StartdStep::queueDeferredStatus() { STEP_SEAM(); }
void StartdStep::reaper(int) { STEP_SEAM(); }
void StartdStep::failedRecovery() { STEP_SEAM(); }
int StartdStep::reconstruct(const char*, const char*) {
    STEP_SEAM();
    return 0;
}
int StartdStep::move_files() {
    STEP_SEAM();
    return 0;
}
int StartdStep::sendHierarchicalStatus(int) {
    STEP_SEAM();
    return 0;
}
int StartdStep::kill_job(int, int*) {
    STEP_SEAM();
    return 0;
}
int StartdStep::vacate_order(int, int*) {
    STEP_SEAM();
    return 0;
}
void StartdStep::restoreSMT() { STEP_SEAM(); }
int StartdStep::disableSMT() {
    STEP_SEAM();
    return 1;
}
int StartdStep::enableSMT(int) {
    STEP_SEAM();
    return 1;
}
void StartdStep::rejectJob(int, const string&) { STEP_SEAM(); }
void StartdStep::setupWallClock() { STEP_SEAM(); }
int StartdStep::createWLMClass(int) {
    STEP_SEAM();
    return 0;
}
int StartdStep::createCpuTranslationFile() {
    STEP_SEAM();
    return 0;
}
void StartdStep::traverseSwitchTables(const SwitchTableFunctor& f) {
    dprintfx(D_STEP, "%s: step %s, %s\n", __PRETTY_FUNCTION__, id().data(), f.name);
}
void StartdStep::restoreLocalNetworkTables() { STEP_SEAM(); }

#undef STEP_SEAM

void StartdStep::traceLock(Semaphore& sem, const char* fn, bool write, const char* kind) {
    const char* how = write ? "write" : "read";
    char name[QV_LOCK_NAME_SIZE];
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
    loglock(&sem, LOCK_RELEASE, LOCKLOG_RELEASE, fn, 0, name);
    sem.v();
}

void StartdStep::statusLock(const char* fn) { traceLock(_statusLock, fn, true, "statusLock"); }
void StartdStep::statusLockRead(const char* fn) { traceLock(_statusLock, fn, false, "statusLock"); }
void StartdStep::statusUnLock(const char* fn) { traceUnlock(_statusLock, fn, "statusLock"); }
void StartdStep::HStatusLock(const char* fn) { traceLock(_childrenStatusLock, fn, true, "childrenStatusLock"); }
void StartdStep::HStatusLockRead(const char* fn) { traceLock(_childrenStatusLock, fn, false, "childrenStatusLock"); }
void StartdStep::HStatusUnLock(const char* fn) { traceUnlock(_childrenStatusLock, fn, "childrenStatusLock"); }
void StartdStep::cumulativeUsageLock(const char* fn) { traceLock(_usageLock, fn, true, "usage"); }
void StartdStep::cumulativeUsageLockRead(const char* fn) { traceLock(_usageLock, fn, false, "usage"); }
void StartdStep::cumulativeUsageUnLock(const char* fn) { traceUnlock(_usageLock, fn, "usage"); }
