#pragma once
// Marks down the startds of the region that stopped reporting; its interval
// is the machine update interval.
#include "thread/IntervalTimer.h"

class MonitorMachines : public IntervalTimer {
public:
    MonitorMachines() = default;
    void IntervalAction() override;
};
