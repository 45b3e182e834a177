#pragma once
// The job queue daemon object: the per-state step counters and the
// bookkeeping of a step entering and leaving a state, the job and step trees,
// and the entry points of the step lifecycle, transactions, multicluster work,
// contact and spool that later work fills in.
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>

#include "fwork/QvNetProcess.h"
#include "job/Step.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"

class QvMachine;
class QvMCluster;
class RmEvent;
class ClusterInfo;
class JobHistoryFile;
class ReservationHistoryFile;
class RkJob;
class RkStep;
class ScheddJob;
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

    // Start orders, job keys and events for outside schedulers.
    virtual void forceReject(ScheddStep* ss, QvMachine* m, string& message);
    // Vacates the listed steps on a thread of its own, which owns ids; a
    // negative result when no thread could start (ids stay the caller's).
    virtual int startForceVacatesThread(Vector<string>* ids);
    // Queues the event for the registered outside schedulers under the
    // "scheduler_registrations" lock; takes over the caller's reference.
    void queueSchedulerEvent(RmEvent* e);
    // The rounds of the context timer that the daemon core and the spool fill in.
    virtual void check_orphan() {}
    virtual void checkSpool() {}
    // A PARALLEL step of an outside scheduler gives its job key back.
    static bool holdsOutsideJobKey(Step* step);
    virtual void returnJobKey(Step* step);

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
    Semaphore scheduler_registrations{1, 0};
};
