#pragma once
// Migration progress reaching the schedd (command 239) from the arrival
// startds, the master of the step's launcher host and the central manager.
// Every update is answered 1, also one for an unknown step or one that
// cannot be read.
#include "api/common/MigrateUpdateInboundTransaction.h"

class ScheddMigrateUpdateInboundTransaction : public MigrateUpdateInboundTransaction {
public:
    ScheddMigrateUpdateInboundTransaction(QvStream& stream, Machine* machine)
        : MigrateUpdateInboundTransaction(stream, machine) {}
    ~ScheddMigrateUpdateInboundTransaction() override;

    void do_command() override;
};
