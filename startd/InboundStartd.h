#pragma once
// Base of the startd's inbound commands: refused once the startd shuts down.
#include "fwork/InboundTransAction.h"

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~InboundStartd() override;

    // The startd's shutting_down flag (0 without a startd object).
    int commandFilter() override;

    // The sender is a starter: root on the startd's Unix socket; its pid
    // (from the socket) in pid. False for any other sender.
    bool fromLocalRoot(int& pid) const;
};
