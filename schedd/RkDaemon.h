#pragma once
// The job queue daemon object: the per-state step counters and the
// bookkeeping of a step entering and leaving a state, the job and step trees,
// and the entry points of the step lifecycle, transactions, multicluster work,
// contact and spool that later work fills in.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>

#include "api/common/QvHoldParms.h"
#include "fwork/QvNetProcess.h"
#include "job/Status.h"
#include "job/Step.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"

class QvMachine;
class QvMCluster;
class ClusterInfo;
class JobHistoryFile;
class RmEvent;
class HierarchicalCommunique;
class ScheddMachine;
class FairShareHashtable;
class Machine;
class MachineQueue;
class OutboundTransAction;
class ReservationHistoryFile;
class RkJob;
class RkStep;
class ScheddJob;
class ScheddSpool;
class ScheddStep;

enum ScheddState : int {
    scheddRunning = 0,
    scheddDrained = 1,
    scheddDraining = 2,
    scheddFlushed = 3,
    scheddFlushing = 4,
    scheddShudownWhenDrained = 5,
    scheddShudownWhenFlushed = 6,
    scheddDown = 7,
};

class RkDaemon : public QvNetProcess {
public:
    // Bits of the process flags word.
    static constexpr int KeepJobHistory = 0x1;
    static constexpr int KeepReservationHistory = 0x8;
    // The scheduler id of the schedd's own central manager.
    static constexpr const char* OwnSchedulerId = "_Quarvelr_scheduler_ID_";

    RkDaemon();
    ~RkDaemon() override;

    // Counters, each read under the count lock.
    struct Counts {
        int jobsIdle = 0, jobsPending = 0, jobsStarting = 0, jobsRunning = 0, jobsRemovePending = 0;
        int jobsCompleted = 0, jobsRemoved = 0, jobsNotRun = 0, jobsUnexpanded = 0, jobsPreempted = 0;
        int jobsPreemptPending = 0, jobsResumePending = 0, jobsHeld = 0;
        int totalJobsSubmitted = 0, totalJobsCompleted = 0, totalJobsRemoved = 0, totalJobsVacated = 0,
            totalJobsRejected = 0;
    };
    Counts counts();

    int processFlags() const { return process_flags.load(); }
    void processFlags(int f) { process_flags = f; }
    void clearProcessFlag(int bit) { process_flags &= ~bit; }
    int acctOn() const { return (process_flags.load() & KeepJobHistory) != 0; }
    int acctRes() const { return (process_flags.load() & KeepReservationHistory) != 0; }
    // The job history file the parameters name; empty path: none.
    void jobHistoryFile(const string& path);
    JobHistoryFile* jobHistoryFile() const { return job_history.get(); }
    void reservationHistoryFile(const string& path);
    ReservationHistoryFile* reservationHistoryFile() const { return reservation_history.get(); }
    ScheddState scheddState() const { return schedd_state; }
    void scheddState(ScheddState s) { schedd_state = s; }

    // Entering and leaving a state; the caller holds the wrapper's lock.
    void setStepCounts(Step* step);
    virtual void enqueueStep(ScheddStep* ss);
    virtual void dequeueStep(ScheddStep* ss);
    virtual void requeueStep(ScheddStep* ss, Step::state_code state);

    // The trees. A find gives one more reference (the caller releases it);
    // a get gives none. The do forms assume the tree lock is held.
    virtual ScheddStep* doFindStep(const string& id, const char* label);
    virtual ScheddStep* doFindStep(RkStep* step, const char* label);
    virtual ScheddStep* doGetStep(RkStep* step, const char* label);
    virtual ScheddJob* doFindJob(const string& id);
    virtual void doDeleteJob(Job* job);
    virtual ScheddJob* doGetJob(RkJob* job);
    ScheddStep* findStep(const string& id, const char* label);
    ScheddStep* findStep(RkStep* step, const char* label);
    ScheddStep* getStep(RkStep* step, const char* label);
    ScheddJob* findJob(const string& id);
    ScheddJob* getJob(RkJob* job);
    // 0 when the job and its steps went in, 1 for a null or duplicate job.
    int insertJob(RkJob* job, int initializing);
    // The new wrapper, or null for a duplicate id.
    ScheddStep* insertStep(RkStep* step, int initializing);
    void syncNewStep(ScheddStep* ss);
    void deleteJob(Job* job);


    // The step state machine: a machine's report moves its step. The caller
    // holds the step's write lock and a reference, unless said otherwise.
    enum MailId : int {
        MailCompleteNonrestartableJob = 0,
        MailJobTerminated = 1,
        MailJobNotRunnable = 2,
        MailMaxRejects = 3,
        MailNone = 4,
        MailJobEnergyDataError = 5,
    };
    typedef time_t (*Clock)();
    static Clock clock;
    void jobStatusCommand(QvMachine* rk, ScheddStep* ss);
    // Thread body: locks the step itself and owns one step reference.
    static void startJobStatusCommand(void* ss, void* rk);
    int updateJobStatus(ScheddStep* ss, Status::state_code state, int index);
    void handleIdle(ScheddStep* ss, Status::state_code state);
    void handlePending(ScheddStep* ss, Status::state_code state, int index);
    void handleStarting(ScheddStep* ss, Status::state_code state, int index);
    void handleRunning(ScheddStep* ss, Status::state_code state, int index);
    void handleCompletePending(ScheddStep* ss, Status::state_code state, int index);
    void handleRejectPending(ScheddStep* ss, Status::state_code state, int index);
    void handleRemovePending(ScheddStep* ss, Status::state_code state, int index);
    void handleVacatePending(ScheddStep* ss, Status::state_code state, int index);
    void handlePreempted(ScheddStep* ss, Status::state_code state, int index);
    void handlePreemptPending(ScheddStep* ss, Status::state_code state, int index);
    void handleResumePending(ScheddStep* ss, Status::state_code state, int index);
    void handleMigrateRunning(ScheddStep* ss, Status::state_code state, int index);
    void handleMigratePaused(ScheddStep* ss, Status::state_code state, int index);
    void handleMigrateTerminating(ScheddStep* ss, Status::state_code state, int index);
    void switchToStarting(ScheddStep* ss, Status::state_code state, int index);
    void markStepRunning(ScheddStep* ss);
    void tryToEnqueue(ScheddStep* ss);
    void switchToPreempted(ScheddStep* ss);
    void resumeStep(ScheddStep* ss);
    void requeueStepFlags(ScheddStep* ss, int flags, time_t user_hold_time, time_t last_hold_time,
                          time_t last_system_hold_time);
    int stepStateChangeFollowUp(ScheddStep* ss, Step::state_code old_state);
    void terminateCoscheduleSteps(ScheddStep* terminated_step, Status::state_code new_state);
    static void terminateCoscheduleStepThread(void* s, void* t);
    void setStepMessages(ScheddStep* ss, int index);
    virtual void verifyJobStatus(ScheddStep* ss);
    void noVerification(ScheddStep* ss, QvMachine* rk);
    static int fsmCheck(Step::state_code step_state, Status::state_code stored, Status::state_code received);
    int numberOfNetworks() const { return number_of_networks; }
    void numberOfNetworks(int n) { number_of_networks = n; }

    // Forced changes: a report the machine would have sent, injected on a
    // thread of its own that locks the step.
    void forceIdle(ScheddStep* ss, QvMachine* rk);
    void forceIdle(ScheddStep* ss, int index);
    static void forceIdleThread(void* ss, void* rk);
    void forceRemoveByMachine(ScheddStep* ss, QvMachine* rk);
    void forceRemove(ScheddStep* ss, int index);
    static void forceRemoveThread(void* ss, void* rk);
    virtual void forceReject(ScheddStep* ss, QvMachine* rk, string& message);
    static void forceRejectThread(int argc, char** argv);
    // Holds through the central manager, as the administrator.
    void holdStep(ScheddStep* ss, QvHoldType type);
    void holdJob(const string& job_id, QvHoldType type);
    void sendHoldCmd(QvHoldParms* parms, QvHoldType type);
    int purgeIdle(ScheddStep* ss, int index);
    int purgeReject(ScheddStep* ss, int index);

    // What the state machine hands on; the notices, mail, spool and
    // scheduler-event work gives these their bodies.
    virtual void tellCM(ScheddStep* ss, Step::state_code state, QvMCluster* cluster);
    virtual void tellCM(ScheddStep* ss, Step::state_code state, int rc, QvMCluster* cluster);
    virtual void tellCM(ScheddStep* ss, Step::state_code state, Step::state_code previous);
    virtual void tellCM(ScheddStep* ss, Step::state_code state, string& rejectMach, QvMCluster* cluster);
    virtual void tellClusterCMs(ScheddStep* ss, Step::state_code state, string& rejectMach);
    void doTellCM(OutboundTransAction* t, ScheddStep* ss, Step::state_code state);
    // 1 when queued; 0 (logged, t dropped) when no central manager is known.
    int queueJobUpdateToNegotiator(OutboundTransAction* t);
    virtual void tellAPI(ScheddStep* ss);
    virtual void tellISS(ScheddStep* ss);
    virtual void tellCkptAPI(ScheddStep* ss);
    // Reports text to the process that asked for the step's checkpoint.
    virtual void sendCkptStartError(ScheddStep* ss, const string& text);
    // The queue to a user's API process at host and port (no daemon handshake).
    virtual int queueAPI(OutboundTransAction* t, const string& host, int port);
    virtual void notifyUser(ScheddStep* ss, MailId id, Step::state_code state);
    virtual void completeNonRestartableJob(ScheddStep* ss);
    // Writes the step to the spool's job queue.
    virtual int updateJobQueue(Step* step);
    // Queues the step's InitiateExec order to the startd of its first machine.
    virtual int queueInitiateExec(ScheddStep* ss, QvMachine* m);
    // Hands the event to the registered outside schedulers (takes it over).
    // Queues the event for the registered outside schedulers under the
    // "scheduler_registrations" lock; takes over the caller's reference.
    virtual void queueSchedulerEvent(RmEvent* event);
    virtual void wakeContextTimer() {}

    // The queue of the orders to the startds: one stream queue to each
    // machine's startd port, made on first use unless a test installs one.
    virtual int queueStartd(OutboundTransAction* t, QvMachine* m);
    void startdQueue(MachineQueue* q);
    int startdPort() const { return startd_port; }
    void startdPort(int p) { startd_port = p; }

    // Hierarchical job commands: who gets one, and the communique that
    // carries it to the step's machines.
    int getDestinationNodes(int cmd, ScheddStep* ss, ScheddMachine* rk, Status* mstatus, Vector<string>& dest_nodelist,
                            Vector<string>& fail_nodelist);
    virtual void sendHierJobCmd(string& step_id, int cmd, Vector<string>& dest_nodelist, Vector<string>* fail_nodelist,
                        time_t dsp_time, int* sig);
    virtual void sendHierJobCmd(HierarchicalCommunique* hc, string& step_id, int cmd, Vector<string>* f_nodes,
                                time_t dsp_time, bool adpt_preemptable, int* sig, Vector<string>* d_nodes,
                                Vector<string>* a_nodes, int res_type, int64_t res_val, string* ckpt_dir);
    int sendRemoveBarrier(RkStep* step);
    // This machine's name, the originator of the communiques.
    virtual string localHostName();

    // The schedd's fair-share table (never null).
    FairShareHashtable* globalScheddFairShareHashtable() const { return fair_share_table.get(); }
    // Whether peer is the current central manager.
    bool isCentralManager(Machine* peer);
    // A held or drained step leaves the other clusters.
    void withdrawStepClusters(ScheddStep* ss);

    // Entry points that the step lifecycle fills in.
    virtual void storeCompleteStepStatus(Step* step, Step::state_code state);
    virtual void startStepsTerminatedThread(ScheddJob* job);
    virtual void writeGlobusLogFile(ScheddStep* ss, Step::state_code state);
    virtual void tellClusterCMs(ScheddStep* ss, Step::state_code state, int flag);
    virtual void handleCompletion(ScheddStep* ss);
    virtual void removeStep(ScheddStep* ss, int* signal);
    virtual void vacateStep(ScheddStep* ss, int* signal);
    virtual void rejectStep(ScheddStep* ss, int index);
    virtual void sendCompleteOrders(ScheddStep* ss);
    // A complete-job command (also forced by the heartbeat).
    virtual void completeJobCommand(string& jobId, long queueTime);
    // Sends the command (55: verify) to the step's startds.
    virtual void sendCommands(ScheddStep* ss, RkStep* step, int command, int* signal);
    // As sendCommands, with its result: 1 when no machine needs more.
    int sendCommandsResult(ScheddStep* ss, RkStep* step, int command, int* signal);
    // The cluster's hierarchical status timeout in seconds.
    int hierarchicalStatusTimeout() const { return hierarchical_status_timeout; }
    void hierarchicalStatusTimeout(int s) { hierarchical_status_timeout = s; }
    // Appends the step to the job history file; nonzero on success.
    virtual int appendJobHistory(ScheddStep* ss);
    // Contact with the managers.
    virtual void pleaseSendResetCM() { send_reset_cm = 1; }
    virtual void pleaseSendResetResmgr() { send_reset_resmgr = 1; }
    virtual void updateCentralManager() {}
    virtual void updateResourceManager() {}
    // Multicluster work.
    virtual int sendRemoteJob(ClusterInfo* info, ScheddJob* job, string& commandName);
    virtual int processClusterMetric(ScheddJob* job, string& message);
    virtual void startClusterUpThread(QvMCluster* cluster);
    virtual void startClusterDownThread(QvMCluster* cluster);

    // The spool: queues, recovery after a restart, spool failure (ScheddSpool).
    ScheddSpool& spool();
    int createJobQueue();
    int createReservationQueue();
    int createFairShareQueue();
    int readReservationQueue();
    int readJobQueue();
    int readFairShareQueue();
    // Puts every step read back into its state queues, once.
    void requeueAllSteps();
    void clearSpoolDirectory(Job* job, int to_be_removed);
    // The spool queues' error callback, and the context timer's check.
    static void setSpoolError(const char* function);
    virtual void checkSpool();
    // Drain and resume; the self-drain passes true.
    virtual void drainCommand(bool spoolError);
    virtual void resumeCommand();
    // Start orders, job keys and events for outside schedulers.
    // Vacates the listed steps on a thread of its own, which owns ids; a
    // negative result when no thread could start (ids stay the caller's).
    virtual int startForceVacatesThread(Vector<string>* ids);
    // The rounds of the context timer that the daemon core and the spool fill in.
    virtual void check_orphan() {}
    // A PARALLEL step of an outside scheduler gives its job key back.
    static bool holdsOutsideJobKey(Step* step);
    virtual void returnJobKey(Step* step);

    // The machines' protocol versions from the resource manager: a start
    // that waits for them sleeps on the condition; is_query_on_way is 1
    // while a query is outstanding (both under the mutex).
    std::mutex startd_upd_mtx;
    std::condition_variable startd_upd_cond;
    int is_query_on_way = 0;

protected:
    // What queueSchedulerEvent hands the registrations; the caller holds the lock.
    virtual void doQueueSchedulerEvent(RmEvent* e);

    int sendResetCM() const { return send_reset_cm; }
    int sendResetResmgr() const { return send_reset_resmgr; }

private:
    // The hold type the counters use: 1 user, 2 system, 3 both, 0 none.
    static int holdType(Step* step);
    static bool holdCounted(Step::state_code s);

    std::shared_mutex count_lock;
    Counts c;
    std::shared_mutex globalScheddTreeLock;
    std::map<std::string, ScheddStep*> globalScheddStepTree;
    std::map<std::string, ScheddJob*> globalScheddJobTree;
    std::atomic<int> process_flags{0};
    std::unique_ptr<JobHistoryFile> job_history;
    std::unique_ptr<ReservationHistoryFile> reservation_history;
    ScheddState schedd_state = scheddRunning;
    int send_reset_cm = 0;
    int hierarchical_status_timeout = 0;
    int send_reset_resmgr = 0;
    // The spool's state and queues.
    std::unique_ptr<ScheddSpool> spool_;
    // The state machine's own.
    std::atomic<int> number_of_networks{-1};
    struct QueueHolder {
        std::mutex m;
        MachineQueue* q = nullptr;
        ~QueueHolder();
    } startd_queue;
    int startd_port = 9611;
    static bool installJobCmd();
    bool job_cmd_installed = installJobCmd();
    static FairShareHashtable* newFairShareTable();
    std::unique_ptr<FairShareHashtable> fair_share_table{newFairShareTable()};
    struct ApiQueues {
        std::mutex m;
        std::map<int, MachineQueue*> byPort;
        ~ApiQueues();
    } api_queues;
    Semaphore scheduler_registrations{1, 0};
};
