#pragma once
// An order about one schedd step: it holds the step for its whole life and
// stands on the step's list of active transactions while it is queued.
#include "fwork/OutboundTransAction.h"

class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
public:
    enum Requeue { REQUEUE = 0, DO_NOT_REQUEUE = 1 };

    OutboundStepTransAction(int command, SocketType type, ScheddStep* ss, Requeue requeue);
    ~OutboundStepTransAction() override;

    void enqueued(MachineQueue* q) override;
    void dequeued() override;
    // Unlinks a waiting order from its queue and cancels it on this thread;
    // an order in mid-exchange is dropped when the exchange ends.
    void purge() override;
    void cancel() override;
    virtual void cancel_requeue() {}

    ScheddStep* scheddStep() const { return ss; }
    int retryCount() const { return retry_count; }
    void retryMax(int n) { retry_max = n; }
    int retryMax() const { return retry_max; }

protected:
    ScheddStep* ss;
    int retry_count = 0;
    int retry_max = 0;
    Requeue requeue_flag;
};
