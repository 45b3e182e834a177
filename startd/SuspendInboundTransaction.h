#pragma once
// Handler of the startd's command table: a node state order over the
// starter table. It reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class SuspendInboundTransaction : public InboundStartd {
public:
    SuspendInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~SuspendInboundTransaction() override;

    void do_command() override;
};
