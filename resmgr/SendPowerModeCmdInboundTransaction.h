#pragma once
// 257: a node back from S3 reports itself (its startd on SIGUSR1, directly
// or through its region manager); it ends the node's wake.
#include "fwork/InboundTransAction.h"

class SendPowerModeCmdInboundTransaction : public InboundTransAction {
public:
    SendPowerModeCmdInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
