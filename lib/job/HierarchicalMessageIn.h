#pragma once
// Command 103: a hierarchical communique arrives. It is acknowledged as soon
// as it is read, then forwarded to this node's children and delivered here
// (HierarchicalCommunique::process), on the connection's thread, without the
// global control token.
#include "fwork/InboundTransAction.h"

class HierarchicalMessageIn : public InboundTransAction {
public:
    HierarchicalMessageIn(QvStream& stream, Machine* machine);
    ~HierarchicalMessageIn() override;

    void set_thread_control() override {}
    void do_command() override;
};
