#pragma once
// The liveness check of schedds, startds and region managers. Its action runs
// on the timer's own thread once per interval, which the parameter reading
// sets to the machine update interval; it works on the daemon object
// (ResMgrDaemon::theResMgr), whose destructor stops the timer first.
#include "thread/IntervalTimer.h"

class MonitorMachines : public IntervalTimer {
public:
    MonitorMachines() = default;

    // The orphan check, then one liveness pass with the interval in whole
    // seconds.
    void IntervalAction() override;
};
