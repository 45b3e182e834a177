#pragma once
// 96 from the schedd: resumes a preempted step; nothing is answered.
#include "startd/InboundStartd.h"
#include "util/String.h"

class JobResumeCommand : public InboundStartd {
public:
    JobResumeCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~JobResumeCommand() override;

    void do_command() override;

private:
    string step_id;
};
