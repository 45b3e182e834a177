#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/SpawnMpichParallelTaskInboundTransaction.h"

class SpawnSSHDInboundTransaction : public SpawnMpichParallelTaskInboundTransaction {
public:
    SpawnSSHDInboundTransaction(QvStream& stream, Machine* machine) : SpawnMpichParallelTaskInboundTransaction(stream, machine) {}
    ~SpawnSSHDInboundTransaction() override;

    void do_command() override;
};
