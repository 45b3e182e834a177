#pragma once
// 95 from the schedd: preempts the step; nothing is answered.
#include "startd/InboundStartd.h"
#include "util/String.h"

class JobPreemptCommand : public InboundStartd {
public:
    JobPreemptCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~JobPreemptCommand() override;

    void do_command() override;

private:
    string step_id;
};
