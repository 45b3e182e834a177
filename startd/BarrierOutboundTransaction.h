#pragma once
// 16: tells the schedd that the step waits at a barrier (its id); no answer,
// never retried.
#include "startd/StartdOutboundTransaction.h"

class BarrierOutboundTransaction : public StartdOutboundTransaction {
public:
    // From the startd (4) to the schedd (2).
    explicit BarrierOutboundTransaction(StartdStep* step);
    ~BarrierOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
};
