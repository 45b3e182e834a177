#pragma once
// The central manager's start order of a step (also its scale-across
// dispatch): the stream carries the command in its route word.
#include "schedd/InboundCmTransAction.h"

class JobStartInboundTransaction : public InboundCmTransAction {
public:
    JobStartInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    void do_command() override;
};
