#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/HierarchicalInboundTransaction.h"

class HierarchicalAcctUpdateInboundTransaction : public HierarchicalInboundTransaction {
public:
    HierarchicalAcctUpdateInboundTransaction(QvStream& stream, Machine* machine) : HierarchicalInboundTransaction(stream, machine) {}
    ~HierarchicalAcctUpdateInboundTransaction() override;

    void do_command() override;
};
