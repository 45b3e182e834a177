#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class StepLimitCommand : public InboundStartd {
public:
    StepLimitCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~StepLimitCommand() override;

    void do_command() override;
};
