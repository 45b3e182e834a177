#pragma once
// A new central manager (67): the host name as an XDR string.
#include "startd/InboundStartd.h"

class CMnotifyCommand : public InboundStartd {
public:
    CMnotifyCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~CMnotifyCommand() override;

    void do_command() override;
};
