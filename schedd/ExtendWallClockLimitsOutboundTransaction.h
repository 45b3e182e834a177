#pragma once
// Extends the wall-clock limits of a step on its primary machine.
#include <cstdint>

#include "schedd/OutboundStepTransAction.h"
#include "util/String.h"

class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep* ss, int64_t inc_sec, int inc_hard, int inc_soft,
                                             const string& primary_node);
    void do_command() override;

private:
    int64_t inc_sec;
    int inc_hard;
    int inc_soft;
    string primary_node;
};
