#pragma once
// The central manager's new flags and hold times of a step.
#include "schedd/InboundCmTransAction.h"

class JobFlagsInboundTransaction : public InboundCmTransAction {
public:
    JobFlagsInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~JobFlagsInboundTransaction() override;
    void do_command() override;
};
