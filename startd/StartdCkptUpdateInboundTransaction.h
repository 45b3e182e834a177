#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/CkptUpdateInboundTransaction.h"

class StartdCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    StartdCkptUpdateInboundTransaction(QvStream& stream, Machine* machine) : CkptUpdateInboundTransaction(stream, machine) {}
    ~StartdCkptUpdateInboundTransaction() override;

    void do_command() override;
};
