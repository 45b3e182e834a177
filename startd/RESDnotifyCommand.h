#pragma once
// A new resource manager (193): the host name as an XDR string.
#include "startd/InboundStartd.h"

class RESDnotifyCommand : public InboundStartd {
public:
    RESDnotifyCommand(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~RESDnotifyCommand() override;

    void do_command() override;
};
