#pragma once
// 89 from the schedd: 1 the step is here (its starter is told), 2 it
// already terminated (it is rebuilt from its file), 0 unknown.
#include "startd/InboundStartd.h"
#include "util/String.h"

class CompleteJobInboundCommand : public InboundStartd {
public:
    CompleteJobInboundCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~CompleteJobInboundCommand() override;

    void do_command() override;

private:
    string step_id;
    int ack = -1;
};
