#pragma once
// Switches reservation accounting (the reservation history) on or off: one data object, an integer (nonzero: on).
// Acknowledged with 1 once applied, also when the object was not an integer,
// which changes nothing.
#include "fwork/InboundTransAction.h"

class ControlReservationAccountingCommand : public InboundTransAction {
public:
    ControlReservationAccountingCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~ControlReservationAccountingCommand() override;
    void do_command() override;
};
