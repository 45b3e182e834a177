#pragma once
// 160 to the schedd with accounting whose parent startd could not take it.
#include "startd/HierarchicalOutboundTransaction.h"

class HierarchicalAcctFailOutboundTransaction : public HierarchicalOutboundTransaction {
public:
    explicit HierarchicalAcctFailOutboundTransaction(StartdStep* step);
    ~HierarchicalAcctFailOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    // As HierarchicalStatusFailOutboundTransaction::resend, for accounting.
    static bool resend(HierarchicalOutboundTransaction& from);
};
