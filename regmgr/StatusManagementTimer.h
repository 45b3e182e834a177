#pragma once
// The missed-heartbeat evaluation; its interval is the adapter heartbeat
// interval. The evaluation comes with the heartbeat status path: until
// then a tick does nothing.
#include "thread/IntervalTimer.h"

class StatusManagementTimer : public IntervalTimer {
public:
    StatusManagementTimer() = default;
    void IntervalAction() override {}
};
