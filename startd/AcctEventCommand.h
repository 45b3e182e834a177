#pragma once
// 61 from the node's master: an accounting event of a control command; the
// usage of every running step is recorded under the event's name. Nothing
// is answered.
#include "startd/InboundStartd.h"

class AcctEventCommand : public InboundStartd {
public:
    AcctEventCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~AcctEventCommand() override;

    void do_command() override;

    char* event = nullptr;  // not used
};
