#pragma once
// 53 from the schedd: answers whether the step's status file exists and
// has the starter table terminate the step.
#include "startd/InboundStartd.h"
#include "util/String.h"

class KillJobCommand : public InboundStartd {
public:
    KillJobCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~KillJobCommand() override;

    void do_command() override;

private:
    string sid;
};
