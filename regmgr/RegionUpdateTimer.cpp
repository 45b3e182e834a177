/*
 * Each interval runs the daemon's check_orphan(), then updateRegionInfo(), if a daemon exists.
 */
#include "regmgr/RegionUpdateTimer.h"

#include "regmgr/RegMgrDaemon.h"

void RegionUpdateTimer::IntervalAction() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (d == nullptr) return;
    d->check_orphan();
    d->updateRegionInfo();
}
