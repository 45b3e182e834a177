#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/InboundUserCmd.h"

class SpawnParallelTaskManagerInboundTransaction : public InboundUserCmd {
public:
    SpawnParallelTaskManagerInboundTransaction(QvStream& stream, Machine* machine) : InboundUserCmd(stream, machine) {}
    ~SpawnParallelTaskManagerInboundTransaction() override;

    void do_command() override;
};
