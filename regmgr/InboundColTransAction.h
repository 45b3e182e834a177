#pragma once
// The base of the startd reports that wait for their machine: before the
// report runs it takes the peer machine's lock and gives it back at once,
// so that work holding that lock finishes first.
#include "fwork/InboundTransAction.h"

class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

    void log_trans_start() override;
};
