#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class UserTasksTerminatedInboundTransaction : public InboundStartd {
public:
    UserTasksTerminatedInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~UserTasksTerminatedInboundTransaction() override;

    // Runs while the startd shuts down, so that ending tasks are still heard of.
    int commandFilter() override;
    void do_command() override;
};
