#pragma once
// Removal of stale energy tags: the daemon's stale-tag run per interval
// (an hour, 10 s under ENERGYTEST; stopped below a lifetime of one day).
#include "thread/IntervalTimer.h"

class ENERGYTagTimer : public IntervalTimer {
public:
    ENERGYTagTimer() = default;
    ~ENERGYTagTimer() override;
    void IntervalAction() override;
};
