#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/InboundUserCmd.h"

class SpawnMpichParallelTaskInboundTransaction : public InboundUserCmd {
public:
    SpawnMpichParallelTaskInboundTransaction(QvStream& stream, Machine* machine) : InboundUserCmd(stream, machine) {}
    ~SpawnMpichParallelTaskInboundTransaction() override;

    void do_command() override;
};
