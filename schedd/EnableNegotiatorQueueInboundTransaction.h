#pragma once
// The central manager's end of a resynchronisation: the queues to it, held
// since its 25 or 131, send again. Answered 1; the queues go on either way.
#include "schedd/InboundCmTransAction.h"

class EnableNegotiatorQueueInboundTransaction : public InboundCmTransAction {
public:
    EnableNegotiatorQueueInboundTransaction(QvStream& stream, Machine* machine)
        : InboundCmTransAction(stream, machine) {}
    ~EnableNegotiatorQueueInboundTransaction() override;

    void do_command() override;
};
