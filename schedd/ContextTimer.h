#pragma once
// The daemon's periodic round: the orphan check, the machine updates to the
// central manager and the resource manager, then the spool check.
#include "thread/IntervalTimer.h"

class RkDaemon;

class ContextTimer : public IntervalTimer {
public:
    explicit ContextTimer(RkDaemon& daemon) : daemon(daemon) {}
    ~ContextTimer() override;

    // SCHEDD_INTERVAL seconds as the period; 0 gives two minutes.
    static int periodMs(int scheddIntervalSeconds) {
        return scheddIntervalSeconds == 0 ? 120000 : scheddIntervalSeconds * 1000;
    }
    void IntervalAction() override;

private:
    RkDaemon& daemon;
};
