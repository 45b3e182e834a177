#pragma once
// The central manager ends a step: removal, vacate, user or system hold.
#include "schedd/InboundCmTransAction.h"

class JobTerminateInboundTransaction : public InboundCmTransAction {
public:
    JobTerminateInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~JobTerminateInboundTransaction() override;
    void do_command() override;
};
