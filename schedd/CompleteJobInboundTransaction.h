#pragma once
// An API process completes its interactive job: the job id and its
// submission time, answered with the result of the complete-job command.
#include "fwork/InboundTransAction.h"

class CompleteJobInboundTransaction : public InboundTransAction {
public:
    CompleteJobInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~CompleteJobInboundTransaction() override;
    void do_command() override;
};
