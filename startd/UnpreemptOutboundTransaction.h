#pragma once
// 96: tells a step's starter to resume a preempted step; no answer. Three
// more tries.
#include "fwork/OutboundTransAction.h"

class UnpreemptOutboundTransaction : public OutboundTransAction {
public:
    UnpreemptOutboundTransaction();
    ~UnpreemptOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    int _retries_left = 3;
};
