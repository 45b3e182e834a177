/*
 * Runs the daemon's accounting cycle on a tick; destruction waits out a running tick.
 */
#include "resmgr/EnergyMonitorTimer.h"

#include "resmgr/ResMgrDaemon.h"

EnergyMonitorTimer::~EnergyMonitorTimer() {
    update_interval(0);
    wait_till_inactive();
}

void EnergyMonitorTimer::IntervalAction() {
    if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) d->capping_monitor();
}
