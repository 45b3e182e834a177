#pragma once
// A user's request to make a reservation. The handler waits for the central
// manager's answer (and its re-asks) without the global control token, so
// the queue that talks to the central manager can run meanwhile.
#include "fwork/InboundTransAction.h"

class MakeReservationInboundTransaction : public InboundTransAction {
public:
    MakeReservationInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~MakeReservationInboundTransaction() override;

    void set_thread_control() override;
    void do_command() override;
};
