#pragma once
// The refresh of the active schedd list: each action queues one 14 to the
// resource manager, then doubles the interval up to 600,000 ms. Setting the
// interval again (5,000 ms at start-up and reconfiguration of the node of the
// active resource manager) restarts the back-off; 0 stops it.
//
// The action runs on the timer's thread holding timer_lock (lock_needed), so
// it changes interval itself and the next period is the doubled one.
#include <mutex>

#include "thread/IntervalTimer.h"

class ScheddHostTimer : public IntervalTimer {
public:
    static constexpr int StartInterval = 5000;
    static constexpr int MaxInterval = 600000;

    ScheddHostTimer() = default;
    ~ScheddHostTimer() override;
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // The interval that follows ms.
    static int backedOff(int ms);
    // Actions run so far (tests wait for their own wakeup's action).
    int actions() const;

private:
    mutable std::mutex count_lock_;
    int actions_ = 0;
};
