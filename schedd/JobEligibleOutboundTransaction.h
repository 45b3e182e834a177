#pragma once
// A step's eligibility time to the resource manager.
#include "schedd/OutboundStepTransAction.h"

class JobEligibleOutboundTransaction : public OutboundStepTransAction {
public:
    explicit JobEligibleOutboundTransaction(ScheddStep* ss);
    void do_command() override;
};
