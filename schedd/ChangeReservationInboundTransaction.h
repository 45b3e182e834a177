#pragma once
// The central manager's new or changed reservation, or one changed
// occurrence of a recurring one; answered 0 as soon as it is read.
#include "schedd/InboundCmTransAction.h"

class Reservation;

class ChangeReservationInboundTransaction : public InboundCmTransAction {
public:
    ChangeReservationInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~ChangeReservationInboundTransaction() override;

    void do_command() override;

private:
    void apply(Reservation* r);
};
