#pragma once
// Command 88 from a starter: it asks for its step. The answer is the found
// flag, then the step's level and its job. Only the step's own starter (root
// on the startd's Unix socket, with the step's starter pid) is answered
// with the job; any other sender is answered as for an unknown step.
#include "startd/InboundStartd.h"

class SendJobStepInboundTransaction : public InboundStartd {
public:
    static constexpr RouteFlag_t SendJobStepRoute = 0x45000058;

    SendJobStepInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~SendJobStepInboundTransaction() override;

    void do_command() override;
};
