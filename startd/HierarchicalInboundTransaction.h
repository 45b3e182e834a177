#pragma once
// A base of the startd's handlers; it keeps the framework's filter.
#include "fwork/InboundTransAction.h"

class HierarchicalInboundTransaction : public InboundTransAction {
public:
    HierarchicalInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~HierarchicalInboundTransaction() override;
};
