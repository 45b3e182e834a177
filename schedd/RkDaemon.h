#pragma once
// The job queue daemon object: the per-state step counters and the
// bookkeeping of a step entering and leaving a state, the job and step trees,
// and the entry points of the step lifecycle, transactions, multicluster work,
// contact and spool that later work fills in.
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fwork/QvNetProcess.h"
#include "job/Step.h"
#include "util/Vector.h"

class QvMachine;
class QvMCluster;
class ClusterInfo;
class JobHistoryFile;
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
    static void checkSpool();
    // Lifecycle services the recovery calls; filled in with the lifecycle.
    virtual void verifyJobStatus(ScheddStep* ss);
    virtual void sendHierJobCmd(string& stepId, int command, Vector<string>& nodes, Vector<string>* failed,
                                long dispatchTime, int* signal);
    // Thread body: the status of a step whose machine failed; releases the
    // step reference its starter took.
    static void startJobStatusCommand(void* wrapper, void* machine);
    // Drain and resume; the self-drain passes true.
    virtual void drainCommand(bool spoolError);
    virtual void resumeCommand();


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
    bool receiveSubmitUsersJCF(QvStream& s, Job* job);
    int initReceiveSubmitExecutable(int key, int index, string& tmp, string& final_name);
    bool receiveSubmitExecutables(QvStream& s, Job* job);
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
    // 1 when queued to the central manager, 0 when there is none.
    int queueJobUpdateToNegotiator(OutboundTransAction* t);
    // The queue job updates to the central manager go on, and its machine
    // (one reference each).
    void jobUpdateQueue(MachineQueue* q, Machine* cm);
    // Removes the job from the spool queue and the trees; the queue's result.
    virtual int terminateJob(Job* job, int do_accounting, int check_scheduler_id);
    // Tells the registered outside schedulers (takes the event's reference).
    virtual void queueSchedulerEvent(RmEvent* e);
    // The names of the registered outside schedulers, in order.
    virtual std::vector<std::string> schedulerRegistrationNames();
    // Mails a text (the credential hold); the frame's mailer by default.
    virtual void mailUsers(const std::string& recipients, const std::string& text);
    // The administrators of the local cluster (mail, GetHistory).
    const std::vector<std::string>& administrators() const { return admins_; }
    void administrators(const std::vector<std::string>& a) { admins_ = a; }
    // Whether a job in the trees names the spool key.
    bool keyInUse(int key);
    // This machine's name: the host text of GetJobid.
    virtual string scheddHostName();

protected:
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
    ScheddState schedd_state = scheddRunning;
    int send_reset_cm = 0;
    int hierarchical_status_timeout = 0;
    int send_reset_resmgr = 0;
    // The spool's state and queues.
    std::unique_ptr<ScheddSpool> spool_;
    // Job arrival and queries.
    static ScheddSubmit* newSubmit(RkDaemon& d);
    std::unique_ptr<ScheddSubmit> submit_{newSubmit(*this)};
    std::vector<std::string> admins_;
    std::shared_mutex sec_lock;
};
