#pragma once
// The energy capping monitor: one accounting cycle of the daemon per
// interval (60 s while capping is on, stopped otherwise).
#include "thread/IntervalTimer.h"

class EnergyMonitorTimer : public IntervalTimer {
public:
    EnergyMonitorTimer() = default;
    ~EnergyMonitorTimer() override;
    void IntervalAction() override;
};
