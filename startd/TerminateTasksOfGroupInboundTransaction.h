#pragma once
// A starter asks the startd to kill the tasks left in its freezer group
// (269): the step id and the starter's pid in, an int out (0, or the
// nonzero result of the killing). Only the step's own starter, root on the
// startd's Unix socket, has its group's tasks killed; any other sender is
// answered 0 and nothing is killed.
#include "startd/InboundStartd.h"

class TerminateTasksOfGroupInboundTransaction : public InboundStartd {
public:
    TerminateTasksOfGroupInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~TerminateTasksOfGroupInboundTransaction() override;

    // Runs while the startd shuts down, so that ending tasks are still heard of.
    int commandFilter() override;
    void do_command() override;
};
