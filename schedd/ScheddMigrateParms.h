#pragma once
// A migration order as the schedd sends it: to the central manager, to an
// arrival startd or to the master of the step's launcher host.
#include "api/common/MigrateParms.h"

class ScheddMigrateParms : public MigrateParms {
public:
    explicit ScheddMigrateParms(CmdType origin = CMD_FROM_SCHEDD) : MigrateParms(origin) {}
    ~ScheddMigrateParms() override;

    string primary_machine;
};
