#pragma once
// The schedd's periodic work every SCHEDD_INTERVAL: its machine record to
// the collector and the resource manager, then the spool check.
#include "thread/IntervalTimer.h"

class ScheddContextTimer : public IntervalTimer {
public:
    ~ScheddContextTimer() override;
    void IntervalAction() override;
};
