#pragma once
// A startd of a parallel step reached a barrier; the last of the step's
// machines opens it for all.
#include "fwork/InboundTransAction.h"

class BarrierInboundTransaction : public InboundTransAction {
public:
    BarrierInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~BarrierInboundTransaction() override;
    void do_command() override;
};
