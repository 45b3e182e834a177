#pragma once
// The startd's migration update: the failure and readiness reports of an
// arrival node, and what the startd does with an update about one of its
// steps.
#include "api/common/MigrateUpdateData.h"

class StartdStep;

class StartdMigrateUpdateData : public MigrateUpdateData {
public:
    StartdMigrateUpdateData() = default;
    ~StartdMigrateUpdateData() override;

    // Anything but a failure removes the step on a thread of its own; a
    // failure goes on to the step's starter. 0.
    int processMigrateEnd(Step* step) override;
    // Passed on to the command waiting at the step's command host while the
    // step migrates. 0.
    int processMigrateMessage(Step* step) override;

    // Sends the update to the schedd of the step's job (route startd to
    // schedd); logs and drops it when that machine is unknown.
    void sendToJobManager(const StartdStep& s);

    StartdStep* _startd_step = nullptr;
    int _record_event = 0;
};
