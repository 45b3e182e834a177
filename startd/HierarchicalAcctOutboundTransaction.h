#pragma once
// 160 up a step's tree: the accounting this node collected, each machine's
// status with its dispatch usage. As for 158, a parent that cannot take it
// makes it go to the schedd as a re-send.
#include "startd/HierarchicalOutboundTransaction.h"

class HierarchicalAcctOutboundTransaction : public HierarchicalOutboundTransaction {
public:
    explicit HierarchicalAcctOutboundTransaction(StartdStep* step);
    ~HierarchicalAcctOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
};
