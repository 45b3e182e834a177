#pragma once
// Switches reservation accounting (the reservation history) on or off.
#include "schedd/AccountingSwitchCommand.h"

class ControlReservationAccountingCommand : public AccountingSwitchCommand {
public:
    ControlReservationAccountingCommand(QvStream& s, Machine* m) : AccountingSwitchCommand(s, m) {}
    ~ControlReservationAccountingCommand() override;
    void do_command() override;
};
