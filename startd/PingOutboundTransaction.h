#pragma once
// 75 to a step's starter after a restart of the startd: an empty request
// whose int answer says the starter is there. Then the step's status is
// processed again; a starter that does not answer gets a recovery starter
// (unless one runs already). Never retried.
#include "startd/StartdOutboundTransaction.h"

class Semaphore;

class PingOutboundTransaction : public StartdOutboundTransaction {
public:
    // synchronize (may be null) is released when the ping goes.
    PingOutboundTransaction(StartdStep* step, Semaphore* synchronize);
    ~PingOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    // The status again: the hierarchical one first, else this node's.
    void statusAgain();

    Semaphore* synchronize;
};
