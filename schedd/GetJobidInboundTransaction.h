#pragma once
// Hands a submitter the next job number with the schedd's host name, or
// "Drained" and -1 while the schedd takes no jobs.
#include "fwork/InboundTransAction.h"

class GetJobidInboundTransaction : public InboundTransAction {
public:
    GetJobidInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~GetJobidInboundTransaction() override;

    void do_command() override;
};
