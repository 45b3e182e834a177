#pragma once
// An inbound transaction that only the current central manager may start.
#include "fwork/InboundTransAction.h"

class InboundCmTransAction : public InboundTransAction {
public:
    InboundCmTransAction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    // 0 when the peer is the process's current central manager.
    int commandFilter() override;
};
