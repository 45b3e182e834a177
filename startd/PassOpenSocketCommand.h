#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/InboundUserCmd.h"

class PassOpenSocketCommand : public InboundUserCmd {
public:
    PassOpenSocketCommand(QvStream& stream, Machine* machine) : InboundUserCmd(stream, machine) {}
    ~PassOpenSocketCommand() override;

    void do_command() override;
};
