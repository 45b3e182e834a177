#pragma once
// The central manager binds a step to a reservation.
#include "fwork/InboundTransAction.h"

class JobBindInboundTransaction : public InboundTransAction {
public:
    JobBindInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobBindInboundTransaction() override;
    // Only the current central manager binds steps.
    int commandFilter() override;
    void do_command() override;
};
