#pragma once
// 63 from a step's starter: the step's new status on this machine. Only the
// step's own starter is heard; anyone else is answered as for an unknown
// step. Runs also while the startd shuts down.
#include "startd/HierarchicalInboundTransaction.h"

class StatusUpdateInboundTransaction : public HierarchicalInboundTransaction {
public:
    StatusUpdateInboundTransaction(QvStream& stream, Machine* machine) : HierarchicalInboundTransaction(stream, machine) {}
    ~StatusUpdateInboundTransaction() override;

    void do_command() override;
};
