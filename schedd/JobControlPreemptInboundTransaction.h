#pragma once
// A program of the job control interface preempts a step or a job.
#include "fwork/InboundTransAction.h"

class JobControlPreemptInboundTransaction : public InboundTransAction {
public:
    JobControlPreemptInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobControlPreemptInboundTransaction() override;
    void do_command() override;
};
