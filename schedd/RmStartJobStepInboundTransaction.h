#pragma once
// An outside scheduler's start of a step through the resource manager
// programming interface: the step's nodes, tasks, machines, CPUs and
// networks are built from the resources the scheduler chose, then the step
// starts as a central manager's start order would start it.
#include "fwork/InboundTransAction.h"

class RkStep;
class RmStartJobStepParms;

class RmStartJobStepInboundTransaction : public InboundTransAction {
public:
    RmStartJobStepInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;

    // Builds the step's dispatch data from the assignment; -1 (the step
    // untouched) when the assignment does not fit the step.
    static int assign_resources(RkStep* step, RmStartJobStepParms* parms);
};
