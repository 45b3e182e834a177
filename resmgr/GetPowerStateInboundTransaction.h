#pragma once
// 266: a region manager names its region and gets the power state of every
// node in it. Not served while S3 is off, nor to a peer below version 230.
#include "fwork/InboundTransAction.h"

class GetPowerStateInboundTransaction : public InboundTransAction {
public:
    GetPowerStateInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
