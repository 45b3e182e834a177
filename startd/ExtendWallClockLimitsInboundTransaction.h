#pragma once
// 35 from the step's schedd: the step's flagged wall-clock limits grow by the
// seconds given and its running timers are prolonged. Answers nothing; an
// order from any other host or for an unknown step changes nothing.
#include "startd/InboundStartd.h"
#include "util/String.h"

class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
public:
    ExtendWallClockLimitsInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~ExtendWallClockLimitsInboundTransaction() override;

    void do_command() override;

private:
    string step_id;
};
