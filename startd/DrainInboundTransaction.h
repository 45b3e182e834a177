#pragma once
// Handler of the startd's command table: a node state order over the
// starter table. It reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class DrainInboundTransaction : public InboundStartd {
public:
    DrainInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~DrainInboundTransaction() override;

    void do_command() override;
};
