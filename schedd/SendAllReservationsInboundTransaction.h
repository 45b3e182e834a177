#pragma once
// The central manager's request to exchange the whole reservation set.
#include "schedd/InboundCmTransAction.h"

class SendAllReservationsInboundTransaction : public InboundCmTransAction {
public:
    SendAllReservationsInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~SendAllReservationsInboundTransaction() override;

    void do_command() override;
    // Changes still queued for the central manager go out first.
    void log_trans_start() override;
};
