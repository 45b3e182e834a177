#pragma once
// The schedd's checkpoint order parameters: those of the framework and the
// machine to whose startd the order went.
#include "api/common/CkptParms.h"

class ScheddCkptParms : public CkptParms {
public:
    explicit ScheddCkptParms(CmdType origin) : CkptParms(origin) {}
    ~ScheddCkptParms() override;

    string primary_machine;
};
