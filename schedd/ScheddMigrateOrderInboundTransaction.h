#pragma once
// A migration order (command 238) from the migrate command: a start is
// checked, marks the step and goes on to the central manager, which names
// the arrival machines; an abort stops a running migration. Nothing is
// answered on the connection: a refusal goes to the requester as a
// migration end, and the requester is always the host the connection came
// from. A user orders as itself and only an administrator may migrate.
#include "schedd/ScheddOrderInboundTransaction.h"

class ScheddMigrateOrderInboundTransaction : public ScheddOrderInboundTransaction {
public:
    ScheddMigrateOrderInboundTransaction(QvStream& stream, Machine* machine)
        : ScheddOrderInboundTransaction(stream, machine) {}
    ~ScheddMigrateOrderInboundTransaction() override;

    void do_command() override;
};
