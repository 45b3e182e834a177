#pragma once
// The resource manager's answer to a wake-up of a step's suspended nodes:
// the step is marked woken only when no host failed, and the waiting start
// is told.
#include "schedd/InboundRmTransAction.h"

class ChgPowerStateCmdInboundTransaction : public InboundRmTransAction {
public:
    ChgPowerStateCmdInboundTransaction(QvStream& stream, Machine* machine) : InboundRmTransAction(stream, machine) {}
    void set_thread_control() override;
    void do_command() override;
};
