#pragma once
// Once a second: passes changed startd data on to the resource manager when
// a whole tick went by without a new report, then the collected
// verification requests.
#include "thread/IntervalTimer.h"

class ForwardStartdUpdateTimer : public IntervalTimer {
public:
    ForwardStartdUpdateTimer() : IntervalTimer(true) {}
    void IntervalAction() override;
};
