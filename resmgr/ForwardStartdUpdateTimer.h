#pragma once
// The one-second tick that forwards changed machine data: it forwards only
// after a tick without a direct startd report, so that a burst of reports
// goes out once, at the first quiet tick after it. A cluster whose startds
// report more often than once a second together has no quiet tick: changed
// data then waits at most MaxHoldSeconds.
#include <chrono>

#include "thread/IntervalTimer.h"

class ForwardStartdUpdateTimer : public IntervalTimer {
public:
    static constexpr int MaxHoldSeconds = 5;

    ForwardStartdUpdateTimer() = default;

    void IntervalAction() override;

private:
    // When the data waiting now was first held back; none while nothing waits.
    std::chrono::steady_clock::time_point held_since_{};
    bool holding_ = false;
};
