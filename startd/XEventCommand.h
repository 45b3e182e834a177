#pragma once
// User activity on the node (28): nothing is read.
#include "startd/InboundStartd.h"

class XEventCommand : public InboundStartd {
public:
    XEventCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~XEventCommand() override;

    void do_command() override;
};
