#pragma once
// A machine's dispatch usage of a step, from that machine's startd: answered
// first, then copied into the step's record of the machine.
#include "schedd/ScheddStatusInboundTransaction.h"

class DispatchUsage;

class AcctUpdateInboundTransaction : public ScheddStatusInboundTransaction {
public:
    static constexpr RouteFlag_t Route = 0x4200003c;
    AcctUpdateInboundTransaction(QvStream& stream, Machine* machine)
        : ScheddStatusInboundTransaction(stream, machine) {}
    void do_command() override;

private:
    // Traces the record's accounting events, with the place that names them.
    void logEvents(const DispatchUsage* du, int line);
};
