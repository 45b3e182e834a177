#pragma once
// 167 (and 241 through its subclass): a user process hands its connection
// to the step's starter with the command number it sent, so the starter
// knows which service the connection is for; nothing is answered.
#include "startd/InboundUserCmd.h"
#include "util/String.h"

class SpawnMpichParallelTaskInboundTransaction : public InboundUserCmd {
public:
    SpawnMpichParallelTaskInboundTransaction(QvStream& stream, Machine* machine) : InboundUserCmd(stream, machine) {}
    ~SpawnMpichParallelTaskInboundTransaction() override;

    void do_command() override;

protected:
    string step_id;
};
