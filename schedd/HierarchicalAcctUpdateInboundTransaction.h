#pragma once
// The dispatch usages of many machines of one step, sent up the step's tree
// of startds: answered first, then copied into the step's records.
#include "schedd/ScheddStatusInboundTransaction.h"

class HierarchicalAcctUpdateInboundTransaction : public ScheddStatusInboundTransaction {
public:
    static constexpr RouteFlag_t Route = 0x420000a0;
    HierarchicalAcctUpdateInboundTransaction(QvStream& stream, Machine* machine)
        : ScheddStatusInboundTransaction(stream, machine) {}
    void do_command() override;
};
