#pragma once
// What the schedd keeps for jobs entering it: the spool keys handed out with
// job numbers and not yet used by an arrival, the queue of job updates to
// the central manager, and the count of credential failures (the first one
// also mails the administrators).
//
// A key is good for one arrival only when GetJobid gave it out and no job in
// the trees uses it, so a submitter cannot name another job's spool files.
#include <mutex>
#include <set>

class Machine;
class MachineQueue;
class OutboundTransAction;
class RkDaemon;

class ScheddSubmit {
public:
    explicit ScheddSubmit(RkDaemon& d) : d_(d) {}
    ~ScheddSubmit();
    ScheddSubmit(const ScheddSubmit&) = delete;
    ScheddSubmit& operator=(const ScheddSubmit&) = delete;

    // A key GetJobid gave out.
    void keyHandedOut(int key);
    // Takes the key for an arrival: true when it was handed out and unused
    // (it cannot be taken again).
    bool takeKey(int key);

    // One reference on the queue and on the central manager's machine;
    // null: no central manager.
    void jobUpdateQueue(MachineQueue* q, Machine* cm);
    // Queues t to the central manager: 1, or 0 when there is none.
    // The job-update queue with a reference (the caller lets it go), or null.
    MachineQueue* takeJobUpdateQueue();
    int queueJobUpdate(OutboundTransAction* t);

    // Whether the machine is the central manager job updates go to.
    bool isCentralManager(Machine* m);

    // Counts a credential failure: true for the first one since start.
    bool firstCredentialFailure();

    // Serialises the duplicate check and insertion of arriving jobs.
    std::mutex& insertLock() { return insert_lock_; }

private:
    RkDaemon& d_;
    std::mutex lock_;
    std::set<int> handed_out_;
    MachineQueue* job_update_queue_ = nullptr;
    Machine* cm_ = nullptr;
    int delegated_dce_cred_failure = 0;
    std::mutex insert_lock_;
};
