#pragma once
// 160 from a direct child of a step on this node: its part of the tree's
// accounting, merged into the step's accounting cycle, which goes up when
// every child has reported.
#include "startd/HierarchicalInboundTransaction.h"

class HierarchicalAcctUpdateInboundTransaction : public HierarchicalInboundTransaction {
public:
    HierarchicalAcctUpdateInboundTransaction(QvStream& stream, Machine* machine);
    ~HierarchicalAcctUpdateInboundTransaction() override;

    void do_command() override;
};
