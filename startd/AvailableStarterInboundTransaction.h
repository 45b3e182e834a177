#pragma once
// Command 129 from a prestarted starter: it is ready for a step. Only a
// spawned prestarter naming its own pid (root on the startd's Unix socket)
// moves to the available ones; nothing is answered.
#include "startd/InboundStartd.h"

class AvailableStarterInboundTransaction : public InboundStartd {
public:
    AvailableStarterInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~AvailableStarterInboundTransaction() override;

    void do_command() override;
};
