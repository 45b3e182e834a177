#pragma once
// The manager acknowledges the verification request (264): the startd
// answers 1 and stops asking, even when the answer cannot be written.
#include "fwork/InboundTransAction.h"

class StartdVerifyAckInboundTransaction : public InboundTransAction {
public:
    StartdVerifyAckInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~StartdVerifyAckInboundTransaction() override;

    void do_command() override;
};
