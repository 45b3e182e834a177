#pragma once
// Switches job accounting (the job history) on or off.
#include "schedd/AccountingSwitchCommand.h"

class ControlAccountingCommand : public AccountingSwitchCommand {
public:
    ControlAccountingCommand(QvStream& s, Machine* m) : AccountingSwitchCommand(s, m) {}
    ~ControlAccountingCommand() override;
    void do_command() override;
};
