#pragma once
// Tells the startd of a parallel step's first machine to start the tasks.
#include "schedd/OutboundStepTransAction.h"

class RkDaemon;

class InitiateExecOutboundTransaction : public OutboundStepTransAction {
public:
    InitiateExecOutboundTransaction(ScheddStep* ss, RkDaemon* d);
    void do_command() override;
    void cancel_requeue() override;

private:
    int index = 0;
    RkDaemon* daemon;
};
