#include "startd/StartdStep.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fwork/MachineQueue.h"
#include "fwork/OutboundTransAction.h"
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
#include "startd/JobStepOutboundTransaction.h"
#include "startd/SendJobOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StarterProcess.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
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
    // The file objects go; the files themselves always stay on disk.
    // The status may already be gone (a subclass's own); it never reads its
    // file again while the step is destroyed.
    delete _status_file;
    _status_file = nullptr;
    if (_dispatch_usage != nullptr) delete _dispatch_usage->usageFile();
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

// ---- status and usage files

string (*StartdStep::terminatedDir)() = [] {
    return Startd::theStartd != nullptr ? Startd::theStartd->execute_dir.terminated_dir : string();
};

void StartdStep::statusFile(StatusFile* f) {
    if (_status_file != nullptr && _status_file != f) {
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
    f.save(StatusFile::DISPATCH_TIME, static_cast<int64_t>(dispatched()));
    f.save(StatusFile::IS_PRIMARY_NODE, isPrimaryNode());
    f.save(StatusFile::HIERARCHICAL_STATUS, static_cast<int>(_hstate));
    f.save(StatusFile::STARTD_ENFORCE_WALL_CLOCK, startdEnforceWallClock());
    f.save(StatusFile::ADAPTER_PREEMPTABLE, isAdapterPreemptable());
    f.save(StatusFile::ACCTING_BITS, getAcctingBits());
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

int StartdStep::restoreFromFile() {
    if (_status_file == nullptr || _status == nullptr) return StatusFile::STATUS_FILE_FAILURE;
    StatusFile& f = *_status_file;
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
        _uname = getpwuid_r(_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr ? string(pw.pw_name)
                                                                                        : string();
    }
    int64_t hard = hard_cpu_step_limit, soft = soft_cpu_step_limit, dispatch = 0;
    int key = -1, ckpt = 0, ckpt_start = 0;
    if ((rc = f.restore(StatusFile::STEP_HARD_CPU_LIMIT, hard)) != 0) return rc;
    hard_cpu_step_limit = hard;
    if ((rc = f.restore(StatusFile::STEP_SOFT_CPU_LIMIT, soft)) != 0) return rc;
    soft_cpu_step_limit = soft;
    if ((rc = f.restore(StatusFile::STARTER_PID, StarterPid)) != 0) return rc;
    if ((rc = f.restore(StatusFile::TASKCOUNT, _taskcount)) != 0) return rc;
    if ((rc = f.restore(StatusFile::JOB_KEY, key)) != 0) return rc;
    jobKey(key);
    if ((rc = f.restore(StatusFile::DISPATCH_TIME, dispatch)) != 0) return rc;
    dispatched(static_cast<time_t>(dispatch));
    if ((rc = f.restore(StatusFile::CHECKPOINTING, ckpt)) != 0) return rc;
    checkpointing(ckpt);
    if ((rc = f.restore(StatusFile::CKPT_START_TIME, ckpt_start)) != 0) return rc;
    if ((rc = f.restore(StatusFile::CKPT_END_TIME, ckpt_end_time)) != 0) return rc;
    if ((rc = f.restore(StatusFile::CKPT_RETURN_CODE, ckpt_return_code)) != 0) return rc;
    // The optional group: a missing record leaves the member as it was.
    int v = 0;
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
    if ((rc = optional(StatusFile::OLDEST_QV_VERSION, [](int) {})) == 2) return rc;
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
        if (p == start) break;
        string name(start, static_cast<int>(p - start));
        dprintfx(0x100000, "The child host restored is %s.\n", name.data());
        all_children.insert(name);
        ++taken;
    }
    return rc;
}

namespace {
std::atomic<int> step_list_index{0};
}

int StartdStep::reconstruct(const char* file_name, const char* dir) {
    static const char* fn = "virtual int StartdStep::reconstruct(const char*, const char*)";
    orphaned_starter = true;
    statusFile(new StatusFile(file_name));
    StatusFile& f = *_status_file;
    const string local = HostResolver::localName();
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
    j->id(f._schedd_host + "." + f._job_number);
    number(f._step_number);
    // The usage file is named after the step: a step known only by its
    // file takes its id from the name.
    if (id().empty() && f._job_number >= 0)
        id(f._schedd_host + "." + f._job_number + "." + f._step_number);
    pending_tx_timer->stepToBeMonitored(id());

    auto* usage = new DispatchUsage;
    dispatchUsage(usage);
    dprintfx(0x200000020ULL, "%s: DispatchUsage(%p) reference count incremented to %d\n", fn,
             static_cast<void*>(usage), usage->display_ref());
    auto* uf = new UsageFile(string(dir), id());
    usage->usageFile(uf);
    uf->fileRead();

    Status* st = nullptr;
    if (QvMachine* m = QvMachine::find_machine(local.data())) {
        st = machineStatus(*m);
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
    st->statusFile(_status_file);
    st->dispatchUsage(usage);
    if (restoreFromFile() != 0) return 0;
    cred->uid(_uid);
    cred->userName(_uname);
    return 1;
}

namespace {

// Renames without following a link at the source; the daemon's own ids.
void moveToDir(const string& from, const string& dir) {
    const char* slash = strrchr(from.data(), '/');
    const string to = dir + "/" + (slash != nullptr ? slash + 1 : from.data());
    if (rename(from.data(), to.data()) != 0)
        dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", from.data(), to.data(), errno);
}

}  // namespace

int StartdStep::move_files() {
    const string dir = terminatedDir();
    if (_status_file != nullptr) {
        if (_status_file->fileExists()) moveToDir(_status_file->fileName(), dir);
        statusFile(nullptr);
    }
    if (_dispatch_usage != nullptr && _dispatch_usage->usageFile() != nullptr) {
        UsageFile* uf = _dispatch_usage->usageFile();
        if (uf->fileExists()) moveToDir(uf->fileName(), dir);
        _dispatch_usage->usageFile(nullptr);
        delete uf;
    }
    return 0;
}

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

#define STEP_SEAM() dprintfx(D_STEP, "%s: step %s\n", __PRETTY_FUNCTION__, id().data())

bool StartdStep::preempt() {
    STEP_SEAM();
    return true;
}
int StartdStep::reCollectHierStatus() {
    STEP_SEAM();
    return 0;
}
void StartdStep::last_acct_event() { STEP_SEAM(); }
void StartdStep::set_best_usage() { STEP_SEAM(); }
void StartdStep::createCpuAssignmentFile() { STEP_SEAM(); }
void StartdStep::stopCkptInterval() { STEP_SEAM(); }
#undef STEP_SEAM

void StartdStep::step_dies() {
    static const char* fn = "void StartdStep::step_dies()";
    lock(fn, __LINE__);
    saved_StarterPid = StarterPid;
    StarterPid = -1;
    set_best_usage();
    last_acct_event();
    if (checkpointing()) {
        if (needsAffinity()) createCpuAssignmentFile();
        checkpointing(0);
    }
    if (Startd* d = Startd::theStartd) {
        d->Starters.dequeueSoftCkptLimit(this);
        d->Starters.dequeueHardCkptLimit(this);
    }
    stopCkptInterval();
    if (getStepVars().checkpoint != 0 && mode() == PARALLEL) {
        in_addr a{};
        if (inet_aton(masterAddressVirtual().data(), &a) == 0)
            dprintfx(D_ALWAYS, "%s: Unable to convert master virtual address \"%s\" to an in_addr.\n", fn,
                     masterAddressVirtual().data());
        // The machine tables keep no virtual addresses yet: nothing to remove.
    }
    unlock(fn, __LINE__);
    processStatus();
}

void StartdStep::cleanup_dir(unsigned uid) {
    // Only the execute directory's step directories are known here; a
    // checkpointable step's directory comes with the checkpoint settings.
    if (getStepVars().checkpoint != 0) return;
    if (mode() != SERIAL) return;
    if (!StatusFile::validStepId(id())) {
        dprintfx(D_ALWAYS, "%s: step id \"%s\" cannot name a directory; nothing is removed.\n", __PRETTY_FUNCTION__,
                 id().data());
        return;
    }
    const string dir = executeDir();
    if (dir.empty()) return;
    const string path = dir + "/" + id();
    if (Startd* d = Startd::theStartd) d->execute_dir.cleanup_dir(path.data(), uid);
}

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
        if (s->_is_departure_node && d != nullptr) d->execute_dir.delete_status_files(s->id());
    }
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
}

void StartdStep::removeUnknownStep() {
    static const char* fn = "void StartdStep::removeUnknownStep()";
    Startd* d = Startd::theStartd;
    if (isTerminated()) {
        StartdStep* found = d != nullptr ? d->Starters.getEntry(id()) : nullptr;
        if (found != nullptr) {
            StartdStep::relRef(found, fn, __LINE__);
            dprintfx(0x100000, "%s: Terminated job step %s is removed from this node.\n", fn, id().data());
            eliminateJobStepFromNode();
        } else {
            dprintfx(0x100000,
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
    _orphaned_by_schedd = true;
    auto* copy = new string(id());
    int rc = Thread::start(Thread::default_attrs, &Startd::removeJob, copy, Thread::UNCONTROLLED_THREAD,
                           "Startd::removeJob");
    if (rc < 0) {
        delete copy;
        dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
        exitProcess(1);
    }
}

void StartdStep::eliminateJobStepFromNode() {
    static const char* fn = "void StartdStep::eliminateJobStepFromNode()";
    Startd* d = Startd::theStartd;
    if (d != nullptr) {
        d->Starters.removeEntry(this);
        releaseShutdownCount();
    }
    lock(fn, __LINE__);
    cleanup_dir(0xFFFFFFFFu);
    if (StarterPid > 0 && d != nullptr) d->clean_starter_log(StarterPid);
    unlock(fn, __LINE__);
    if (d != nullptr) d->execute_dir.delete_status_files(id());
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

constexpr int64_t UnlimitedCpu = INT64_MAX;

}  // namespace

int64_t StartdStep::limitsFactor(int64_t limit, int taskcount) {
    if (taskcount <= 1 || limit == UnlimitedCpu || limit < 0) return limit;
    if (limit > UnlimitedCpu / taskcount) return UnlimitedCpu;
    return limit * taskcount;
}

int StartdStep::initialize() {
    static const char* fn = "virtual int StartdStep::initialize()";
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
    _taskcount = tasks > 0 ? tasks : 1;
    // The model has one CPU step limit: it bounds both.
    soft_cpu_step_limit = limitsFactor(getStepVars().stepCpuLimit);
    hard_cpu_step_limit = limitsFactor(getStepVars().stepCpuLimit);
    pending_tx_timer->stepToBeMonitored(id());

    const string dir = executeDir();
    auto* usage = new DispatchUsage;
    dispatchUsage(usage);
    dprintfx(0x200000020ULL, "%s: DispatchUsage(%p) reference count incremented to %d\n", fn,
             static_cast<void*>(usage), usage->display_ref());
    if (usage->usageFile() != nullptr) delete usage->usageFile();
    usage->usageFile(new UsageFile(dir, id()));
    statusFile(new StatusFile(id(), dir));

    const string local = HostResolver::localName();
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = getFirstMachine(link); m != nullptr; m = getNextMachine(link)) {
        if (Machine::nameCompare(m->name().data(), local.data()) != 0) continue;
        Status* st = machineStatus(*m);
        if (st == nullptr) break;
        _status = st;
        st->statusFile(_status_file);
        st->dispatchUsage(usage);
        return 0;
    }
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

int StartdStep::alreadyTerminated() {
    const string path = terminatedDir() + "/" + StatusFile::Prefix + "." + id();
    struct stat st {};
    if (::stat(path.data(), &st) != 0) return 0;
    StatusFile f(path.data());
    int64_t when = 0;
    if (f.restore(StatusFile::DISPATCH_TIME, when) != 0) return 0;
    return sameDispatch(static_cast<time_t>(when), dispatched()) ? 1 : 0;
}

int StartdStep::accept_start_job_request() {
    static const char* fn = "int StartdStep::accept_start_job_request()";
    Startd* d = Startd::theStartd;
    if (d == nullptr || _status_file == nullptr) return 0;
    StarterTable& table = d->Starters;
    table.writeLockTable(fn);
    int rc = 0;
    bool io_error = false;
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
            holder->addStep(rebuilt);
            StartdStep::getRef(rebuilt, fn, __LINE__);
            const string dir = executeDir();
            const string file = _status_file->fileName();
            rc = rebuilt->reconstruct(file.data(), dir.data()) ? compare(rebuilt) : -1;
            // The rebuilt step must not take this step's files with it.
            rebuilt->detachFiles();
            StartdStep::relRef(rebuilt, fn, __LINE__);
        }
    } else if (created == StatusFile::STATUS_FILE_FAILURE) {
        io_error = true;
    } else {
        if (saveToFile() == StatusFile::STATUS_FILE_FAILURE || _status == nullptr ||
            _status->state(Status::STATE_PENDING) == StatusFile::STATUS_FILE_FAILURE) {
            io_error = true;
        } else if (alreadyTerminated()) {
            dprintfx(D_ALWAYS, "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
                     id().data(), dispatchText(dispatched()).data());
            delete_files();
            rc = 2;
        } else {
            d->execute_dir.delete_status_files(id());
            rc = 1;
        }
    }
    if (io_error) {
        delete_files();
        rc = 0;
    }
    table.unlockTable(fn);
    // Mail and drain outside the table lock: the drain takes it.
    if (io_error) d->handleIOerror();
    return rc;
}

int StartdStep::start_job() {
    static const char* fn = "virtual int StartdStep::start_job()";
    Startd* d = Startd::theStartd;
    if (d == nullptr) return 0;
    StarterTable& table = d->Starters;
    StarterProcess* prestarted = nullptr;
    if (!table.availablePrestarterPids().empty())
        prestarted = table.getAvailableStarterProcess(true);
    else
        dprintfx(0x100000, "GETSTARTER: NO Pre Started Starter found.\n");
    StarterProcess* fresh = nullptr;
    if (prestarted == nullptr) {
        fresh = new StarterProcess(&table);
        fresh->enable_checkpointing = getStepVars().checkpoint != 0 ? 1 : 0;
    }
    prestarted_starter_ = prestarted != nullptr;
    dprintfx(0x100000, "Step %s: Got the Quarv_starter\n", id().data());
    auto done = [&](int rc) {
        if (prestarted != nullptr) prestarted->release();
        if (fresh != nullptr) fresh->release();
        dprintfx(0x20000, "JOB_START: done with rc=%d.\n", rc);
        return rc;
    };
    if (!(StarterPid > 0 && _is_arrival_node)) {
        StarterPid = prestarted != nullptr ? prestarted->assignJobStep(this) : fresh->exec_starter(id());
        if (StarterPid <= 0) {
            StarterPid = 0;
            return done(0);
        }
        // Both forms counted the starter for the shutdown wait.
        holdShutdownCount();
    }
    dprintfx(0x100000, "JOB_START: Step %s: Starting. Starter process id = %d\n", id().data(), StarterPid);
    if (getStepVars().checkpoint == 0) {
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
    Flags = STEP_FLAG_STARTED;
    dprintfx(0x20000, "JOB_START: changing the job state to STARTD_JOB_PENDING.\n");
    change_state(STARTD_JOB_PENDING);
    dprintfx(0x20000, "JOB_START: updating accounting event.\n");
    startTime_ = static_cast<int>(clock());
    dprintfx(0x20000, "JOB_START: monitoring wall clock limits.\n");
    monitorWallClock();
    dprintfx(0x20000, "JOB_START: updating status file.\n");
    bool error = false;
    if (_status_file == nullptr || _status_file->save(StatusFile::STARTER_PID, StarterPid) != 0) {
        dprintfx(D_ALWAYS, "JOB_START: %s cannot write to status file, errno = %d\n", id().data(), errno);
        error = true;
    } else {
        dprintfx(0x20000, "JOB_START: status file has been update successfully.\n");
        if (StarterPid == 0) error = true;
        if (!error && isPrimaryNode() && _status != nullptr &&
            _status->startTime(startTime_) == StatusFile::STATUS_FILE_FAILURE) {
            dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id().data(), errno);
            error = true;
        }
    }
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
        dprintfx(0x20000, "JOB_START: send JobStepOutboundTransaction to starter.\n");
        enQueue(new JobStepOutboundTransaction(this), StartdMachine::local());
    }
    int rc = StarterPid;
    if ((d->startd_environment_flags & Startd::ENV_NTBL_BARRIER) != 0) {
        Machine* schedd = job() != nullptr ? Machine::find_machine(job()->scheddHost().data()) : nullptr;
        if (schedd != nullptr) {
            dprintfx(0x20000000000ULL,
                     "BARRIER: Step %s is waiting for other nodes before processing local network table.\n",
                     id().data());
            dprintfx(D_STEP, "%s: the barrier (16) for step %s is sent with the step's outbound transactions.\n", fn,
                     id().data());
            schedd->rel_ref(fn);
        }
    } else if (!_is_arrival_node) {
        StartdStep::getRef(this, fn, __LINE__);
        const int t = Thread::start(Thread::default_attrs, &StartdStep::startProcessLocalNetworkTables, this,
                                    Thread::UNCONTROLLED_THREAD, "StartdStep::startProcessLocalNetworkTables");
        if (t < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start new thread to run process local network tables for step %s. rc = %d.\n",
                     fn, id().data(), t);
            StartdStep::relRef(this, fn, __LINE__);
            rc = 0;
        }
    } else {
        dprintfx(0x200, "%s: Migration is in progress for step %s, network tables will not be procesed now\n", fn,
                 id().data());
    }
    return done(rc);
}

void StartdStep::startProcessLocalNetworkTables(void* arg) {
    static const char* fn = "static void StartdStep::startProcessLocalNetworkTables(void*)";
    auto* s = static_cast<StartdStep*>(arg);
    // Without network usages there are no local tables to load.
    dprintfx(D_STEP, "%s: step %s has no local network tables.\n", fn, s->id().data());
    StartdStep::relRef(s, fn, __LINE__);
}

int StartdStep::monitorWallClock() { return 0; }

void StartdStep::alertNTBLsources() { dprintfx(D_STEP, "%s: step %s\n", __PRETTY_FUNCTION__, id().data()); }

void StartdStep::initSequenceVectors() { dprintfx(D_STEP, "%s: step %s\n", __PRETTY_FUNCTION__, id().data()); }

void StartdStep::buildLocalNetworks() {
    // No network usage: nothing to build, the start decision follows.
    if (Startd* d = Startd::theStartd) d->Starters.start_job_request(this);
}

void StartdStep::allChildren(const Vector<string>& destinations) {
    all_children.clear();
    for (int i = 0; i < destinations.size(); ++i) all_children.insert(destinations[i]);
}

void StartdStep::releaseShutdownCount() {
    if (!holds_shutdown_count_.exchange(false)) return;
    if (Startd* d = Startd::theStartd) d->Starters.decrShutdownActiveCount();
}

int StartdStep::fetchJob() {
    // Waits until the 88 has ended, whatever its outcome.
    dprintfx(D_STEP, "%s: Fetching step %s from its starter (pid %d).\n", __PRETTY_FUNCTION__, id().data(), StarterPid);
    auto done = std::make_shared<Semaphore>(0, 0);
    enQueue(new SendJobOutboundTransaction(this, done), StartdMachine::local());
    done->p();
    return 0;
}
