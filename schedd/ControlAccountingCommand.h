#pragma once
// Switches job accounting (the job history) on or off: one data object, an integer (nonzero: on).
// Acknowledged with 1 once applied, also when the object was not an integer,
// which changes nothing.
#include "fwork/InboundTransAction.h"

class ControlAccountingCommand : public InboundTransAction {
public:
    ControlAccountingCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~ControlAccountingCommand() override;
    void do_command() override;
};
