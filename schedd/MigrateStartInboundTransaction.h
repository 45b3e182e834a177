#pragma once
// The central manager's answer to a migration order (command 240): the step
// id and the step carrying its migration nodes, the arrival machines the
// manager chose. Only the current central manager may send it; only the
// migration data is taken from its step. Answered with one int: 1 when the
// migration starts.
#include "schedd/InboundCmTransAction.h"

class MigrateStartInboundTransaction : public InboundCmTransAction {
public:
    MigrateStartInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~MigrateStartInboundTransaction() override;

    void do_command() override;
};
