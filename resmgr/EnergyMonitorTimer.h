#pragma once
// The energy capping monitor; its action belongs to the power and energy work.
#include "thread/IntervalTimer.h"

class EnergyMonitorTimer : public IntervalTimer {
public:
    EnergyMonitorTimer() = default;
};
