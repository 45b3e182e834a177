#pragma once
// RemoteReturnCmd (136): return data from a schedd of another cluster (or of
// this one), for a command waiting on a machine of this cluster. Answers 1
// when the data decoded, 0 when not, and then relays it.
#include "fwork/InboundTransAction.h"

class RemoteReturnInboundTransaction : public InboundTransAction {
public:
    RemoteReturnInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~RemoteReturnInboundTransaction() override;
    void do_command() override;

    // The longest string a peer's return data may carry.
    static constexpr unsigned MaxString = 1u << 20;
};
