#include "startd/AdapterHeartbeatTimer.h"

AdapterHeartbeatTimer::~AdapterHeartbeatTimer() {
    update_interval(0);
    wait_till_inactive();
}

void AdapterHeartbeatTimer::IntervalAction() {}
