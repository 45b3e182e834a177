#pragma once
// The startd's handling of a checkpoint update from the master of the
// launcher host (or another startd of the step): the step's checkpoint
// timers, its wall-clock timers on the primary node, and the updates the
// job's schedd hears.
#include "api/common/CkptUpdateData.h"

class StartdStep;

class StartdCkptUpdateData : public CkptUpdateData {
public:
    StartdCkptUpdateData() = default;
    ~StartdCkptUpdateData() override;

    // The step is locked for writing by the caller of processData.
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;
    bool requestCkpt(Step*) override { return true; }

    // The last event processed here: 1 start, 2 end.
    int record_event = 0;

    // Queues update to the job's schedd of s (route startd to schedd).
    static void queueToSchedd(StartdStep& s, CkptUpdateData* update);
};
