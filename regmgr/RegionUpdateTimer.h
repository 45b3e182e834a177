#pragma once
// Tells the resource manager once per region manager update interval that
// this region manager is alive (208).
#include "thread/IntervalTimer.h"

class RegionUpdateTimer : public IntervalTimer {
public:
    // Its first 208 goes one interval after the start: one sent at once
    // would reach the resource manager before the announcement (189) and
    // be answered -1, bringing a second announcement.
    RegionUpdateTimer() = default;
    void IntervalAction() override;
};
