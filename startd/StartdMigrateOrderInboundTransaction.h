#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/MigrateOrderInboundTransaction.h"

class StartdMigrateOrderInboundTransaction : public MigrateOrderInboundTransaction {
public:
    StartdMigrateOrderInboundTransaction(QvStream& stream, Machine* machine) : MigrateOrderInboundTransaction(stream, machine) {}
    ~StartdMigrateOrderInboundTransaction() override;

    void do_command() override;
};
