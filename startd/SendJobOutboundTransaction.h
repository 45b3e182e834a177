#pragma once
// Command 88 to a running starter after a restart of the startd: the
// starter sends back its job and its pid, and the step it holds is entered
// in the starter table in place of the one rebuilt from its status file.
#include <memory>

#include "startd/StartdOutboundTransaction.h"

class Job;
class Semaphore;

class SendJobOutboundTransaction : public StartdOutboundTransaction {
public:
    static constexpr RouteFlag_t SendJobRoute = 0x54000058;

    // synchronize (may be null) is released when the transaction goes.
    SendJobOutboundTransaction(StartdStep* step, Semaphore* synchronize);
    // The same, sharing the semaphore: a waiter that wakes may let it go
    // while the release is still under way.
    SendJobOutboundTransaction(StartdStep* step, std::shared_ptr<Semaphore> synchronize);
    ~SendJobOutboundTransaction() override;

    void do_command() override;
    // The step is rebuilt from its status file instead; never retried.
    int reInit(int attempt) override;

private:
    Job* job = nullptr;
    Semaphore* synchronize;
    std::shared_ptr<Semaphore> shared_;
};
