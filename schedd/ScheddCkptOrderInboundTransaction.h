#pragma once
// A checkpoint order (command 94) from the job control interface, a startd
// (its interval and flush orders) or the schedd of another cluster. The
// order is checked here and carried out on a thread of its own; nothing is
// answered on the connection, a refusal goes to the requester as a start
// failure. The requester is always the host the connection came from.
#include "schedd/ScheddOrderInboundTransaction.h"

class ScheddCkptOrderInboundTransaction : public ScheddOrderInboundTransaction {
public:
    ScheddCkptOrderInboundTransaction(QvStream& stream, Machine* machine)
        : ScheddOrderInboundTransaction(stream, machine) {}
    ~ScheddCkptOrderInboundTransaction() override;

    void do_command() override;
};
