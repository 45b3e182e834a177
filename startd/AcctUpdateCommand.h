#pragma once
// 60 from the startd to the schedd of the step's job: this machine's state
// of the step and a copy of its dispatch usage. Only a terminated step's
// update is tried again after a failure.
#include "startd/HierarchicalOutboundTransaction.h"

class AcctUpdateCommand : public HierarchicalOutboundTransaction {
public:
    // msg_prefix "ACCT_SEND", route word 0x4200003C; status stays null when
    // the step has no status of this machine.
    explicit AcctUpdateCommand(StartdStep* step);
    ~AcctUpdateCommand() override;

    void do_command() override;
    int reInit(int attempt) override;
};
