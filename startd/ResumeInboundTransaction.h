#pragma once
// Handler of the startd's command table: a node state order over the
// starter table. It reads nothing and answers nothing.
#include "startd/InboundStartd.h"

class ResumeInboundTransaction : public InboundStartd {
public:
    ResumeInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~ResumeInboundTransaction() override;

    void do_command() override;
};
