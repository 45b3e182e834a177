/*
 * Each tick runs the orphan check, then monitor_machines with the timer interval divided by 1000.
 */
#include "regmgr/MonitorMachines.h"

#include "regmgr/RegMgrDaemon.h"

void MonitorMachines::IntervalAction() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (d == nullptr) return;
    d->check_orphan();
    d->monitor_machines(get_interval() / 1000);
}
