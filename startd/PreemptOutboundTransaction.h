#pragma once
// 95: tells a step's starter to preempt the step (whether its adapter
// windows can be preempted); no answer. Three more tries.
#include "fwork/OutboundTransAction.h"

class PreemptOutboundTransaction : public OutboundTransAction {
public:
    explicit PreemptOutboundTransaction(int adapter_preemptable);
    ~PreemptOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    int _retries_left = 3;
    int adapter_preemptable;
};
