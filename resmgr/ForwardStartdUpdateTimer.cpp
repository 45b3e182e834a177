#include "resmgr/ForwardStartdUpdateTimer.h"

#include "resmgr/ResMgrDaemon.h"

void ForwardStartdUpdateTimer::IntervalAction() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr) return;
    d->check_orphan();
    const int need = d->need_update();
    const int can = d->can_update();
    if (need && can) {
        d->need_update(0);
        d->forwardStartdUpdateInfo();
    } else if ((need && !can) || (!need && can != 1)) {
        // A report came since the last tick (or none has come yet): the
        // next tick forwards unless another report arrives before it.
        d->can_update(1);
    }
    d->forwardStartdVerificationRequests();
}
