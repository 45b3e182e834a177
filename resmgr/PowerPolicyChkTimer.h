#pragma once
// Once a minute (after start-up sets the interval) the nodes waiting on the
// policy check list go to the suspension of idle nodes.
#include "thread/IntervalTimer.h"

class PowerPolicyChkTimer : public IntervalTimer {
public:
    PowerPolicyChkTimer() = default;
    ~PowerPolicyChkTimer() override;
    void IntervalAction() override;
};
