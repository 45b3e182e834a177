#pragma once
// The parameters of a checkpoint order the startd makes for one of its own
// steps (checkpoint-and-continue, checkpoint-and-flush) and sends to the
// step's schedd. They travel as plain checkpoint parameters.
#include "api/common/CkptParms.h"

class StartdCkptParms : public CkptParms {
public:
    explicit StartdCkptParms(CmdType origin) : CkptParms(origin) {}
    StartdCkptParms() = default;
    ~StartdCkptParms() override;

    // The order never reached the schedd: a flush of the startd's own
    // vacates the step instead; any other order lets the step's checkpoint
    // interval run again.
    void ckptOrderFailure() override;
};
