#pragma once
// Tells the startd of one machine of a step to vacate it.
#include "schedd/OutboundStepTransAction.h"

class RkDaemon;

class StartdVacateOutboundTransaction : public OutboundStepTransAction {
public:
    StartdVacateOutboundTransaction(ScheddStep* ss, int index, RkDaemon* d, Requeue requeue = DO_NOT_REQUEUE);
    void do_command() override;
    int reInit(int attempt) override;
    void cancel_requeue() override;

private:
    const char* machineName() const;
    int index;
    RkDaemon* daemon;
};
