#pragma once
// 88: asks a running starter for its step after a restart of the startd. The
// starter answers the job (route word 0x54000058) and its pid; the job's
// first step is entered in the starter table as an orphaned starter's step.
// A fetch that fails hands the step to the rebuild from its status file.
#include "startd/StartdOutboundTransaction.h"

class Job;
class Semaphore;

class SendJobOutboundTransaction : public StartdOutboundTransaction {
public:
    // 0x54000058: from the starter to the startd, command 88.
    static constexpr unsigned StarterAnswerRoute = 0x54000058u;

    // synchronize (may be null) is released when the transaction goes.
    SendJobOutboundTransaction(StartdStep* step, Semaphore* synchronize);
    ~SendJobOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    // The job the starter answered (its table entry holds it, if any).
    Job* job = nullptr;
    Semaphore* synchronize;
};
