#pragma once
// Tells the startd of one machine that the step of a completed job is done.
#include "schedd/OutboundStepTransAction.h"

class RkDaemon;

class CompleteJobOutboundTransaction : public OutboundStepTransAction {
public:
    CompleteJobOutboundTransaction(ScheddStep* ss, int index, RkDaemon* d);
    void do_command() override;
    int reInit(int attempt) override;

private:
    RkDaemon* daemon;
    int index;
};
