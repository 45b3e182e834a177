#pragma once
// The central manager's new priority of a step.
#include "schedd/InboundCmTransAction.h"

class JobPrioInboundTransaction : public InboundCmTransAction {
public:
    JobPrioInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~JobPrioInboundTransaction() override;
    void do_command() override;
};
