#pragma once
// 117 from a step's starter: the user's tasks have ended. Answered first;
// then the step (when it is the sender's own) moves to TERMINATING. Runs
// also while the startd shuts down, so that ending tasks are still heard of.
#include "startd/InboundStartd.h"

class UserTasksTerminatedInboundTransaction : public InboundStartd {
public:
    UserTasksTerminatedInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~UserTasksTerminatedInboundTransaction() override;

    int commandFilter() override;
    void do_command() override;
};
