#pragma once
// A new region manager (189): the host name as an XDR string.
#include "startd/InboundStartd.h"

class RegMgrNotifyCommand : public InboundStartd {
public:
    RegMgrNotifyCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~RegMgrNotifyCommand() override;

    void do_command() override;
};
