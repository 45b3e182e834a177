#pragma once
// A migration order to an arrival node (command 238, from the schedd): a
// start fetches the step from its departure node, an abort removes it here.
// Answered with one int: 1 for a start that was handled, 0 otherwise.
#include "startd/MigrateOrderInboundTransaction.h"

class OutboundTransAction;
class QvMachine;

class StartdMigrateOrderInboundTransaction : public MigrateOrderInboundTransaction {
public:
    StartdMigrateOrderInboundTransaction(QvStream& stream, Machine* machine) : MigrateOrderInboundTransaction(stream, machine) {}
    ~StartdMigrateOrderInboundTransaction() override;

    void do_command() override;

protected:
    // Hands the request for the step to the departure node's startd.
    virtual void queueToDeparture(QvMachine* m, OutboundTransAction* t);
};
