#pragma once
// The missed-heartbeat evaluation; its interval is the adapter heartbeat
// interval (RegMgrDaemon::statusManagement).
#include "thread/IntervalTimer.h"

class StatusManagementTimer : public IntervalTimer {
public:
    StatusManagementTimer() = default;
    ~StatusManagementTimer() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override;
};
