#pragma once
// The MPI side of a parallel step gives up: its text goes into the step's
// messages and the step is removed.
#include "fwork/InboundTransAction.h"

class MpichTerminateStepInboundTransaction : public InboundTransAction {
public:
    MpichTerminateStepInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~MpichTerminateStepInboundTransaction() override;
    void do_command() override;

private:
    string sid;
    string error_msg;
};
