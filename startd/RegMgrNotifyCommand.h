#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class RegMgrNotifyCommand : public InboundStartd {
public:
    RegMgrNotifyCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~RegMgrNotifyCommand() override;

    void do_command() override;
};
