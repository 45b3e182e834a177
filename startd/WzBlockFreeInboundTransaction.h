#pragma once
// 265 from a step's starter: a block of the step is free. Forwarded to the
// step's schedd (WzBlockFreeOutboundTransaction); the starter gets the int 1.
// Only the step's own starter is heard (root on the startd's Unix socket,
// its pid the step's StarterPid); a notice for a step the node does not
// hold is logged and answered, never forwarded.
#include "startd/InboundStartd.h"

class WzBlockFreeInboundTransaction : public InboundStartd {
public:
    WzBlockFreeInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~WzBlockFreeInboundTransaction() override;

    // Runs while the startd shuts down, so that ending tasks are still heard of.
    int commandFilter() override;
    void do_command() override;
};
