#pragma once
// Base of the commands that the user processes of a running step send.
#include "startd/InboundStartd.h"

class InboundUserCmd : public InboundStartd {
public:
    InboundUserCmd(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~InboundUserCmd() override;

    int commandFilter() override;
};
