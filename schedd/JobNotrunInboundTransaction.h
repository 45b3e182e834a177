#pragma once
// The central manager marks a step not runnable.
#include "fwork/InboundTransAction.h"

class JobNotrunInboundTransaction : public InboundTransAction {
public:
    JobNotrunInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobNotrunInboundTransaction() override;
    // Only the current central manager may mark a step not runnable.
    int commandFilter() override;
    void do_command() override;
};
