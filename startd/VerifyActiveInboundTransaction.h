#pragma once
// Handler of the startd's command table: a node state order over the
// starter table. It reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class VerifyActiveInboundTransaction : public InboundStartd {
public:
    VerifyActiveInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~VerifyActiveInboundTransaction() override;

    void do_command() override;
};
