#pragma once
// MoveSpoolJobsCmd (156) to the central manager: a moved job now belongs to
// this schedd. The answer decides whether the job stays and whether resets
// are owed; the waiting inbound transaction is woken exactly once, when an
// answer was handled, when the job is gone, or when the queue lets the
// transaction go (after its last retry or otherwise).
#include <atomic>

#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "util/String.h"

class RkJob;
class Semaphore;

class MoveSpoolJobsCMOutboundTransaction : public OutboundTransAction {
public:
    // Keeps a reference on the job; the semaphore is the waiter's.
    MoveSpoolJobsCMOutboundTransaction(RkJob* job, const string& orig_schedd_host, int last_job, Semaphore* sem);
    ~MoveSpoolJobsCMOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
    void dequeued() override;

    int succeededFlag() const { return succeeded.load(); }

protected:
    // The resource manager's variant changes the texts and the resets owed.
    virtual bool toResourceManager() const { return false; }

private:
    void handleAnswer(int answer);
    void markResets();
    void dropJob(int rc, const string& message);
    void wake();

    RkJob* job;
    string orig_schedd_host;
    int last_job;
    int retry_count = 0;
    int retry_max = 3;
    std::atomic<int> succeeded{0};
    Semaphore* sync_semaphore;
    std::atomic<bool> woken{false};
    bool answered = false;
};
