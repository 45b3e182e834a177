#pragma once
// The central manager's eligibility time of a step, passed on to the resource manager.
#include "schedd/InboundCmTransAction.h"

class JobEligibleInboundTransaction : public InboundCmTransAction {
public:
    JobEligibleInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~JobEligibleInboundTransaction() override;
    void do_command() override;
};
