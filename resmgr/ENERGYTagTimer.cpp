/*
 * Runs the daemon's stale-tag pass on a tick; destruction waits out a running tick.
 */
#include "resmgr/ENERGYTagTimer.h"

#include "resmgr/ResMgrDaemon.h"

ENERGYTagTimer::~ENERGYTagTimer() {
    update_interval(0);
    wait_till_inactive();
}

void ENERGYTagTimer::IntervalAction() {
    if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) d->manage_stale_tag();
}
