#pragma once
// 158 from a direct child of a step on this node: its part of the tree's
// statuses, merged into the step's status cycle, which goes up when every
// child has reported.
#include "startd/HierarchicalInboundTransaction.h"

class HierarchicalStatusUpdateInboundTransaction : public HierarchicalInboundTransaction {
public:
    HierarchicalStatusUpdateInboundTransaction(QvStream& stream, Machine* machine);
    ~HierarchicalStatusUpdateInboundTransaction() override;

    void do_command() override;

private:
    // Steps 9 to 11 under the step's _childrenStatusLock.
    void merge(int terminating);
};
