#pragma once
// 241: the spawn command hands its connection to the step's starter, as 167
// does, with its own number.
#include "startd/SpawnMpichParallelTaskInboundTransaction.h"

class SpawnSSHDInboundTransaction : public SpawnMpichParallelTaskInboundTransaction {
public:
    SpawnSSHDInboundTransaction(QvStream& stream, Machine* machine) : SpawnMpichParallelTaskInboundTransaction(stream, machine) {}
    ~SpawnSSHDInboundTransaction() override;

    void do_command() override;
};
