#pragma once
// A rejected step reported to a central manager, with the rejecting machine.
#include "schedd/JobStatusOutboundTransaction.h"

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMRejectOutboundTransaction(ScheddStep* ss, int command, const string& machine);
    void do_command() override;

private:
    string rejectMach;
};
