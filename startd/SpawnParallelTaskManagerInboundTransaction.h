#pragma once
// 130: a user process of a running step hands its connection to the step's
// starter to have a parallel task manager spawned; nothing is answered.
#include "startd/InboundUserCmd.h"
#include "util/String.h"

class SpawnParallelTaskManagerInboundTransaction : public InboundUserCmd {
public:
    SpawnParallelTaskManagerInboundTransaction(QvStream& stream, Machine* machine) : InboundUserCmd(stream, machine) {}
    ~SpawnParallelTaskManagerInboundTransaction() override;

    void do_command() override;

private:
    string step_id;
};
