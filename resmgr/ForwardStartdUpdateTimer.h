#pragma once
// The one-second tick that forwards changed machine data; its action comes with the forwarding work.
#include "thread/IntervalTimer.h"

class ForwardStartdUpdateTimer : public IntervalTimer {
public:
    ForwardStartdUpdateTimer() = default;
};
