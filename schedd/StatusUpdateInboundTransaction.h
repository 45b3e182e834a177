#pragma once
// One machine's status of one step, from the startd of that machine: checked
// against the step, answered, then handed to the step state machine.
#include "schedd/ScheddStatusInboundTransaction.h"

class StatusUpdateInboundTransaction : public ScheddStatusInboundTransaction {
public:
    static constexpr RouteFlag_t Route = 0x4200003f;
    StatusUpdateInboundTransaction(QvStream& stream, Machine* machine)
        : ScheddStatusInboundTransaction(stream, machine) {}
    void do_command() override;

private:
    // The refusal (-1) of the stored status s, with its message; 0 when s
    // may take the report.
    int checkStored(Status* s);
};
