#pragma once
// Removal of stale energy tags; its action belongs to the power and energy work.
#include "thread/IntervalTimer.h"

class ENERGYTagTimer : public IntervalTimer {
public:
    ENERGYTagTimer() = default;
};
