#pragma once
// The schedd's spool: the three persistent queues (reservations, jobs,
// fair-share data) in the spool directory, reading them back at start-up
// with the one-time migration of an old spool and the clean-up of leftover
// job files, the recovery of every job read back into the trees, removal of
// a job's spool files, and the self-drain when the spool fails at run time.
//
// Start-up calls, in this order: createReservationQueue, createJobQueue,
// createFairShareQueue (config; nonzero: end with exit code 1), then
// readReservationQueue, readJobQueue, readFairShareQueue (startThreads,
// before any listener; nonzero: the daemon was asked to exit with 28).
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "FairShare/FairShareHashtable.h"
#include "job/Step.h"
#include "util/String.h"

class FairShareQueue;
class Job;
class JobQueue;
class MachineQueue;
class OutboundTransAction;
class RkDaemon;
class RkJob;
class Reservation;
class ReservationQueue;

class ScheddSpool {
public:
    // Exit codes of the daemon: a spool queue that cannot be read at start-up,
    // and one that cannot be opened or created.
    static constexpr int SpoolReadExit = 28;
    static constexpr int SpoolOpenExit = 1;
    // The step variables' mark of a machine failure not yet handled.
    static constexpr int STEPVARS_FLAG_PENDING_MACHFAILURE = 32768;

    explicit ScheddSpool(RkDaemon& daemon);
    ~ScheddSpool();
    ScheddSpool(const ScheddSpool&) = delete;
    ScheddSpool& operator=(const ScheddSpool&) = delete;

    // Set by the parameters before the queues are created.
    void spoolDirectory(const string& dir) { spool_dir = dir; }
    const string& spoolDirectory() const { return spool_dir; }
    // The local cluster's administrators and this machine's name (mails).
    void administrators(const std::vector<std::string>& names) { admins = names; }
    void machineName(const std::string& name) { machine_name = name; }
    // The transaction queue of the schedd's own machine record, where the
    // self-drain and self-resume go (one reference taken); without one the
    // spool keeps a local queue of its own.
    void localQueue(MachineQueue* q);

    // 0, or -1 (logged) when the queue cannot be opened or created.
    int createJobQueue();
    int createReservationQueue();
    int createFairShareQueue();
    JobQueue* jobQueue() const { return job_queue.get(); }
    ReservationQueue* reservationQueue() const { return reservation_queue.get(); }
    FairShareQueue* fairshareQueue() const { return fairshare_queue.get(); }

    // 0, or SpoolReadExit after the daemon was asked to exit with it.
    int readReservationQueue();
    int readJobQueue();
    int readFairShareQueue();

    // Removes "job*" files whose key no job read from the spool has: 0, or
    // -1 when the directory cannot be listed.
    int removeJobFilesFromSpool();
    void removeJobFilesFromQueue(const std::set<int>& keys);
    void doScanQueueJob(RkJob* job);
    // Removes the job's checkpoint files, executables and job command file
    // (a recurring job kept for its next run loses only its checkpoints).
    // treeHeld: the caller holds the tree lock, so the steps are looked up
    // without it.
    void clearSpoolDirectory(Job* job, int to_be_removed, bool treeHeld = false);
    // Writes the step to the job queue as if it were in state.
    void storeCompleteStepStatus(Step* step, Step::state_code state);

    // While the steps read back are requeued, a job whose steps had all
    // ended is noted here and terminated once the walk is over.
    bool recovering() const { return recovering_; }
    void recovering(bool on);
    void deferTermination(Job* job);

    // Spool failure.
    void setSpoolError(const char* function);
    void checkSpool();
    void sendSpoolFailureMail(const char* function);
    void sendSpoolRecoveryMail();
    bool spoolError();
    // Whether the last drain came from an administrator: the drain operation
    // sets it (false for the self-drain), resume clears it.
    bool drainedBeforeSpoolError() const { return drained_before_spool_error; }
    void drainedBeforeSpoolError(bool b) { drained_before_spool_error = b; }

    // What the recovery put aside: reservations by id (one reference each)
    // and the fair-share table the fair-share queue backs.
    std::map<std::string, Reservation*>& reservationTree() { return reservation_tree; }
    std::shared_mutex& reservationTreeLock() { return reservation_tree_lock; }
    // The daemon's fair-share table, stored in the fair-share queue.
    FairShareHashtable& fairShareTable();

    // Spool file names: "<spool>/job%06d.jcf" and kin.
    std::string jobFile(int key, const char* suffix, int n = -1) const;
    // The key of a spool file's base name: job000123.jcf gives 123.
    static int keyOfFile(const char* base);

private:
    int jobFromSpool(Job* job);
    int jobFromOldSpool(Job* job);
    int reservationFromSpool(Reservation* r);
    int reservationFromOldSpool(Reservation* r);
    int fairsharedataFromOldSpool(FairShareData* data, FairShareHashtable* table);
    int notCreated(const char* what);
    void queueLocal(OutboundTransAction* t);
    std::string recipients() const;
    bool spoolWritable() const;

    RkDaemon& d;
    string spool_dir;
    std::vector<std::string> admins;
    std::string machine_name;
    MachineQueue* local_queue = nullptr;
    std::unique_ptr<JobQueue> job_queue;
    std::unique_ptr<ReservationQueue> reservation_queue;
    std::unique_ptr<FairShareQueue> fairshare_queue;
    std::deque<RkJob*> spool_list;  // one reference each
    std::map<std::string, Reservation*> reservation_tree;
    std::shared_mutex reservation_tree_lock;
    bool recovering_ = false;
    std::vector<Job*> deferred;  // one reference each

    std::shared_mutex spoolErrorLock;  // a leaf: nothing else is taken under it
    bool spool_error = false;
    bool drained_before_spool_error = false;
};
