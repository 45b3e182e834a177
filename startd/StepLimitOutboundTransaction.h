#pragma once
// 90: tells the central manager that a step reached a wall-clock limit (2
// hard, 3 soft) and reads its int. Retried until it is answered.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    StepLimitOutboundTransaction(int limit_type, const string& step_id);
    ~StepLimitOutboundTransaction() override;

    void do_command() override;

    int ackValue() const { return ack; }

private:
    int limit_type;
    string step_id;
    int ack = -1;
};
