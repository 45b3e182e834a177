#pragma once
// A parent startd knows the step now (233): what this node held for it
// goes out. No reply.
#include "fwork/InboundTransAction.h"

class AlertNTBLSourcesInboundTransaction : public InboundTransAction {
public:
    AlertNTBLSourcesInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~AlertNTBLSourcesInboundTransaction() override;

    void do_command() override;
};
