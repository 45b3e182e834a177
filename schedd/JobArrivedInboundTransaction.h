#pragma once
// A submitted job: the whole exchange is the daemon's job arrival.
#include "fwork/InboundTransAction.h"

class JobArrivedInboundTransaction : public InboundTransAction {
public:
    JobArrivedInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobArrivedInboundTransaction() override;

    void do_command() override;
};
