#pragma once
// The central manager resumes a preempted step.
#include "schedd/InboundCmTransAction.h"

class JobResumeInboundTransaction : public InboundCmTransAction {
public:
    JobResumeInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~JobResumeInboundTransaction() override;
    void do_command() override;
};
