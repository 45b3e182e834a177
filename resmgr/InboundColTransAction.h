#pragma once
// The base of the transactions through which daemons report to the resource
// manager: each one marks its sender's machine record ACTIVE when it starts,
// which is what the machine queries and the forwarding to the central
// manager look for before they include a machine. A remote schedd reset
// (route word command 180) reports nothing and marks nothing.
#include "fwork/InboundTransAction.h"

class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

    void log_trans_start() override;
};
