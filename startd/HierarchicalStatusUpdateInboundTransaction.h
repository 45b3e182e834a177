#pragma once
// Handler of the startd's command table; its work comes with the issue that
// owns the command. Until then it reads nothing and answers nothing.
#include "startd/HierarchicalInboundTransaction.h"

class HierarchicalStatusUpdateInboundTransaction : public HierarchicalInboundTransaction {
public:
    HierarchicalStatusUpdateInboundTransaction(QvStream& stream, Machine* machine) : HierarchicalInboundTransaction(stream, machine) {}
    ~HierarchicalStatusUpdateInboundTransaction() override;

    void do_command() override;
};
