#pragma once
// The startd's register of the steps present on the node, each with its
// starter: admission and the start decision, lookups, node-wide passes over
// the steps, the node's global state word and the starters an orderly
// shutdown waits for.
//
// Snapshot rule: the table never holds its lock while it asks for a step,
// status or machine lock. A pass copies the steps with one reference each
// under the table lock (read), lets the lock go, then works on the copy.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <vector>

#include "startd/CkptHardLimitQueue.h"
#include "startd/CkptIntervalQueue.h"
#include "startd/CkptSoftLimitQueue.h"
#include "startd/ProcessTable.h"
#include "startd/StarterSlots.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/String.h"
#include "util/Vector.h"

class QvStream;
class StartdStep;
class StarterProcess;

class StarterTable {
public:
    enum DrainType { OTHERS = 0, SWTBL_ERROR = 1, DRAIN_CMD = 2 };

    // Bits of the node-wide state.
    static constexpr unsigned FLUSHED = 0x100;
    static constexpr unsigned DRAINING = 0x200;
    static constexpr unsigned SUSPENDED = 0x400;
    static constexpr unsigned FLUSHING = 0x2000;
    static constexpr unsigned SWTBL_DRAINED = 0x2000;
    static constexpr unsigned DRAINED = 0x4000;

    // Codes posted to the prestarter monitor.
    enum { POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };

    // How long the shutdown waits for the counted starters (tests shorten it).
    static std::atomic<int> shutdown_wait_ms;

    StarterTable();
    ~StarterTable();
    StarterTable(const StarterTable&) = delete;
    StarterTable& operator=(const StarterTable&) = delete;

    // Marks the node drained; a second drain is ignored.
    void drain(DrainType type);
    // Accepting again when drained by a switch-table error and nothing else
    // and the cluster lets adapter recovery resume the node.
    void resumeStartdOnAdapterRecovery();
    unsigned getGlobalStateInfo() const { return global_state_.load(); }
    // "Suspend", "Flush" or "Drain" by the state word; else s stays.
    void getGlobalStateInfo(string& s) const;
    void setGlobalState(unsigned bits) { global_state_ = bits; }
    int isSuspended() const { return (global_state_.load() & SUSPENDED) != 0; }

    // The local machine's side that admission and the slots consult. The
    // table keeps a machine of its own until one is installed (not owned).
    StarterSlots& slots() { return *slots_; }
    void setSlots(StarterSlots* s) { slots_ = s != nullptr ? s : own_slots_.get(); }

    // Admission: 1 entered, -2 refused as a duplicate job key (rejected 14).
    int addEntry(StartdStep* s);
    void removeEntry(StartdStep* s);
    // A step re-attached to its running starter after a restart.
    void insertStep(StartdStep* s);
    void insertReconStep(StartdStep* s);
    void reconstruct_step(char* fileName);
    // Where reconstruct_step makes its step (tests install a recording one).
    static StartdStep* (*makeStep)(int flags);
    // 1 when an entry has the job key (-1 never matches); the caller holds
    // the table lock.
    int duplicateJobKey(int key);
    // The table's write lock for the acceptance of a step, and the lookup
    // it makes while it holds it (no reference taken).
    void writeLockTable(const char* who) { lock(who); }
    void unlockTable(const char* who) { unlock(who); }
    StartdStep* findLocked(const string& stepId);

    // The start decision: 0 started, else the reason code, after one
    // rejection of the step with it.
    int start_job_request(StartdStep* s);
    int startdStateOk();
    int jobStarts(StartdStep* s);

    // Lookups: the first match, with a reference the caller releases.
    StartdStep* getEntry(const string& stepId);
    StartdStep* getEntryByPid(int pid);
    int table_size();

    int addHicEntry(StartdStep* s);
    void removeHicEntry(StartdStep* s);
    StartdStep* getHicEntry(const string& stepId);
    int hic_table_size();

    // The steps of the table, each with one reference (release with
    // releaseSnapshot).
    std::vector<StartdStep*> snapshot(const char* who);
    static void releaseSnapshot(std::vector<StartdStep*>& steps, const char* who);

    // Orders over the table.
    void kill_starters(int signal);
    void vacateAll();
    void vacate_order(StartdStep* s, int* rc);
    void terminate_job(int kind, string& stepId, int* rc);
    // -8 answers an unknown step, and a connection whose user is neither the
    // step's owner nor root nor a daemon (the user is taken from the stream).
    void pass_open_socket(QvStream& stream, string& stepId, int value);
    void pass_open_socket(QvStream& stream, string& stepId, int value, uid_t peer_uid);
    // The connection's user: a local peer's uid, root for a daemon the
    // security layer authenticated, -1 when it is not known.
    static uid_t connectionUser(QvStream& stream);
    void preemptEntry(StartdStep* s);
    void unpreemptEntry(StartdStep* s);
    void generatePreemptedResources(Vector<string>& stepIds);
    void reaper(int pid, int status);
    void display_table();
    void displayNetworkTables();

    // Usage and accounting over the table.
    // One usage pass over every running step: 0, or -1 when /proc cannot be
    // read (no step is touched then).
    int calc_job_usage(int mode, const char* event_name);
    // The same for one step; 0 at once for a step of version 220 or later
    // without detailed accounting.
    int calc_job_usage(StartdStep* s, int mode, const char* event_name);
    void job_usage(int mode, const char* event_name);
    void recordAcctingEvent(StartdStep* s, const char* event);
    void send_acct_totals();
    // Gathers the usage of every starter's children and checks the CPU
    // limits of the steps that have a starter.
    void job_limit_check();
    // The first step's jobLimits, in table order (0: no step has limits).
    int jobLimits();
    void verifySteps() {}
    void evaluate_situation() {}

    // The prestarted starters (driven by their monitor thread).
    int removeStarterProcess(int pid);
    void cleanPrestarters();
    // Starts the monitor thread; the startd ends with 1 when it cannot.
    int startPrestartersThread();
    // Ends the monitor and waits for it; it holds the daemon's shutdown lock
    // in turns, so the daemon stops it before its own members go.
    void stopPrestartersMonitor();
    static void preStartersMain(void* table);
    void monitorPrestarters();
    // The monitor's pass, with the lists lock held.
    void updatePrestarters(int code);
    void makeAvailable(int pid);
    // The first ready starter, which the caller then holds (and releases
    // after assignJobStep), or null.
    StarterProcess* getAvailableStarterProcess();
    // The same; quiet leaves the "none found" line to the caller.
    StarterProcess* getAvailableStarterProcess(bool quiet);
    // The pool's size for the five run-policy values.
    static int prestarterTarget(int max_starters, int dstg_max_starters, int in_use, int dstg_in_use,
                                int configured);
    // Pids of the pool, in list order.
    std::vector<int> spawnedPrestarterPids();
    std::vector<int> availablePrestarterPids();
    // How the process ends when the monitor cannot be started.
    static void (*exitProcess)(int code);
    // Posts the monitor's event with code unless it is posted already.
    void postPrestarterEvent(int code);
    Event& prestartersEvent() { return prestarters_event; }

    // The starters an orderly shutdown waits for.
    void incrShutdownActiveCount();
    void decrShutdownActiveCount();
    int shutdownActiveCount();
    // The caller holds the startd's shutdown lock exclusively; it is let go
    // during the wait. The count left.
    int active_starters_wait();

    ProcessTable& getProcTab() { return proctab; }
    Semaphore& getLock() { return _lock; }
    Semaphore& getHicLock() { return hic_lock; }
    void enqueueSoftCkptLimit(Context* job) { ckpt_soft_limit_queue.enqueue(job); }
    void enqueueHardCkptLimit(Context* job) { ckpt_hard_limit_queue.enqueue(job); }
    void enqueueCkptInterval(Context* job) { ckpt_interval_queue.enqueue(job); }
    void dequeueSoftCkptLimit(Context* job) { ckpt_soft_limit_queue.dequeue(job); }
    void dequeueHardCkptLimit(Context* job) { ckpt_hard_limit_queue.dequeue(job); }
    void dequeueCkptInterval(Context* job) { ckpt_interval_queue.dequeue(job); }

private:
    void lock(const char* who);
    void lockRead(const char* who);
    void unlock(const char* who);
    void hTableLock(const char* who);
    void hTableUnlock(const char* who);
    // Claims (+1) or gives back (-1) the step's starter slots on the run
    // policy; trace_blanks picks the trace of resumption.
    void moveSlots(StartdStep* s, int sign, bool resume_trace);
    static bool defersUpdates();
    static bool shuttingDown();

    Semaphore _lock{1, 0};
    Semaphore shutdown_count_lock{1, 0};
    int shutdown_active_count = 0;
    Timer shutdown_timer;
    Event shutdown_event;
    int size = 0;  // kept, though the entries are counted from the table
    std::atomic<unsigned> global_state_{0};
    std::vector<StartdStep*> table;
    ProcessTable proctab;
    CkptSoftLimitQueue ckpt_soft_limit_queue;
    CkptHardLimitQueue ckpt_hard_limit_queue;
    CkptIntervalQueue ckpt_interval_queue;
    std::vector<StarterProcess*> spawned_prestarters;
    std::vector<StarterProcess*> available_prestarters;
    Event prestarters_event;
    Semaphore prestarted_lists_lock{1, 0};
    // The monitor ends with the startd's shutdown or with the table.
    std::atomic<bool> monitor_stop_{false};
    std::mutex monitor_mtx_;
    std::condition_variable monitor_cv_;
    bool monitor_running_ = false;
    void emptyPrestarters(int signal);
    Semaphore hic_lock{1, 0};
    std::vector<StartdStep*> hic_table;
    Semaphore hic_table_lock{1, 0};
    std::unique_ptr<StarterSlots> own_slots_;
    StarterSlots* slots_ = nullptr;
    // The checkpoint library was found once: later steps skip the test.
    std::atomic<int> ckpt_enabled_{0};

public:
    // Cluster switches the start decision reads (set from the configuration).
    std::atomic<int> ckpt_vip_servers{0};
    std::atomic<int> wlm_in_use{0};
    int ckptEnablement() const { return ckpt_enabled_.load(); }
};
