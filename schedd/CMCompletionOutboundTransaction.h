#pragma once
// A completed step reported to a central manager, with its completion code.
#include "schedd/JobStatusOutboundTransaction.h"

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMCompletionOutboundTransaction(ScheddStep* ss, int command, int completion);
    void do_command() override;

private:
    int completion;
};
