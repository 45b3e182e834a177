#pragma once
// A startd tells that a step's compute block is free; the schedd forwards
// the notice to the central manager.
#include "fwork/InboundTransAction.h"

class WzBlockFreeInboundTransaction : public InboundTransAction {
public:
    WzBlockFreeInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~WzBlockFreeInboundTransaction() override;
    void do_command() override;
};
