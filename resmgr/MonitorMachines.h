#pragma once
// The liveness check of schedds, startds and region managers; its action comes with the liveness work.
#include "thread/IntervalTimer.h"

class MonitorMachines : public IntervalTimer {
public:
    MonitorMachines() = default;
};
