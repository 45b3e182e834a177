#pragma once
// The resource manager's protocol versions of machines: changed ones are
// stored, and a start waiting for them is woken.
#include "schedd/InboundRmTransAction.h"

class ForwardStartdInfoInboundTransaction : public InboundRmTransAction {
public:
    ForwardStartdInfoInboundTransaction(QvStream& stream, Machine* machine) : InboundRmTransAction(stream, machine) {}
    void set_thread_control() override;
    void do_command() override;
};
