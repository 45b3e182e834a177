#pragma once
// The job queue daemon object: the per-state step counters and the
// bookkeeping of a step entering and leaving a state, the job and step trees,
// and the entry points of the step lifecycle, transactions, multicluster work,
// contact and spool that later work fills in.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/QvHoldParms.h"
#include "config/ScheddState.h"
#include "fwork/QvNetProcess.h"
#include "job/Status.h"
#include "job/Step.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"
#include "job/JobKeys.h"
#include "schedd/CkptCleanupTimer.h"
#include "schedd/ContextTimer.h"
#include "job/SchedulerRegistrationManager.h"
#include "schedd/SimulatorTimeDelayQueue.h"
#include "sdo/ContextList.h"

class QvConfig;
class Mailer;
class SslContext;
class QvEnergyTag;
class QvCoEfficients;
class EnergyMsg;
class EnergyPerfThreshold;
class DBConnection;
class DBObj;
class TxObject;
class QvMachine;
class QvMCluster;
class ClusterInfo;
class ReturnData;
enum ReturnCmdType : int;
enum DataType : int;
class SchedulerRegistration;
class JobHistoryFile;
class RmEvent;
class HierarchicalCommunique;
class ScheddMachine;
class FairShareHashtable;
class Machine;
class MachineQueue;
class OutboundTransAction;
class ReservationHistoryFile;
class QvMakeReservationParms;
class RkJob;
class RkStep;
class ScheddJob;
class ScheddSpool;
class ScheddStep;
class ScheddSubmit;
class QueryInboundTransaction;
class OutboundTransAction;
class Machine;
class MachineQueue;
class RmEvent;

class RkDaemon : public QvNetProcess {
public:
    // Bits of the process flags word.
    static constexpr int KeepJobHistory = 0x1;
    static constexpr int KeepReservationHistory = 0x8;
    // The scheduler id of the schedd's own central manager.
    static constexpr const char* OwnSchedulerId = "_Quarvelr_scheduler_ID_";

    RkDaemon();
    ~RkDaemon() override;

    // Stops the interval timers and waits until the end-of-step and job
    // workers are done with this object. A derived daemon whose overrides
    // they call does this in its own destructor, before its own part goes.
    void stopBackgroundWork();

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
    // The job of that id without a reference for the caller, or null (the
    // job tree is then traced).
    RkJob* fetchJob(const string& id);
    // 0 when the job and its steps went in, 1 for a null or duplicate job.
    int insertJob(RkJob* job, int initializing);
    // The new wrapper, or null for a duplicate id. No reference comes with it:
    // a job whose steps are all complete may be gone on return.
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
    // An interactive step whose machine ended is removed with that machine's
    // messages (and, with requeue, the machine filed removed first).
    void removeInteractiveStep(ScheddStep* ss, int index, bool requeue);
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
    virtual void holdStep(ScheddStep* ss, QvHoldType type);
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
    // One job-life RAS event of the step's change to new_state (a state's
    // name, or another word such as "JOB_CHECKPOINTING"), driven by driver
    // ("system event", "user command"), with the detail lines in order.
    // Written only when job-life events are on and the step's trace is set.
    void writeJobLifeEvent(ScheddStep* ss, const char* new_state, const char* driver,
                           const std::vector<std::string>& detail);
    // Reports text to the process that asked for the step's checkpoint.
    virtual void sendCkptStartError(ScheddStep* ss, const string& text);
    // Return data of another cluster's checkpoint order (the update u with
    // it) to that cluster's local outbound schedd.
    virtual void sendCkptReturnData(class ReturnData* data, class CkptUpdateData* u, const string& cluster,
                                    const string& schedd);
    // The queue to a user's API process at host and port (no daemon handshake).
    virtual int queueAPI(OutboundTransAction* t, const string& host, int port);
    virtual void notifyUser(ScheddStep* ss, MailId id, Step::state_code state);
    virtual void completeNonRestartableJob(ScheddStep* ss);
    // Writes the step to the spool's job queue: preserveStep's result, a
    // failure logged (the step in memory stays as it is).
    virtual int updateJobQueue(Step* step);
    // Rewrites the step (its whole job) in the spool job queue: the queue's
    // result, negative on failure (-1 without a job queue).
    virtual int preserveStep(Step* step);
    // Queues the step's InitiateExec order to the startd of its first machine.
    virtual int queueInitiateExec(ScheddStep* ss, QvMachine* m);
    // Hands the event to the registered outside schedulers (takes it over).
    // Queues the event for the registered outside schedulers under the
    // "scheduler_registrations" lock; takes over the caller's reference.
    virtual void queueSchedulerEvent(RmEvent* event);
    virtual void wakeContextTimer() { context_timer.wakeup(); }
    // The resource manager's registrations of outside schedulers: action 0
    // replaces all, 1 adds (each new one gets its jobs in an all-jobs
    // event), 2 removes by name.
    void schedulerRegistrations(ContextList<SchedulerRegistration>& list, int action);
    int schedulerRegistrationCount();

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

    // Rejection, vacate and removal of a step; the caller holds the step's
    // write lock unless said otherwise.
    // Takes the rejected step off its machines and back to idle (or holds or
    // cancels it at the rejection limit).
    virtual void sendRejectOrders(ScheddStep* ss);
    // Orders and end of a vacate; 0.
    virtual int sendVacateOrders(ScheddStep* ss, int* signal);
    // The thread forms lock the step themselves; each keeps its own copy of
    // the signal.
    virtual void startVacateStepThread(ScheddStep* ss, int* signal);
    static void vacateStepThread(void* ss, void* signal);
    // A removal request: refused while one is in progress or the step ended.
    virtual void doJobRemoveCommand(ScheddStep* ss, int* signal);
    virtual void sendRemoveOrders(ScheddStep* ss, Step::state_code old_state, int* signal);
    // 0 when the thread started, -1 when not (the reference is given back).
    virtual int startJobRemoveThread(ScheddStep* ss, int* signal);
    static void jobRemoveThread(void* ss, void* signal);
    // Reads STEP_REJECT_LIMIT and STEP_REJECT_LIMIT_ACTION.
    void readRejectLimit();

    // The tracker program: run as the owner on a thread of its own, its
    // error output logged.
    virtual void invokeTracker(ScheddStep* ss, Step::state_code state);
    static void trackerThread(void* args);
    void trackerProcess(ScheddStep* ss, Step::state_code state);
    // The grid log's code of a step state.
    static int globusStateCode(Step::state_code state);
    // A complete-job command (also forced by the heartbeat): 0, or -1 when
    // the job is missing, already completing or of another submission time.
    virtual int completeJobCommand(string& jobId, long queueTime);
    // The job commands of the central manager and of the programming
    // interfaces: each reads its request from the stream and answers there.
    void jobFlagsCommand(QvStream& s);
    void jobPrioCommand(QvStream& s);
    void jobEligibleCommand(QvStream& s);
    void jobNotrunCommand(QvStream& s);
    void jobPreemptCommand(QvStream& s);
    void jobResumeCommand(QvStream& s);
    void jobControlPreemptCommand(QvStream& s);
    void jobControlResumeCommand(QvStream& s);
    void jobIdleCommand(QvStream& s);
    void jobDeleteCommand(QvStream& s);
    // The central manager forgets a step the schedd does not know (8).
    virtual void stepNotFoundAnswer(const string& stepId);
    // The step ids an API id names: the id itself, or every step of the job
    // for a job id. 0; -1 malformed id; -2 no such job.
    int expandStepIds(const string& id, std::vector<string>& ids);
    // The user name an API request's checks use: what a daemon sent, the
    // authenticated user's own name, or none for an administrator.
    string requestUser(QvStream& s, const string& sent);
    // A hierarchical order (cmd, one int argument) to every machine of the
    // step in machine-list order; false when it could not be made.
    virtual bool sendStepOrder(ScheddStep* ss, int cmd, int arg, const char* tag);
    // Ending a step on request (JobTerminate, JobControlSig): who ended it
    // goes into the step's messages, then the kind (TerminateType_t) is
    // applied to the locked step; the signal, when given, goes with a
    // removal, a vacate or a signal order. -4 for a signal order without
    // a signal, else 0.
    void recordTerminator(ScheddStep* ss, const string& user);
    int applyTerminate(ScheddStep* ss, int kind, int* signal, bool fromApi);
    // A checkpoint-product step with a checkpoint under way is removed
    // through a checkpoint abort order to the startd of its first machine.
    virtual void queueCkptAbort(ScheddStep* ss);
    // A request of a step's own processes: from a user peer only when it is
    // the step's owner (logged with the tag otherwise).
    bool stepOwnerCheck(QvStream& s, ScheddStep* ss, const char* tag);
    // The same for a job; a job not found passes (the command says so).
    bool jobOwnerCheck(QvStream& s, const string& jobId, const char* tag);
    // Sends the command (55: verify) to the step's startds.
    virtual void sendCommands(ScheddStep* ss, RkStep* step, int command, int* signal);
    // As sendCommands, with its result: 1 when no machine needs more.
    int sendCommandsResult(ScheddStep* ss, RkStep* step, int command, int* signal);
    // The cluster's hierarchical status timeout in seconds.
    int hierarchicalStatusTimeout() const { return hierarchical_status_timeout; }
    void hierarchicalStatusTimeout(int s) { hierarchical_status_timeout = s; }
    // Appends the step to the job history file; nonzero on success.
    virtual int appendJobHistory(ScheddStep* ss);
    // Spool moves: the startd updates of a moved job (the caller holds the
    // job wrapper's lock), the end of a job's move when no step waits any
    // more (likewise), and a step whose startd did not take the update.
    virtual void sendMoveSpoolStartdUpdates(RkJob* job, int last_job);
    virtual void checkMoveSpoolStartdCompletion(RkJob* job, int last_job);
    virtual void moveSpoolStartdRecovery(const string& stepId, QvMachine* startd);
    // One startd of the step answered or was recovered: the step's count,
    // and at 0 the job's, go down. The caller holds the job wrapper's lock.
    void moveSpoolMachineDone(ScheddStep* ss);
    // Logs a spool move result and sends it to the command at port and host.
    void moveSpoolReturn(Job* job, int rc, const string& message, int flag, int port, const string& host,
                         const char* fn);
    // The catalog's text of (set, number), def when it has none, formatted.
    static string catalogMessage(int set, int number, const char* def, ...);
    // Contact with the managers.
    virtual void pleaseSendResetCM();
    virtual void pleaseSendResetResmgr();
    virtual void updateCentralManager();
    virtual void updateResourceManager();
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
    // Reservations: the whole set exchanged with the central manager.
    virtual int syncReservations(QvStream& s);
    // A user's request (123): numbered, asked of the central manager and
    // answered on the stream; it never enters the tree or the spool here.
    void makeReservationCommand(QvStream& s);
    // One ask of the central manager: its code, -8 when it never answered.
    virtual int askCMForReservation(QvMakeReservationParms* req);
    // The pause before a step reservation is asked again.
    virtual void reservationRetryDelay(int ms);
    // Every step of the step's job takes the reservation id when its first
    // step asks to be bound.
    void bindJobSteps(const string& stepId, const string& reservation);
    int readJobQueue();
    int readFairShareQueue();
    // Puts every step read back into its state queues, once.
    void requeueAllSteps();
    void clearSpoolDirectory(Job* job, int to_be_removed);
    void doClearSpoolDirectory(Job* job, int to_be_removed);
    // The spool queues' error callback, and the context timer's check.
    static void setSpoolError(const char* function);
    // Start orders, job keys and events for outside schedulers.
    // Vacates the listed steps on a thread of its own, which owns ids; a
    // negative result when no thread could start (ids stay the caller's).
    virtual int startForceVacatesThread(Vector<string>* ids);
    // The rounds of the context timer that the daemon core and the spool fill in.
    virtual void check_orphan() {}
    // A PARALLEL step of an outside scheduler gives its job key back.
    static bool holdsOutsideJobKey(Step* step);
    virtual void returnJobKey(Step* step);
    // The daemon core: start-up, parameters, signals, shutdown, contact with
    // the managers, drain, flush, resume and purge.
    static RkDaemon* theRkDaemon;
    static constexpr const char* scheddName = "Quarv_schedd";
    static constexpr const char* ScheddService = "Quarv_schedd";
    static constexpr const char* ScheddStatusService = "Quarv_schedd_status";
    static constexpr int DefaultStreamPort = 9605;
    static constexpr int DefaultStatusPort = 9606;
    static constexpr int DefaultScheddInterval = 120;

    explicit RkDaemon(int);
    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void set_sigs() override;
    // Records the code and shuts down.
    void exit(int code) override;
    const char* myName() override { return scheddName; }
    const char* myDebugName() override { return "schedd_debug"; }
    const char* netprocessService() override { return ScheddService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return -1; }
    int netprocessStatusPort();
    int init_params() override;
    // The transport between clusters (RkDaemonSsl.cpp): on a gateway of a
    // multicluster whose security is SSL, the TLS set-up from the cluster
    // key directory, and at a reconfiguration a reread of the authorized
    // keys. A set-up that fails turns multicluster processing off until a
    // restart.
    void init_ssl_params();
    // The listener for the commands that cross clusters, on the local
    // cluster's multicluster port: 0, or -1 when it could not be opened
    // (none is needed without the TLS set-up).
    int startSslListener();
    // Asks the other clusters' central managers for contact (180 on each
    // one's TLS queue) when this schedd is the one to ask.
    void requestRemoteCMContacts();
    // One mail to the administrators with the end of the log.
    void sendSslFailureMail();
    std::shared_ptr<const SslContext> sslContext() const;
    // The commands the multicluster listener serves.
    static const std::set<int>& crossClusterCommands();
    // Return data and the queues between clusters (RkDaemonMuster.cpp).
    // Progress or the result of a job's hand-over, to the command waiting
    // for it: CMD_FROM_LOCAL_SCHEDD straight to the job's submit host at its
    // API port, CMD_FROM_REMOTE_SCHEDD to the last local outbound schedd in
    // the job's cluster information, which relays it. Nonzero when queued.
    virtual int sendSubmitReturnData(Job* job, ReturnCmdType type, DataType data, int cmd, int rc,
                                     const string& message);
    // Return data that came with 136, on to the command waiting at its host
    // and port, when that host is a machine of this cluster and the port a
    // port; anything else is logged and dropped. Nonzero when queued.
    int relayReturnData(ReturnData* data);
    // 144 with the move's return code to the old schedd host of a moved
    // job, a machine of this cluster. Nonzero when queued.
    int queueRemoveMovedJob(const string& job_id, const string& old_host, int return_code);
    // t to the schedd on host: on its cluster's TLS queue to that cluster's
    // multicluster port when host is a schedd of another cluster, on the
    // ordinary schedd queue for a machine of this one. Without the TLS
    // set-up nothing crosses clusters: t is released, 0 returned.
    int queueRemoteSchedd(OutboundTransAction* t, const string& host);
    // A machine stanza of this cluster's configuration.
    static bool isLocalClusterHost(const string& host);
    void init_printer() override;
    void init_queues() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    // Tells the managers, releases everything and ends the process.
    // Ends with the frame asked to exit with the recorded code.
    void shutdown();
    void init_wakeup_timers();
    // Resolves the addresses of every machine group member once, so that
    // start-up does not wait for name service lookups.
    static void hostnameResolutionThread();
    int switchTableIndex();
    int exitCode() const { return exitcode.load(); }
    int shuttingDown() const { return shutting_down.load(); }
    int simulator() const { return qv_simulator; }
    void simulator(int on) { qv_simulator = on; }
    // The pretended runs of simulator mode (empty outside it).
    SimulatorTimeDelayQueue& simulatorQueue() { return simulator_time_delay_queue; }
    int contextInterval() { return context_timer.get_interval(); }
    int ckptCleanupInterval() const { return ckpt_cleanup_interval_ms; }
    // What CKPT_CLEANUP_INTERVAL gave, in milliseconds (tests set it).
    void ckptCleanupIntervalMs(int ms) { ckpt_cleanup_interval_ms = ms; }
    JobKeys& jobKeys() { return job_keys; }

    void resetCM();
    void resetResMgr();
    bool doISendResetCM();
    bool doISendResetResmgr();
    void resetSendResetCM();
    void resetSendResetResmgr();
    void updateQvMachine();
    void displayScheddStepTree(const char* label);
    void displayScheddJobTree(const char* label);
    // The context timer's work: the orphan check, the machine updates and the spool check.
    void contextTick();

    // Drain and resume; the self-drain passes true.
    virtual void drainCommand(bool spoolErrorFlag);
    void flushCommand();
    virtual void resumeCommand();
    void purgeCommand(const char* machineName);
    bool scheddIsIdle();
    bool drainedBeforeSpoolError() const { return drained_before_spool_error; }
    // A vacate order for a step queued on a purged machine.
    virtual void queueVacateOrder(ScheddStep* ss);
    // The spool queues: created by config (nonzero with a text in error
    // ends the daemon with 1), read by startThreads (nonzero ends it with
    // 28), checked by the context timer, closed at shutdown.
    virtual int createSpoolQueues(string& error);
    virtual int readSpoolQueues();
    virtual void checkSpool();
    virtual void closeSpoolQueues();
    // Where the SIGHUP dumps go; the reservation and step dumps themselves.
    static string dumpDirectory;
    virtual void print_Reservation(int fd);
    virtual void print_Step(int fd);
    // Number of jobs and steps in the trees.
    int jobCount();
    int stepCount();
    QvConfig* allocateConfig();


    // Job numbers, job arrival from submit, queries and the reply
    // operations (ScheddSubmit holds their state).
    ScheddSubmit& submit();
    // The next job number (-1: no job queue); createRid the next
    // reservation number.
    int createCluster();
    int createRid();
    void jobArrivedFromSubmit(QvStream& s);
    // The open descriptor (-1: none); the name is stored in name.
    int initReceiveSubmitUsersJCF(int key, string& name);
    // With inQueue, the file is handed back to be stored with the job.
    bool receiveSubmitUsersJCF(QvStream& s, Job* job, std::string* inQueue = nullptr);
    int initReceiveSubmitExecutable(int key, int index, string& tmp, string& final_name);
    // With inQueue, executables of at most ExecutableInQueueLimit bytes in
    // all are handed back to be stored with the job; otherwise (or without
    // inQueue) each is synced to its spool file.
    static constexpr int64_t ExecutableInQueueLimit = int64_t(16) << 20;
    bool receiveSubmitExecutables(QvStream& s, Job* job, std::vector<std::string>* inQueue = nullptr);
    bool spoolExecutable(int key, int index, int from, int64_t size, std::string& spooled);
    void dontRun(Job* job, string& message);
    void queryAllCmd(QvStream& s, QueryInboundTransaction* t);
    void queryCmd(QvStream& s, QueryInboundTransaction* t);
    void queryIdCmd(QvStream& s, QueryInboundTransaction* t);
    int sendAllJobs(QvStream& s);
    int send_ack(QvStream& s, int value);
    int sendEndingInteger(QvStream& s);
    void putJobOnUserHold(Job* job);
    // Every step into the file (debug flag 0x400000 only).
    void print_Step(const char* path);
    // The queue job updates to the central manager go on, and its machine
    // (one reference each).
    // The negotiator queue and, when apart, the job-update queue: drained
    // and held (25, 131) until the central manager's 118.
    void drainNegotiator() override;
    void unBlockNegotiator() override;
    void jobUpdateQueue(MachineQueue* q, Machine* cm);
    // Removes the job from the spool queue and the trees; the queue's result.
    virtual int terminateJob(Job* job, int do_accounting, int check_scheduler_id);
    // The names of the registered outside schedulers, in order.
    virtual std::vector<std::string> schedulerRegistrationNames();
    // Mails a text (the credential hold); the frame's mailer by default.
    virtual void mailUsers(const std::string& recipients, const std::string& text);
    // The administrators of the local cluster (mail, GetHistory).
    const std::vector<std::string>& administrators() const { return admins_; }
    void administrators(const std::vector<std::string>& a) { admins_ = a; }
    // Whether a job in the trees names the spool key.
    bool keyInUse(int key);
    // Gives a job in the trees another spool key.
    void setQueueKey(Job* job, int key);
    // This machine's name: the host text of GetJobid.
    virtual string scheddHostName();

    // The machines' protocol versions from the resource manager: a start
    // that waits for them sleeps on the condition; is_query_on_way is 1
    // while a query is outstanding (both under the mutex).
    std::mutex startd_upd_mtx;
    std::condition_variable startd_upd_cond;
    int is_query_on_way = 0;

    // Step start: the central manager's start order and what it sets off.
    int jobStartCommand(QvStream& stream);
    // 1 sent, -1 rejected or may not start, -4 no job key range yet.
    int initiateStepStart(ScheddStep* ss, RkStep* step);
    int markStepPending(ScheddStep* ss);
    int updateStepOldestQVVersion(ScheddStep* ss, RkStep* step, string& reject_msg);
    void sendStartOrders(ScheddStep* ss, RkStep* step);
    virtual void hierarchicalJobStart(ScheddStep* ss, RkStep* step, Vector<string>& dest_machines,
                                      bool target_is_master, QvMCluster* cluster);
    virtual void scheddRejectStep(ScheddStep* ss);
    // Sends the step's MPI master port to all its machines once every one
    // of a batch PARALLEL step is ready.
    void tryToSendMasterPort(ScheddStep* ss);
    virtual void startPreserveStepThread(ScheddStep* ss);
    // Asks the resource manager for the versions of the step's machines.
    virtual void askNodesVersion(RkStep* step);
    // Total bound of the signalled waits for machine versions, milliseconds.
    int versionWaitBoundMs() const { return version_wait_bound_ms; }
    void versionWaitBoundMs(int ms) { version_wait_bound_ms = ms; }
    // The version waits' slices (500 and 2000 ms); tests shorten them.
    int version_wait_slice_ms = 500;
    int version_reply_wait_ms = 2000;
    int version_wait_bound_ms = 3000;
    // The cluster's power command wait time: how long a start waits for
    // its suspended machines to wake, seconds.
    int powerCommandWait() const { return power_command_wait_s; }
    void powerCommandWait(int s) { power_command_wait_s = s; }
    int power_command_wait_s = 60;
    // POWER_RESUME_WAIT_TIME when above 0, else 60 s.
    void readPowerCommandWait();
    // Wakes the step's suspended machines through the resource manager and
    // waits for the answer with the step lock, the configuration read lock
    // and the control token given up; 1 when all woke.
    int wakeSuspendedMachines(ScheddStep* ss, RkStep* step);

    // ---- The end of a step: completion, its energy accounting, the job's
    // termination after its last step, and the mail to users and
    // administrators. The caller holds the step's write lock unless said
    // otherwise.
    virtual void completeStep(ScheddStep* ss, Step::state_code state);
    // completeStep on a thread of its own that locks the step; negative when
    // no thread started (the step is then not completed).
    int startCompleteStepThread(ScheddStep* ss, Step::state_code state);
    static void completeStepThread(void* ss, void* state);
    // Ends a step that may not restart, with that mail.
    virtual void completeNonRestartableJob(ScheddStep* ss, MailId id);
    static void preserveStepThread(void* ss);
    // Appends a checkpointable step's checkpoint file to "ckpt_file_list".
    void recordCkptFileName(Step* step);
    // The account that owns the checkpoint file list (the cleanup program
    // runs as it): -1 for this process's own ids.
    void ckptListOwner(int uid, int gid) {
        ckpt_list_uid = uid;
        ckpt_list_gid = gid;
    }

    // Job termination, on a thread that owns one job reference and holds
    // the job lock throughout.
    static void stepsTerminatedThread(void* job);
    // Counts the end-of-step and job workers, which use the daemon object.
    void endWorkerStarting() { ++end_workers; }
    void endWorkerDone() { --end_workers; }
    void stepsHaveTerminated(ScheddJob* sj);
    // What the reservation of a job's first step says about the job.
    enum ReservationOutlook { ResNotFound, ResOneTime, ResRecurringRemaining, ResRecurringExpiring };
    ReservationOutlook reservationOutlook(const string& rid);
    // The schedds of another cluster: 0 when some were found. None until
    // the multicluster work.
    virtual int getRemoteScheddList(const string& cluster, std::vector<QvMachine*>& schedds, void* unused);
    // The cluster that the multicluster record names for this one; empty
    // without one.
    virtual string localMClusterName();

    // Mail.
    void sendMail(ScheddStep* ss, MailId id, Step::state_code state);
    void mailJobCompletion(ScheddStep* ss, Mailer& m, string* alt_status_msg);
    void mailCompleteNonrestartable(ScheddStep* ss, Mailer& m);
    void mailJobMaxRejects(ScheddStep* ss, Mailer& m, Step::state_code state);
    void mailJobNotRunnable(ScheddStep* ss, Mailer& m);
    void mailJobEnergyDataError(ScheddStep* ss, Mailer& m);
    void mailFormatTime(Mailer& m, const char* label, int seconds);
    void sendMsgMail(string& users, string& host, string& subject, string& content);
    virtual void sendRemoteMail(string& user, string& submit_host, string& subject, string& message,
                                string* target_cluster);
    // The mailer of local mail (owned by the caller).
    virtual Mailer* newLocalMailer();

    // Energy: the two halves of a tag text (new[] memory the caller frees;
    // getUserNameOfETag gives null without a ".").
    static char* getEtagName(string& tag);
    static char* getUserNameOfETag(string& tag);
    // The uid of a user in the password database; -1 when unknown.
    static long energyUidOf(const char* user);

    // ---- Energy functions (RkDaemonEnergy*.cpp).
    // Parameters: the database pool, the cluster id, the coefficients (the
    // energy switch) and the thresholds, at start-up and every SIGHUP.
    void init_energy_params();
    // The energy keywords of the configuration (the constructor adds them).
    static void addEnergyKeywords();
    // A connection of its own for one tag operation (the caller disconnects
    // and deletes it); null without a database. It connects with the data
    // source's own login: the effective user is never switched.
    virtual DBConnection* create_db_connection();
    // The cluster's id in the configuration database; -1 when unknown.
    virtual int getDBClusterID();
    // Coefficients and tags in the database.
    virtual int ReadCoefficientsFromDB(QvCoEfficients& c);
    // The sort column is used only when it is one of the two tag columns.
    virtual QvEnergyTag* readDBEnergyTag(const string& name, int uid, char* sort, int descending);
    virtual int writeDBEnergyTag(const QvEnergyTag& tag);
    virtual int updateDBLastUsedTime(const string& name, int uid, time_t t);
    // One fetch of a coefficient or tag read (tests break reads off here).
    virtual int fetchEnergyRow(TxObject& tx, DBObj& row);
    // Sets the database pool up from the master configuration: 0, or -1.
    virtual int initEnergyDBPool();
    int findEnergyTagFromDB(string& userName, string& tagName, QvEnergyTag** tag, Step* step);
    QvEnergyTag* isEnergyTagExists(string& fullName, Job* job, Step* step);
    // Models and tags.
    int checkFrequency(int freq);
    int getCoeffFreqidx(int freq);
    int predictPower(RkStep* step, int fidx, double& power);
    int predictTime(RkStep* step, int fidx, int& time);
    int perfDegrade(RkStep* step, int time, double& degradation);
    int energySaving(RkStep* step, double energy, double& saving);
    virtual QvEnergyTag* genEnergyTag(RkStep* step);
    virtual bool validateETag(QvEnergyTag* tag);
    // Messages and output files.
    virtual void handleEnergyData(RkStep* step, QvEnergyTag* tag);
    // Queues a message for the handler thread (started at need): 0, or -1
    // when no thread could be started (the message is then not queued).
    int enQueueEnergyMsg(EnergyMsg* m);
    EnergyMsg* deQueueEnergyMsg();
    void proces_energy_queue();
    void wait_energy_event();
    static void energy_msg_thread(void* daemon);
    // Writes one message (mails it when it cannot be written and asked to).
    virtual int handle_event_data(EnergyMsg* m);
    int chk_energy_output_path(Step* step);
    void genEngDataFlags(string& list, int64_t& flags);
    static void checkEnergyDataFlag(const char* word, long& flag);
    int genEnergyData(RkStep* step, EnergyMsg* m, QvEnergyTag* tag, int64_t flags);
    int writeErrEngInfo(Step* step, EnergyMsg* m, int code);
    void composeErrorEngMessage(Step* step, string& out, int code);
    // The output file's full path: relative names lie in the initial directory.
    static std::string energyOutputPath(Step* step);
    // Admission at arrival: 0, or the refusal code (224 to 231).
    int energyAdmission(Step* step, Job* job, int version);
    int chk_cpu_freq(Step* step);
    int selectedFrequency(Step* step, QvEnergyTag* tag);
    int selectedFrequencyPolicy(Step* step, QvEnergyTag* tag);
    int selectedFrequencyEnhance(Step* step, QvEnergyTag* tag);
    virtual int setFreqByUserExit(Step* step);
    string ETagFileName(Step* step);
    int saveETagToFile(string tagText, Step* step);
    void removeETagFile(Step* step);
    enum adjust_wallclock { ADJ_SOFT_LIMIT = 1, ADJ_HARD_LIMIT = 2, ADJ_BOTH = 3 };
    int adjustWallClock(Step* step, QvEnergyTag* tag, int adjust, int freq);
    bool energyEnabled() const { return isEnergyEnabled; }
    void energyEnabled(bool on) { isEnergyEnabled = on; }
    int nominalFrequency() const { return nominal_frequency; }
    void nominalFrequency(int f) { nominal_frequency = f; }
    int localClusterId() const { return local_cluster_id; }
    void localClusterId(int id) { local_cluster_id = id; }
    // The coefficients (owned; null while the energy functions are off).
    QvCoEfficients* coefficients() const { return node_coeff; }
    void coefficients(QvCoEfficients* c);
    EnergyPerfThreshold* thresholds() const { return engThreshold; }
    // Stops the energy data handler thread (the destructor does).
    void stopEnergyHandler();
    // The accounting block of completeStep (T in seconds, above 0).
    void stepEnergyAccounting(ScheddStep* ss, Step::state_code state, int T);
    int defaultFrequency() const { return default_frequency; }
    void defaultFrequency(int f) { default_frequency = f; }
    // ENERGY_MAX_NODE_POWER (W) and ENERGY_MIN_EXEC_TIME (s).
    int energyMaxNodePower() const { return energy_max_node_power; }
    int energyMinExecTime() const { return energy_min_exec_time; }
    void energyLimits(int max_node_power, int min_exec_time) {
        energy_max_node_power = max_node_power;
        energy_min_exec_time = min_exec_time;
    }

protected:
    // What queueSchedulerEvent hands the registrations; the caller holds the lock.
    virtual void doQueueSchedulerEvent(RmEvent* e);

    int sendResetCM() const { return send_reset_cm; }
    int sendResetResmgr() const { return send_reset_resmgr; }

private:
    // Drops the local cluster's multicluster description: this process
    // then has no multicluster.
    void disableMulticluster();

    mutable std::mutex ssl_lock_;
    std::shared_ptr<SslContext> ssl_context_;
    bool ssl_failed_ = false;       // multicluster stays off until a restart
    bool ssl_listening_ = false;
    // The TLS queues to other clusters' schedds, one per host.
    struct RemoteScheddQueues {
        std::mutex m;
        std::map<std::string, MachineQueue*> byHost;
        ~RemoteScheddQueues();
    } remote_schedd_queues_;
    // The hold type the counters use: 1 user, 2 system, 3 both, 0 none.
    static int holdType(Step* step);
    static bool holdCounted(Step::state_code s);

    std::shared_mutex count_lock;
    Counts c;
    std::shared_mutex globalScheddTreeLock;
    std::map<std::string, ScheddStep*> globalScheddStepTree;
    std::map<std::string, ScheddJob*> globalScheddJobTree;
    // The spool keys of the jobs in the tree (by job id, and how many jobs
    // name each), so an arrival's check costs no walk of the tree. Under
    // globalScheddTreeLock.
    std::map<std::string, int> tree_job_keys;
    std::map<int, int> tree_key_uses;
    void indexKey(const std::string& id, int key);
    void unindexKey(const std::string& id);
    std::atomic<int> process_flags{0};
    std::unique_ptr<JobHistoryFile> job_history;
    std::unique_ptr<ReservationHistoryFile> reservation_history;
    // The spool's state and queues.
    std::unique_ptr<ScheddSpool> spool_;
    // The state machine's own.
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
    SchedulerRegistrationManager _scheduler_registrations;
    std::atomic<ScheddState> schedd_state{scheddRunning};
    int send_reset_cm = 0;
    int hierarchical_status_timeout = 0;
    int send_reset_resmgr = 0;

    // The daemon core's state.
    std::mutex reset_flags_lock;
    std::mutex index_st_lock;
    int indexST = 0;
    std::atomic<int> exitcode{0};
    std::atomic<int> shutting_down{0};
    std::atomic<int> number_of_networks{-1};
    int qv_simulator = 0;
    SimulatorTimeDelayQueue simulator_time_delay_queue{*this, stepEndTimeCompare};
    bool drained_before_spool_error = false;
    JobKeys job_keys;
    ContextTimer context_timer{*this};
    int ckpt_cleanup_interval_ms = 0;
    std::mutex ckpt_cleanup_lock;
    CkptCleanupTimer ckpt_cleanup_timer{ckpt_cleanup_lock};
    std::mutex shutdown_thread_lock;
    std::thread shutdown_thread;
    QvConfig* config_ = nullptr;
    bool queues_made = false;
    bool printer_made = false;
    // Starts the shutdown on a thread of its own, so that the signal thread
    // stays free for a second signal.
    void sigShutdown();
    // Writes one SIGHUP dump file, never through a link or an existing file.
    void writeDump(const char* name, void (RkDaemon::*print)(int));
    // Job arrival and queries.
    static ScheddSubmit* newSubmit(RkDaemon& d);
    std::unique_ptr<ScheddSubmit> submit_{newSubmit(*this)};
    std::vector<std::string> admins_;
    std::shared_mutex sec_lock;
    // The end of a step. Worker threads of the end of steps and jobs still
    // running; the destructor waits for them.
    std::atomic<int> end_workers{0};
    int ckpt_list_uid = -1;
    int ckpt_list_gid = -1;
    int default_frequency = 0;
    int energy_max_node_power = 5000;
    int energy_min_exec_time = 60;
    // The energy functions' state.
    QvCoEfficients* node_coeff = nullptr;
    int nominal_frequency = 0;
    int local_cluster_id = -1;
    std::atomic<bool> isEnergyEnabled{false};
    EnergyPerfThreshold* engThreshold = nullptr;
    // The energy messages and their handler thread.
    Semaphore energyMsgLock{1, 0};
    std::deque<EnergyMsg*> energyMsgQueue;
    Event energyEvent;
    int ethreadId = -1;
    bool energy_stop = false;
    bool energy_thread_running = false;
    std::mutex energy_thread_lock;
    std::condition_variable energy_thread_done;
    // Set once per daemon run by the frequency policies.
    int def_is_nominal = -1;
    int env_val = -1;
};
