#pragma once
// 64 from the schedd: 1 the step is here (its starter is told to start the
// executable), -1 unknown.
#include "startd/InboundStartd.h"
#include "util/String.h"

class InitiateExecInboundCommand : public InboundStartd {
public:
    InitiateExecInboundCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~InitiateExecInboundCommand() override;

    void do_command() override;

private:
    string step_id;
    int ack = -1;
};
