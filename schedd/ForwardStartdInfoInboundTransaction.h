#pragma once
// The resource manager's protocol versions of machines: changed ones are
// stored, and a start waiting for them is woken.
#include "fwork/InboundTransAction.h"

class ForwardStartdInfoInboundTransaction : public InboundTransAction {
public:
    ForwardStartdInfoInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void set_thread_control() override;
    // Only the known resource manager may tell.
    int commandFilter() override;
    void do_command() override;
};
