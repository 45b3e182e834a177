#pragma once
// The statuses of many machines of one step, sent up the step's tree of
// startds: answered as a single machine's report is, the subtree's rollup
// usages routed to the totals or to the failure cache, then every listed
// status applied under one hold of the step lock with the orders deferred
// to the end of the list.
#include "schedd/ScheddStatusInboundTransaction.h"

class HierarchicalCommunique;

class HierarchicalStatusUpdateInboundTransaction : public ScheddStatusInboundTransaction {
public:
    static constexpr RouteFlag_t Route = 0x4200009e;
    HierarchicalStatusUpdateInboundTransaction(QvStream& stream, Machine* machine)
        : ScheddStatusInboundTransaction(stream, machine) {}
    void do_command() override;

    // The remove order for a step this schedd does not hold (or holds under
    // another dispatch), to every listed machine.
    void stepNotFound();

private:
    // Where the rollup usages of the report go; the step is held shared.
    void routeRollup(QvMachine* sender);
    // Applies the list under the step lock; machines the step does not hold
    // go to the remove order (made on first need).
    void applyList(HierarchicalCommunique*& removeOrder);
};
