#pragma once
// A program of the resource manager interface puts a held, vacated or rejected step back to idle.
#include "fwork/InboundTransAction.h"

class JobIdleInboundTransaction : public InboundTransAction {
public:
    JobIdleInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobIdleInboundTransaction() override;
    void do_command() override;
};
