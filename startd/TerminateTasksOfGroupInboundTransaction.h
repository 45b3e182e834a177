#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class TerminateTasksOfGroupInboundTransaction : public InboundStartd {
public:
    TerminateTasksOfGroupInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~TerminateTasksOfGroupInboundTransaction() override;

    // Runs while the startd shuts down, so that ending tasks are still heard of.
    int commandFilter() override;
    void do_command() override;
};
