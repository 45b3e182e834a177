#pragma once
// An inbound transaction that only the known resource manager may start.
#include "fwork/InboundTransAction.h"

class InboundRmTransAction : public InboundTransAction {
public:
    InboundRmTransAction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    // 0 when the peer is the process's resource manager.
    int commandFilter() override;
};
