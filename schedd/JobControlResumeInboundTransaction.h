#pragma once
// A program of the job control interface resumes a step or a job.
#include "fwork/InboundTransAction.h"

class JobControlResumeInboundTransaction : public InboundTransAction {
public:
    JobControlResumeInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobControlResumeInboundTransaction() override;
    void do_command() override;
};
