#pragma once
// The one-second tick that forwards changed machine data: it forwards only
// after a tick without a direct startd report, so that a burst of reports
// goes out once, at the first quiet tick after it.
#include "thread/IntervalTimer.h"

class ForwardStartdUpdateTimer : public IntervalTimer {
public:
    ForwardStartdUpdateTimer() = default;

    void IntervalAction() override;
};
