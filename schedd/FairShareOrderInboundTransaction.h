#pragma once
// An order of the central manager about the schedd's fair-share data:
// reset it (0) or replace it with the table that follows (1).
#include "fwork/InboundTransAction.h"

class FairShareOrderInboundTransaction : public InboundTransAction {
public:
    FairShareOrderInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
    // Only the current central manager may order.
    int commandFilter() override;

private:
    int fair_share_order = -1;
};
