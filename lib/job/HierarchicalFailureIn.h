#pragma once
// Command 102: a node reports where a hierarchical communique failed. The
// decoded payload gets the failed destinations and their codes, and its
// reportFailure runs with the reporting machine.
#include "fwork/InboundTransAction.h"

class HierarchicalFailureIn : public InboundTransAction {
public:
    HierarchicalFailureIn(QvStream& stream, Machine* machine);
    ~HierarchicalFailureIn() override;

    void set_thread_control() override {}
    void do_command() override;
};
