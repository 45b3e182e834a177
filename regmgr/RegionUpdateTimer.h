#pragma once
// Tells the resource manager once per region manager update interval that
// this region manager is alive (208).
#include "thread/IntervalTimer.h"

class RegionUpdateTimer : public IntervalTimer {
public:
    RegionUpdateTimer() : IntervalTimer(true) {}
    void IntervalAction() override;
};
