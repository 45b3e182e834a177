#pragma once
// 90 from the central manager: a wall-clock limit of a step was reached (2
// hard, any other type soft). The step's starter is told (redline_cpu); a
// hard limit also moves the step to STARTD_JOB_TERMINATING. Answers 1 for a
// known step, else 0; from any host but the central manager the startd
// knows it changes nothing and answers 0.
#include <cstdint>

#include "startd/InboundStartd.h"
#include "util/String.h"

class StepLimitCommand : public InboundStartd {
public:
    StepLimitCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~StepLimitCommand() override;

    void do_command() override;

private:
    int limit_type = 0;
    string step_id;
    string msg_limit_type;
    int64_t limit_value = -1;
};
