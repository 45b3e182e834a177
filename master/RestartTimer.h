#pragma once
// Every RestartInterval milliseconds takes one restart off every supervised
// daemon's count (the leaky bucket of the restart limit).
#include <mutex>

#include "thread/IntervalTimer.h"

class RestartTimer : public IntervalTimer {
public:
    RestartTimer() = default;
    ~RestartTimer() override;
    void IntervalAction() override;
    // Actions run so far (tests wait for their own wakeup's action).
    int actions() const;

private:
    mutable std::mutex count_lock_;
    int actions_ = 0;
};
