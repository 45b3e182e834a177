/*
 * Does nothing without a daemon object; an interval of 1500 is passed as 1.
 */
#include "resmgr/MonitorMachines.h"

#include "resmgr/ResMgrDaemon.h"

void MonitorMachines::IntervalAction() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr) return;
    d->check_orphan();
    d->monitor_machines(get_interval() / 1000);
}
