#pragma once
// The power policy check; its action belongs to the power and energy work.
#include "thread/IntervalTimer.h"

class PowerPolicyChkTimer : public IntervalTimer {
public:
    PowerPolicyChkTimer() = default;
};
