#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/CkptOrderInboundTransaction.h"

class StartdCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
public:
    StartdCkptOrderInboundTransaction(QvStream& stream, Machine* machine) : CkptOrderInboundTransaction(stream, machine) {}
    ~StartdCkptOrderInboundTransaction() override;

    void do_command() override;
};
