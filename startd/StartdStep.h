#pragma once
// The startd's own job step: the starter that runs it and the socket to it,
// the startd-side state and flags, this machine's status of the step, its
// usages, its place in the tree of startds and its network tables.
//
// A reference on a step is a reference on its job (StartdStep::getRef and
// StartdStep::relRef), which owns the step.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "energy/EnergyUsage.h"
#include "energy/HwUsage.h"
#include "job/Job.h"
#include "job/QvLimit.h"
#include "job/Rusage.h"
#include "job/Status.h"
#include "job/Step.h"
#include "startd/PendingTxTimer.h"
#include "startd/QvSwitchTableList.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "util/BitArray.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/Vector.h"

class NetworkTableOutboundTransaction;
class NetworkTableTxQueues;
class PendingStartdTxs;
class QvAdapter;
class QvSwitchAdapter;
class QvSwitchTable;
class StartdMachine;
class StepSwitchTableFunctor;

class DispatchUsage;
class MachineQueue;
class OutboundTransAction;
class QvMachine;
class QvSocket;
class QvStream;
class StatusFile;

class StartdStep : public Step {
public:
    // Startd-side states: one value at a time (not a bit set).
    enum {
        STARTD_JOB_IDLE = 1,
        STARTD_JOB_RUNNING = 2,
        STARTD_JOB_KILLED = 4,
        STARTD_JOB_VACATED = 8,
        STARTD_JOB_SUSPENDED = 16,
        STARTD_JOB_RECOVERING = 128,
        STARTD_JOB_PENDING = 2048,
        STARTD_JOB_COMPLETED = 4096,
        STARTD_JOB_TERMINATING = 16384,
    };
    enum {
        STEP_FLAG_STARTED = 0x4,
        STEP_FLAG_USAGE_TAKEN = 0x10,
        STEP_FLAG_SOFT_CPU_LIMIT = 0x20,
        STEP_FLAG_HARD_CPU_LIMIT = 0x40,
        STEP_FLAG_KILLED = 0x100,
        STEP_FLAG_POLICY_KILL = 0x800,
        STEP_FLAG_POLICY_VACATE = 0x1000,
        STEP_FLAG_STEP_SENT = 0x2000,
        STEP_FLAG_RECOVERY_STARTER = 0x4000,
        STEP_FLAG_FROM_TERMINATED_DIR = 0x8000,
        STEP_FLAG_HIC_RECONSTRUCT = 0x10000,
        STEP_FLAG_SCHEDD_CHANGED = 0x20000,
    };
    enum rc_stop_resume { SUCCESS = 0, FAIL_WIN = 1, FAIL_KE = 2, STEP_TERMINATED = 3 };
    enum ckpt_type { CKPT_ORDER_SYNC = 0, CKPT_ORDER_ASYNC = 1, FLUSH_ORDER = 2, INTERVAL = 3, USER = 4 };
    // Parallel modes beyond the framework's three.
    static constexpr int MODE_NQS = 3;
    // Step variable flag bits read here.
    static constexpr unsigned STEPVARS_RESTART_FROM_CKPT = 0x2;
    static constexpr unsigned STEPVARS_DSTG_IN = 0x800;
    static constexpr unsigned STEPVARS_DSTG_OUT = 0x1000;

    explicit StartdStep(int flags = 0);
    ~StartdStep() override;
    StartdStep(const StartdStep&) = delete;
    StartdStep& operator=(const StartdStep&) = delete;

    // The framework's step creation function in the startd.
    static Context* createStartdStep();
    // Installs createStartdStep for every step the framework decodes.
    static void install();

    // A reference on the step is one on its job; a null step or job is
    // traced with the caller's line and takes none. The job's new count, or -1.
    static int getRef(StartdStep* s, const char* caller, int line);
    static int relRef(StartdStep* s, const char* caller, int line);

    // Where change_state takes its time from.
    static time_t (*clock)();

    int verify_content() override;
    // Streaming a startd step never takes the context lock.
    void contextLock(QvStream*) override {}
    void contextReadLock(QvStream*) override {}
    void contextUnLock(QvStream*) override {}
    int switchTableCount() override { return _switch_table_count; }
    void switchTableCount(int n) { _switch_table_count = n; }

    int isTerminated();
    int isPrimaryNode();
    void change_state(int new_state);
    int isPreemptable();
    int findAcctChild(const string& ac);
    int newStatusUpdate(const string& child);
    static unsigned long AdjustMemoryResult(long ConfigureMemory, unsigned long requiredMemory);

    // The starter's socket: computed once from the communication directory
    // and the starter's pid at that time.
    const string& starterUnixPath();
    // The queue to the starter's socket, created once.
    MachineQueue* unixStreamQueue();
    // Hands t to the starter's queue, which owns it from then on.
    virtual int enQueue(OutboundTransAction* t, QvMachine* m);
    // A recovery starter has a socket of its own: the next use makes a new
    // queue to it. The old queue is kept until releaseRetiredStarterQueue,
    // which the caller runs without the step's lock (the old queue's sender
    // may be waiting for it).
    void replaceStarterQueue();
    void releaseRetiredStarterQueue();
    // Signals the step's starter; never a pid of 1 or less.
    int kill_starter(int sig);
    // A new connection to the starter's descriptor socket ("_pos_sun"), which
    // the caller owns; null when the starter cannot be reached.
    QvSocket* contact_starter();
    // Reusable streams to a machine's startd port, asked for once per step.
    void reUseConnections(QvMachine* machine);
    // Thread body: withdraws the requests under the step's lock and lets go
    // of the reference on the step's job its starter took.
    static void stopReusingStreamsThread(void* step);
    // That body, and the cleanup's, on a thread of their own holding a
    // reference on the step; a thread that cannot start is logged under
    // prefix and the reference given back (the status senders' ends).
    static void stopReusingStreamsOnThread(StartdStep* s, const char* prefix, const char* caller);
    static void cleanupOnThread(StartdStep* s, const char* prefix, const char* caller);
    // The machines the step asked reusable streams of; null when none.
    std::vector<QvMachine*>* reusableStreamsMachlist() const { return reusable_streams_machlist; }
    // Takes l over (the old list's requests are withdrawn first).
    void reusableStreamsMachlist(std::vector<QvMachine*>* l);
    // Calls owned by later work: each logs the call and answers the neutral
    // result, and each is overridable.
    virtual int initialize();
    virtual int start_job();
    virtual int fetchJob();
    virtual int pass_open_socket(QvStream& stream, int value);
    virtual void stopReUsingStreams();
    virtual int processStatus();
    virtual void queueDeferredStatus();
    // The starter ended with the wait status (a reference on the step is
    // held, no lock).
    virtual void reaper(int status);
    // Closes a step whose status file or starter cannot be used.
    virtual void failedRecovery();
    // Makes the status final after the starter died without a final
    // report: 1 when the state changed.
    int validateStatus();
    // A recovery starter could not be started: the status is made final
    // and the step dies. The caller holds no step or status lock.
    void recoveryNotStarted();
    virtual int reconstruct(const char* file, const char* dir);
    virtual int move_files();
    virtual int sendHierarchicalStatus(int final_status);
    virtual int kill_job(int kind, int* rc);
    virtual int vacate_order(int sig, int* rc);
    virtual void restoreSMT();
    virtual int disableSMT();
    virtual int enableSMT(int state);
    virtual void rejectJob(int code, const string& message);
    // The rejection itself (rejectJob adds the network-table trace).
    void doRejectJob(int code, const string& message);
    // The reason text of a rejection code (empty for a code without one);
    // supplementary text completes codes 27 and 28.
    string rejectReasonText(int code, const string& supplementary);
    // A recovery starter for a step whose starter is gone (the caller holds
    // the step's write lock): the new starter's pid, 0 or less when none
    // could be started (then the caller, without its locks, calls
    // recoveryNotStarted).
    virtual int recover_starter();
    // Arms one wall-clock timer (soft first) and its waiting thread: the
    // thread start result, 0 when nothing was armed.
    virtual int setupWallClock();
    // A wall-clock limit of the step has no timer yet.
    bool wallClockToArm();
    virtual int createWLMClass(int enforce);
    // Neither changes nor deletes a class here (both -1): the deletion
    // helper removes it once the starter has ended.
    virtual int changeWLMClass(int res_type, unsigned long res_val);
    virtual int deleteWLMClass();
    virtual int createCpuTranslationFile();
    // The local tables in the status file: 1 when both records were written
    // (a step without local tables, or with a table lacking its KTB block
    // where one is needed, is rejected with 27 and nothing is written).
    virtual int saveLocalNetworkTables();
    // Back from the status file into the local list, consumed again by the
    // adapters: 1 when restored or nothing to restore, 0 on failure (what
    // was restored before the failure stays and is consumed).
    virtual int restoreLocalNetworkTables();
    // Size of one saved table record: ten 32-bit words.
    static constexpr int NetworkTableRecordSize = 40;
    // The network-table calls of the migration commands: unload the step's
    // tables, empty its table lists (with migration the local tables stay;
    // the count becomes 0 either way).
    virtual void unloadSwitchTables();
    virtual void clearNetworkTableList(int migration);
    // The step's node usage and resource-set request, as the start decision
    // reads them. The usage is the one the step arrived with (shared when it
    // carries none); the model does not carry the request yet: no CPU binding.
    enum { SHARED = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3 };
    virtual int sharingType() {
        const int usage = Step::sharingType();
        return usage == SHARING_UNSET ? SHARED : usage;
    }
    // 1 when the step asks for CPUs to be bound (a resource set, CPU binding
    // or at least one consumable CPU); needsAffinity when it wants affinity.
    virtual int wantsCpuAssignment() { return 0; }
    virtual int needsAffinity() { return 0; }
    // Nothing to stop: the step's WLM limits go with its class.
    void stopWLMEnforcement() {}
    // Releases the per-table queues objects, and the target entries.
    void clearNTBLQueueLists();
    void clearTargetStartds();

    // The step's status and usage files. The step owns both file objects;
    // the files themselves outlive it.
    int saveToFile();
    int restoreFromFile();
    void delete_files();
    void detachFiles();
    StatusFile* statusFile() const { return _status_file; }
    // Takes f (the status then writes its records there).
    void statusFile(StatusFile* f);
    // Where move_files puts the files (the startd's terminated directory).
    static string (*terminatedDir)();
    // CHILDREN_LIST holds at most this many names.
    static constexpr int MaxChildrenSaved = 64;
    const string& parentNode() const { return _parent_node; }
    void parentNode(const string& n) { _parent_node = n; }
    void children(int n) { _children = n; }
    void level(int l) { _level = l; }
    void hstate(Status::state_code s) { _hstate = s; }
    Vector<string>& allChildren() { return all_children; }
    int64_t hardCpuStepLimit() const { return hard_cpu_step_limit; }
    int64_t softCpuStepLimit() const { return soft_cpu_step_limit; }
    void cpuStepLimits(int64_t hard, int64_t soft) {
        hard_cpu_step_limit = hard;
        soft_cpu_step_limit = soft;
    }
    int primaryNodeValue() const { return is_primary_node; }

    // The end of the step on the node.
    // The starter is gone (the caller holds _statusLock, not the step lock).
    void step_dies();
    // Thread body: the caller took a reference on the step's job for it.
    static void stepCleanupThread(void* step);
    // Removes the step's working directory as uid (0xFFFFFFFF: its owner).
    virtual void cleanup_dir(unsigned uid);
    void removeUnknownStep();
    void eliminateJobStepFromNode();
    // Where the step's working directory lives (the startd's execute
    // directory), and how the startd ends when a thread cannot start.
    static string (*executeDir)();
    static void (*exitProcess)(int code);
    // Calls owned by later work: each logs the call and is overridable.
    virtual bool preempt();
    virtual int reCollectHierStatus();
    // Closes the step's open status cycle (the caller holds _childrenStatusLock).
    virtual void cleanHierarchicalStatus();
    virtual void last_acct_event();
    // The status and accounting cycles of the step's tree (the caller holds
    // _childrenStatusLock, except for update_hierarchical_information, which
    // runs under the step's lock).
    virtual void resetHierarchicalStatus();
    virtual void anyChildrenFailed(const Vector<string>* f_childs);
    virtual void sendHierarchicalAcct();
    virtual void clearHierarchicalAcct();
    void update_hierarchical_information(Vector<string>* d_node_list, Vector<string>* a_node_list);
    void addReportedChild(const string& child) { reported_children_names.insert(child); }
    void clearReportedChildren() { reported_children_names.clear(); }
    void addTerminatedChild(const string& name) { terminated_children_names.insert(name); }
    bool childHasTerminated(const string& name);
    void addAcctChild(const string& name) { acct_children_names.insert(name); }
    int findFailedChild(const string& name);
    int failedChildCount() const { return failed_children_names.size(); }
    int terminatedChildrenCount() const { return terminated_children_names.size(); }
    void clearFailedChildren() { failed_children_names.clear(); }
    Vector<string>& failedChildrenNames() { return failed_children_names; }
    Vector<string>& terminatedChildrenNames() { return terminated_children_names; }
    int hState() const { return _hstate; }
    int exptState() const { return _expt_state; }
    const string& parent() const { return _parent_node; }
    void reportedChildren(int n) { reported_children = n; }
    void acctReportedChildren(int n) { acct_reported_children = n; }
    // Whether the open status cycle took a reference on the job (a cycle
    // restored after a restart holds none).
    bool cycleHoldsJobRef() const { return cycle_holds_ref_; }
    void cycleHoldsJobRef(bool held) { cycle_holds_ref_ = held; }
    // The network neighbours' received marks (one per neighbour).
    SimpleVector<BitArray>& receivedPackages() { return received_packages; }
    SimpleVector<string>& hierarchyNeighbors() { return hierarchy_neighbors; }
    // The wait of the pending-transaction timer, in seconds.
    static int pendingTxWait();
    // Opens the status cycle with its first state: the job reference of the
    // cycle, the saved state and the failed children counted.
    // The save's result (STATUS_FILE_FAILURE logs failure).
    int openStatusCycle(Status::state_code first, const char* failure);
    // Where a set goes: the schedd (true) or the parent startd.
    bool hierToSchedd(int to_schedd);
    virtual void set_best_usage();
    virtual void createCpuAssignmentFile();
    // Adds the step's virtual master address to the parallel master's
    // machine record; throws QvError when it cannot.
    virtual void setupVirtualMaster();
    // The CPU map files' directory and the (task id, CPUs) pairs of the
    // step's non-master task instances here, with the smallest id.
    string cpuMapDir(bool assignment);
    int cpuAssignments(std::vector<std::pair<int, std::vector<int>>>& out);
    virtual void stopCkptInterval();
    // The checkpoint times and result are the step's own (Step), which
    // the library's update handling writes.
    void ckptState(int end_time, int rc) {
        ckptEndTime(end_time);
        ckptReturnCode(rc);
    }

    // The lock table's other locks.
    void statusLock(const char* fn = __builtin_FUNCTION());
    void statusLockRead(const char* fn = __builtin_FUNCTION());
    void statusUnLock(const char* fn = __builtin_FUNCTION());
    // Whether this thread holds the status lock for writing.
    bool statusLockedByThisThread() const { return status_lock_writer_.load() == std::this_thread::get_id(); }
    int statusLockValue() { return _statusLock.getValue(); }
    Semaphore& getStatusLock() { return _statusLock; }
    void HStatusLock(const char* fn = __builtin_FUNCTION());
    void HStatusLockRead(const char* fn = __builtin_FUNCTION());
    void HStatusUnLock(const char* fn = __builtin_FUNCTION());
    int HStatusLockValue() { return _childrenStatusLock.getValue(); }
    Semaphore& getHStatusLock() { return _childrenStatusLock; }
    void cumulativeUsageLock(const char* fn = __builtin_FUNCTION());
    void cumulativeUsageLockRead(const char* fn = __builtin_FUNCTION());
    void cumulativeUsageUnLock(const char* fn = __builtin_FUNCTION());
    int cumulativeUsageLockValue() { return _usageLock.getValue(); }
    Semaphore& getCumulativeUsageLock() { return _usageLock; }

    int getFlags() const { return Flags; }
    int isFlagSet(int f) const { return (Flags & f) != 0; }
    void addFlag(int f) { Flags |= f; }
    void remFlag(int f) { Flags &= ~f; }
    int startdJobState() const { return State; }
    int stateTimer() const { return StateTimer; }
    int pid() const { return StarterPid; }
    void pid(int p) { StarterPid = p; }
    int spid() const { return saved_StarterPid; }
    uid_t uid() const { return _uid; }
    void uid(uid_t u) { _uid = u; }
    const string& uname() const { return _uname; }
    const string& className() const { return class_name; }
    void className(const string& c) { class_name = c; }
    Status* status() const { return _status; }
    void status(Status* s) { _status = s; }
    DispatchUsage* dispatchUsage() const { return _dispatch_usage; }
    // Holds one reference on d (and lets the old one go).
    void dispatchUsage(DispatchUsage* d);
    int taskcount() const { return _taskcount; }
    void taskcount(int n) { _taskcount = n; }
    bool orphanedStarter() const { return orphaned_starter; }
    void orphanedStarter(bool o) { orphaned_starter = o; }
    bool orphanedJobStep() const { return _orphaned_by_schedd; }
    bool departureNode() const { return _is_departure_node; }
    bool arrivalNode() const { return _is_arrival_node; }
    int pendingPreempt() const { return _pending_preempt; }
    const string& purgeCommandHost() const { return purge_command_host; }
    int purgeCommandPort() const { return purge_command_port; }
    int isStopped() const { return _stopped; }
    const string& currentCkptDir() const { return current_ckpt_dir; }
    void currentCkptDir(const string& d) { current_ckpt_dir = d; }
    // The checkpoint mark came from the schedd's announcement (215) and no
    // order has been taken for it yet on this node.
    bool ckptAnnounced() const { return ckpt_announced; }
    void ckptAnnounced(bool a) { ckpt_announced = a; }
    bool clearSwitchDataForMigration() const { return clear_switch_data_for_migration; }
    void clearSwitchDataForMigration(bool c) { clear_switch_data_for_migration = c; }
    QvLimit& currentCkptTimeLimit() { return current_ckpt_time_limit; }
    void setPendingStateTimer(int t) { PendingStateTimer = t; }
    PendingTxTimer* pendingTxTimer() const { return pending_tx_timer; }
    Vector<string>& acctChildrenNames() { return acct_children_names; }
    Vector<string>& reportedChildrenNames() { return reported_children_names; }
    QvSwitchTableList& networkTables() { return _network_tables; }
    QvSwitchTableList& localNetworkTables() { return _local_network_tables; }
    QvSwitchTableList& childrenPartialNetworkTables() { return _children_partial_network_tables; }
    // ---- the exchange of tables between the step's startds
    // The next send sequence number for a neighbour of the step's
    // hierarchy; -1 (logged) for a host that is none. A node alone has no
    // neighbours.
    virtual int getSequence(string host);
    // 0 new from the neighbour (now marked), 1 a duplicate, -1 no
    // neighbours, -2 not a neighbour, -3 a number outside the neighbour's
    // marks (nothing is written).
    int checkAndMarkSequence(string node_name, int val);
    // Whether the name is one of the step's neighbours.
    bool isNeighbor(const string& node_name);
    // Sets or clears one mark: 1 done, -1, -2 and -3 as above.
    int markSequence(string node_name, int val, bool flag);
    // The size of each neighbour's receive marks.
    int sequenceMarksSize() const { return seq_marks_size_; }
    // Hands a network-table transaction for the startd of mach to a queue,
    // which owns it from then on: one connection per transaction, the
    // table's own queue to the target, or the target's startd queue, by the
    // daemon's connection switch.
    virtual void queueNTBLTx(NetworkTableOutboundTransaction* cmd, StartdMachine* mach);
    // Sends a table to the startd of node_name with that neighbour's next
    // sequence number (hop is not used).
    virtual void sendNetworkTable(string& node_name, QvSwitchTable* stable, int hop = 0);
    // To every direct child (a table from the parent).
    void fanoutNetworkTableToChildren(QvSwitchTable* stable);
    // To every ready direct child, kept for the others.
    void sendNetworkTableToChildren(QvSwitchTable* stable);
    // A table that arrived from the startd of qvmachine: from the parent it
    // completes the tables, from anyone else it is a child's.
    virtual void receiveHierarchicalNTBL(QvMachine* qvmachine, QvSwitchTable* network_table);
    // Thread body: argv holds the step, the sender machine and the table,
    // each with a reference that the entry gives back; argv is freed.
    static void startReceiveHierarchicalNTBL(int argc, char** argv);
    // The per-table queues object of the table, made on first use, with a
    // reference for the caller.
    NetworkTableTxQueues* getNTBLQueueList(QvSwitchTable* table);
    int ntblQueueListCount();
    // The target is ready for this step's tables: what was held for it goes out.
    void markTargetReady(StartdMachine* target);
    // A fresh copy of failed_tx is held until target is ready (or sent at
    // once when it is); failed_tx stays with the caller.
    void reTryNTBLtx(NetworkTableOutboundTransaction* failed_tx, StartdMachine* target);
    // The target entry of a machine (null when none), without a reference.
    PendingStartdTxs* pendingTarget(StartdMachine* target);
    // Hands t to the startd queue of m (the alerts to the children).
    virtual void queueStartdTx(QvMachine* m, OutboundTransAction* t);
    // This node's name in the exchange (the local machine's).
    virtual string localNodeName();
    // The kept tables of the direct child at position i (1 to children()).
    QvSwitchTableList* childSaveTables(int i);
    // Where the daemon's switches and scale factor come from (tests set them).
    virtual unsigned ntblEnvironment();
    virtual int ntblScaleFactor();
    MachineStatusSet& childrenStatus() { return children_status; }
    MachineStatusSet& childrenAcctStatus() { return children_acct_status; }
    // The step owns what it is given here.
    void addNeighborLock(Semaphore* s) { neighbor_locks.insert(s); }
    void addChildSaveTables(QvSwitchTableList* l) { _child_save_tables.push_back(l); }
    // The events of the hard and soft wall-clock timers, made on first use;
    // destruction posts them (code 1) so that their waiters end.
    Event& wallClockEvent(bool hard);
    // The data-staging flag bits of the step variables.
    int isDataStaging();

    // Members read by the table's dumps and tests.
    int hstate() const { return _hstate; }
    int expectedState() const { return _expt_state; }
    void expectedState(Status::state_code s) { _expt_state = s; }
    int sendStatusHier() const { return _send_status_hier; }
    void sendStatusHier(int v) { _send_status_hier = v; }
    int level() const { return _level; }
    int reportedChildren() const { return reported_children; }
    int acctReportedChildren() const { return acct_reported_children; }
    int elapseTime() const { return elapse_time; }
    int runCount() const { return run_count; }
    int pendingStateTimer() const { return PendingStateTimer; }
    int children() const { return _children; }
    int startTime() const { return startTime_; }
    int stopRc() const { return _stop_rc; }
    int resumeRc() const { return _resume_rc; }
    int timeSliceCounter() const { return time_slice_counter; }
    int needsToBeStopped() const { return _needs_to_be_stopped; }
    double gips() const { return gips_; }

    // ---- status processing
    // A new status from the starter, stored in _status (the caller holds
    // _statusLock for write).
    void receive_status();
    // The startd-side reaction to a status state (the caller holds the
    // step's lock).
    void handle_state_change(Status::state_code state);
    // Straight to the schedd; ends the table entry of a terminated step.
    virtual int processStatusAlways();
    virtual void processStatusFinal();
    // Holds a READY back until the local network tables are loaded.
    void processReadyStatus(int ready);
    // 1 when the connection is the step's own starter: the startd's Unix
    // socket, a root peer whose pid is StarterPid (read under the step's
    // lock); a refusal is logged.
    int fromStarter(QvStream& stream, const char* who);
    Rusage& stepUsageCumulative() { return step_usage_cumulative; }
    Rusage& starterUsageCumulative() { return starter_usage_cumulative; }
    // Calls owned by later work: each logs the call and does the least.
    virtual int areNetworkTablesLoaded();
    virtual int networkUsageCount() { return static_cast<int>(networkUsages().size()); }
    virtual void sendMigrateFailed();
    virtual void sendMigrateReady();
    // Merge this machine's record into the status or accounting cycle and
    // send the set up when it is complete (the caller holds
    // _childrenStatusLock).
    virtual void updateHierarchicalAcct(Status& s);
    virtual void updateHierarchicalStatus(Status& s);
    virtual void stopStepProcesses();
    // Suspends (resumes) the armed wall-clock timers: the wall-clock seconds
    // used so far, 0 when no timer changed state.
    virtual int ignoreWallClock();
    virtual void startCkptInterval();
    virtual void set_energy_data();
    virtual void queueCkptUpdate(class QvMachine* schedd);
    virtual void queueAcctUpdate(class QvMachine* schedd);
    virtual void queueBarrier(class QvMachine* schedd);
    virtual void queueCompleteJob();
    // What processStatus and the transactions read and tests set.
    void orphanedJobStep(bool o) { _orphaned_by_schedd = o; }
    void departureNode(bool d) { _is_departure_node = d; }
    void arrivalNode(bool a) { _is_arrival_node = a; }
    void okToSendMigrateReady(bool v) { ok_to_send_migrate_ready = v; }
    bool okToSendMigrateReady() const { return ok_to_send_migrate_ready; }
    // Set on an arrival node when the schedd's 253 came: until then its
    // statuses are held back even with every network table loaded.
    void migrateReadyCame(bool v) { migrate_ready_came = v; }
    bool migrateReadyCame() const { return migrate_ready_came; }
    int canSendReady() const { return _can_send_ready; }
    void needsToBeStopped(int n) { _needs_to_be_stopped = n; }
    void pendingPreempt(int p) { _pending_preempt = p; }
    int ckptInterval() const { return ckpt_interval; }
    void ckptInterval(int i) { ckpt_interval = i; }
    // ---- acceptance and start on this node
    // 1 new step, 2 a repeated order ignored, -1 refused, 0 a status-file
    // failure; under the starter table's write lock.
    int accept_start_job_request();
    // 1 when the terminated directory holds this step with its dispatch time.
    int alreadyTerminated();
    // A CPU limit for all of the step's tasks here, saturating.
    int64_t limitsFactor(int64_t limit) { return limitsFactor(limit, _taskcount); }
    static int64_t limitsFactor(int64_t limit, int taskcount);
    // The network-table side of the start; without network usages the
    // local build goes straight to the start decision.
    virtual void alertNTBLsources();
    virtual void buildLocalNetworks();
    virtual void initSequenceVectors();
    virtual int monitorWallClock();
    // Thread body: the caller took a reference on the step's job for it.
    static void startProcessLocalNetworkTables(void* step);
    // The local tables enter the completion as this node's contribution.
    virtual void processLocalNetworkTables();
    // A table from a direct child or from this node: sent on to the other
    // direct children (kept for those not ready), the kept tables of the
    // sender released to it, and merged into the subtree's table, which goes
    // to the parent once and on to the complete tables once this node and
    // every direct child contributed.
    void receivedNetworkTableFromChild(string& child_name, QvSwitchTable* stable);
    // Merges into the complete tables; a complete table is loaded, and once
    // every local table is loaded the held READY goes on.
    void buildNetworkTables(QvSwitchTable* stable);
    // Task entries of a complete table: (tasks, less the master unless
    // interactive) times the end points per task.
    int networkTotalTasks();
    // Per-context table numbers of the local build (context ids 0 to 1023).
    static constexpr int MaxContextIds = 1024;
    // The start decision of the starter table (a seam for tests).
    virtual int startJobRequest();

    // Through the daemon's network manager: fills the local part of a
    // usage's new tables from this node's adapters (false on failure), and
    // forgets what the adapters marked for preempted steps.
    virtual bool buildLocalPartialNetworkTables(QvNetworkUsage* usage, std::vector<QvSwitchTable*>& tables);
    virtual void clearPreemptedResources();
    // End points per task the step asks for.
    virtual int endpointsPerTask() { return endpoints(); }

    // ---- limits and checkpoint timers
    // An armed wall-clock timer, shared by the step and its waiting thread:
    // the step's end marks it ended and posts its event.
    struct WallClock;
    // Thread body of one armed wall-clock timer: reports each expiry to the
    // central manager until the step ends.
    static void waitForWallClock(void* wait);
    // The starter or the schedd extends the wall clock: each flagged limit
    // grows by inc_sec and its running timer is prolonged.
    void adjustWallClock(int64_t inc_sec, int inc_hard, int inc_soft);
    // Whether the hard or the soft CPU limit is active.
    bool jobLimits();
    // Each CPU limit the step's usage has reached is acted on once (the
    // caller holds the step's write lock).
    void job_limit_check();
    // A limit was exceeded: the starter is told, or without one the step is
    // removed (the caller holds the step's write lock).
    void redline_cpu(int limit_type, const char* limit_name, int64_t limit_value, QvLimit& limit);
    void startCkptTimers();
    void stopCkptTimers();
    void suspendCkptTimers();
    void resumeCkptTimers();
    void suspendCkptInterval();
    void resumeCkptInterval();
    // A usage snapshot taken before a limit or an order acts.
    virtual void save_usage();
    DispatchUsage* usageSnapshot() const { return _usage_snapshot; }
    // 2: allowed, in every case.
    virtual int can_checkpoint_with_preemption(int qvr_ckpt_type);
    // Asks for a checkpoint-and-continue (the caller holds the write lock).
    virtual void ckpt_and_continue_order();
    int ckptIntervalTime() const { return ckpt_interval_time; }
    int ckptIntervalLeft() const { return ckpt_interval_left; }
    int ckptHardLimitTime() const { return ckpt_hard_limit_time; }
    int ckptSoftLimitTime() const { return ckpt_soft_limit_time; }
    void ckptLimitTimes(int hard, int soft) {
        ckpt_hard_limit_time = hard;
        ckpt_soft_limit_time = soft;
    }
    void ckptIntervalTime(int t) { ckpt_interval_time = t; }
    // The wall-clock timer of that kind, or null when not armed (owned by
    // the step and its waiting thread).
    class Timer* wallClockTimer(bool hard);
    // The cluster's checkpoint interval bounds, in seconds.
    static int (*minCkptInterval)();
    static int (*maxCkptInterval)();
    // The step's place in the tree of startds, as the communique gives it.
    void allChildren(const Vector<string>& destinations);
    // Whether the step holds one count of the shutdown wait: only such a
    // step gives one back.
    void holdShutdownCount() { holds_shutdown_count_.store(true); }
    bool holdsShutdownCount() const { return holds_shutdown_count_.load(); }
    void releaseShutdownCount();
    // ---- usage, energy and hardware counters (StartdStepEnergy.cpp)
    // The end readings of the counters into hwru2, then the differences; 0.
    int collect_counters();
    // GIPS, GB/s, CPI and GFLOPS from the differences and elapse_time.
    void cal_gips_gbs();
    void printHPMCounters(hwrusage* hru);
    // The node's maximum frequency from the configured frequency program
    // (ENERGY_FREQUENCY_PROGRAM, run without a shell and killed after
    // ENERGY_FREQUENCY_PROGRAM_TIMEOUT seconds), else the default frequency.
    void set_freq_by_ext_progam();
    // The start's energy part: the node's frequency, then the start
    // readings of energy and, when asked for, of the starter's counters.
    void startEnergyReadings();
    // The frequency (KHz) the step asks its node to run at: the running
    // frequency the schedd chose and sent with the step. A step without one
    // (0, or -1 when the schedd left the choice to a node-side program this
    // startd lacks) runs at the startd's default frequency, never at a cap
    // of 0.
    virtual int cpuFrequency();
    static constexpr int DefaultFrequencyProgramTimeout = 10;
    // The readings and their results, for the status and for tests.
    enrusage& startEnergy() { return eru1; }
    enrusage& endEnergy() { return eru2; }
    hwrusage& startCounters() { return hwru1; }
    hwrusage& endCounters() { return hwru2; }
    int64_t energyStartTime() const { return start_time; }
    void energyStartTime(int64_t t) { start_time = t; }
    void counterDifferences(double instructions, double cycles, double memory_read, double flops) {
        instr_ret = instructions;
        unhalted_core_clcles = cycles;
        mem_read = memory_read;
        flop = flops;
        write_full = 0;
    }
    void elapseTime(int t) { elapse_time = t; }
    double cpiValue() const { return cpi; }
    double gflopsValue() const { return gflops; }
    double readBandwidth() const { return readBW; }
    double writeBandwidth() const { return writeBW; }
    double gbsValue() const { return gbs; }
    // The starter came from the prestarted pool.
    bool prestartedStarter() const { return prestarted_starter_; }
    // The starter got the step (88 or 128).
    void stepSent() { Flags |= STEP_FLAG_STEP_SENT; }

    // ---- usage over the process table
    // The usage of the starter (node) and its process tree into the dispatch
    // usage under the event; nothing once the step is killed. The caller
    // holds the step's write lock and the process table's lock.
    virtual void calc_job_usage(int event, const char* event_name, class ProcessTableEntry* node);
    // The periodic accounting of a running step (the caller holds the step's
    // lock for read; it may come back held for write).
    virtual void send_acct_totals();
    // 1 while the step migrates.
    int migrating() const { return _migrating; }
    void migrating(int m) { _migrating = m; }
    bool taskMigrationInProgress() const { return _migrating == 1; }

    // ---- orders on a step (StartdStepOrders.cpp)
    // SIGQUIT through kill_job(NOT_OK); 0.
    int send_kill_signal();
    // The run policy's orders (the caller holds the step's lock).
    virtual void ckpt_and_vacate_order();
    virtual void suspend_order();
    virtual void resume_order();
    // A time slice's or a preemption's stop and resume of the processes
    // (the caller holds the step's lock).
    virtual rc_stop_resume stop(int state);
    virtual rc_stop_resume resume();
    void update_stop();
    int suspend_job();
    virtual bool unpreempt();
    void explainStopResumeRC(rc_stop_resume rc);
    virtual void stopErrorMail();
    virtual void resumeErrorMail();
    int wait_for_checkpoint(int state);
    void checkpoint_done_with_preemption();
    // What stop and resume act through, overridable: process tracking's
    // state, freeze (second: the retry's argument) and thaw; the move to
    // the suspended memory class; whether WLM is in use here; the network
    // interface's version; the first local network table's act (CSS_DISABLE,
    // CSS_ENABLE) with its preemption-state wait. Each answers 0 on success.
    virtual int processTrackingState(int state);
    virtual int processTrackingSuspend(int second);
    virtual int processTrackingResume();
    virtual int assignSuspendedMemClass();
    virtual bool wlmInUse();
    virtual unsigned ktbApiVersion();
    virtual int localTableAct(int act, int preempt_state);
    // The cluster enforces a memory kind here that the step's first task
    // with an instance asks for.
    bool memoryClassRequested();
    void adapterType(int t) { _adapter_type = t; }
    int holdsAdapterResources() const { return _holds_adapter_resources; }
    void stopped(int s) { _stopped = s; }

    // ---- network-table traversal and loading (StartdStepSwitchTables.cpp)
    // Applies f to every local table on every local adapter the table
    // belongs to (by its network type); the adapter at which f answered 0,
    // or null when every call let the traversal go on.
    virtual QvAdapter* traverseSwitchTables(StepSwitchTableFunctor& f);
    // Loads a complete table into the first adapter of the matching local
    // table's network (the caller holds the local list's write lock): 0
    // loaded or nothing to load it into, 10 refused (the reason in msg).
    virtual int loadSwitchTable(QvSwitchTable* table, string& msg);
    int loadEnSwitchTable(QvSwitchTable* table, string& msg);
    int loadMLSwitchTable(QvSwitchTable* table, string& msg);
    int loadDefSwitchTable(QvSwitchTable* table, string& msg);
    // A new empty table of the kind that fits the network (plain while a
    // machine of the step is at version 219 or below).
    virtual QvSwitchTable* createNewSwitchTable(int total_tasks, uint64_t nwid, bool isUS);
    // The KTB adapter type of the first local switch adapter on the
    // network, -1 without one.
    int getAdapterType(uint64_t nwid);
    // The step's KTB adapter type, looked for while it is -1 (the last
    // matching adapter wins and becomes step_adapter).
    virtual int adapterType();
    QvSwitchAdapter* stepAdapter() const { return step_adapter; }
    // Waits for the preemption state request_type asks for (6 preempting,
    // 7 resuming): 0 reached or not a user-space table, -1 a failure state,
    // -2 timed out. The waits are 0.5, 1, 2, 4 and then 8 s each.
    int queryPreemptState(QvSwitchAdapter* adapter, QvSwitchTable* swt, int request_type);
    // How the wait sleeps (microseconds) and its limit in seconds (the
    // cluster's time-out for reading a helper's standard error).
    static void (*preemptStateSleep)(long usec);
    static int (*preemptStateTimeout)();
    void releaseAdapterResources();
    void dismantleNetworkTables();
    // The tables the step's network usages ask for.
    int countNTBLs();
    void displaySwitchTables();
    // No check of adapter windows is made.
    int check_adapter_windows() { return -1; }

    // ---- the situation policy (StartdStepPolicy.cpp)
    // The machine's run policy on this step (the caller holds the step's
    // write lock): 1 when KILL or VACATE fired (STEP_FLAG_POLICY_KILL or
    // STEP_FLAG_POLICY_VACATE is set for the caller to act on after the lock
    // is released), else 0. SUSPEND and CONTINUE act at once. A killed step
    // whose starter outlives ForceKillGrace seconds gets SIGKILL. Throws
    // QvError when an expression cannot be evaluated.
    virtual int evaluate_situation(class StartdMachine* startd_machine);
    static constexpr int ForceKillGrace = 240;

private:
    void queueCkptOrder(int ckpt_type, const char* name);
    void stopResumeMail(bool stopping);
    // Ended or ending, so neither preempted nor resumed.
    bool terminatedForPreemption();
    void traceLock(Semaphore& sem, const char* fn, bool write, const char* kind);
    void traceUnlock(Semaphore& sem, const char* fn, const char* kind);
    std::vector<Event*> wallClockEvents();

    MachineStatusSet children_status;
    MachineStatusSet children_acct_status;
    bool clear_switch_data_for_migration = false;
    bool ok_to_send_migrate_ready = false;
    bool migrate_ready_came = false;
    Rusage step_usage_cumulative;
    Rusage starter_usage_cumulative;
    Semaphore _usageLock{1, 0};
    // Read by the reaper's thread through the starter table.
    std::atomic<int> StarterPid{0};
    int _migrating = 0;
    int saved_StarterPid = 0;
    double power1 = 0, power2 = 0;
    string hwcounter_file;
    enrusage eru1{}, eru2{};
    hwrusage hwru1{}, hwru2{};
    int64_t start_time = 0;
    int elapse_time = 0;
    int64_t pre_time_by_preemption = 0;  // kept, though nothing reads it
    double instr_ret = 0, unhalted_core_clcles = 0, mem_read = 0, flop = 0, write_full = 0, cpi = 0, gflops = 0,
           readBW = 0, writeBW = 0, gbs = 0, gips_ = 0;
    string starter_unix_path;
    bool orphaned_starter = false;
    int State = STARTD_JOB_IDLE;
    int Flags = 0;
    string class_name;
    int StateTimer = 0;
    int PendingStateTimer = 0;
    int64_t hard_cpu_step_limit = 0, soft_cpu_step_limit = 0;
    int startTime_ = 0;
    uid_t _uid = static_cast<uid_t>(-1);
    string _uname;
    int _stopped = 0;
    bool _holds_adapter_resources = false;
    int _needs_to_be_stopped = 0;
    // The thread that holds the status lock for writing, or none.
    std::atomic<std::thread::id> status_lock_writer_{};
    // Set by the status sender's thread, read by the step's others.
    std::atomic<bool> _orphaned_by_schedd{false};
    Semaphore queue_lock_{1, 0};  // makes the starter queue once
    MachineQueue* starter_unix_stream_queue = nullptr;
    MachineQueue* retired_starter_queue_ = nullptr;
    MachineQueue* starterQueue(bool hold);
    Status* _status = nullptr;
    StatusFile* _status_file = nullptr;
    DispatchUsage* _dispatch_usage = nullptr;
    DispatchUsage* _usage_snapshot = nullptr;
    int _taskcount = 0;
    int run_count = 0;
    int ckpt_interval = 0, ckpt_interval_time = 0, ckpt_interval_left = 0, ckpt_hard_limit_time = 0,
        ckpt_hard_limit_left = 0, ckpt_soft_limit_time = 0, ckpt_soft_limit_left = 0;
    string current_ckpt_dir;
    bool ckpt_announced = false;
    int is_primary_node = -1;
    QvLimit current_ckpt_time_limit;
    bool _is_departure_node = false, _is_arrival_node = false;
    Semaphore _statusLock{1, 0};
    string purge_command_host;
    int purge_command_port = -1;
    rc_stop_resume _resume_rc = SUCCESS, _stop_rc = SUCCESS;
    int _pending_preempt = 0;
    int time_slice_counter = 0;
    string _parent_node;
    int _children = 0;
    int _level = -1;
    Vector<string> all_children{0, 5};
    Semaphore _childrenStatusLock{1, 0};
    int reported_children = -1;
    Vector<string> reported_children_names{0, 5};
    Vector<string> terminated_children_names{0, 5};
    Status::state_code _hstate = Status::STATE_UNINITIALIZED;
    Status::state_code _expt_state = Status::STATE_UNINITIALIZED;
    int _send_status_hier = 0;
    int acct_reported_children = -1;
    Vector<string> acct_children_names{0, 5};
    Vector<string> failed_children_names{0, 5};
    int _adapter_type = -1;
    QvSwitchAdapter* step_adapter = nullptr;  // one of the local machine's
    QvSwitchTableList _network_tables;
    QvSwitchTableList _children_partial_network_tables;
    QvSwitchTableList _local_network_tables;
    int _switch_table_count = 0;
    std::vector<QvSwitchTableList*> _child_save_tables;
    Semaphore sequence_lock{1, 0};
    SimpleVector<Semaphore*> neighbor_locks{0, 5};
    Semaphore _target_startd_vector_lock{1, 0};
    Semaphore _ntbl_tx_queue_lock{1, 0};
    int _can_send_ready = 0;
    SimpleVector<string> hierarchy_neighbors{0, 5};
    SimpleVector<BitArray> received_packages{0, 5};
    bool cycle_holds_ref_ = false;
    int saveHierState(int value, const char* failure);
    void releaseCycleRef();
    void startPendingTimer(PendingTxTimer::waitType wait);
    SimpleVector<int> send_sequences{0, 5};
    int seq_marks_size_ = 0;
    // Each entry holds one reference.
    std::vector<PendingStartdTxs*> _target_startd_vector;
    std::vector<NetworkTableTxQueues*> _ntbl_tx_queues;
    // Finds a neighbour (the caller holds sequence_lock): its index or -1.
    int neighborIndex(const string& name);
    PendingTxTimer* pending_tx_timer = nullptr;
    std::vector<QvMachine*>* reusable_streams_machlist = nullptr;
    // Made by the first thread that asks; the lock covers the making.
    std::mutex wall_clock_events_lock_;
    std::shared_ptr<Event> hard_wall_clock_event_;
    std::shared_ptr<Event> soft_wall_clock_event_;
    std::shared_ptr<WallClock> soft_wall_clock_, hard_wall_clock_;
    int wallClockTimerState(bool suspend);
    // Cancels the armed timers and ends their waiting threads.
    void endWallClocks();
    std::atomic<bool> holds_shutdown_count_{false};
    bool prestarted_starter_ = false;
    // The StateTimer of the kill whose starter got the forced SIGKILL.
    int forced_kill_at_ = -1;
    // Set when the save of the local tables rejected the step.
    bool tables_save_rejected_ = false;
};
