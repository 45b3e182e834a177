#include "resmgr/ForwardStartdUpdateTimer.h"

#include "resmgr/ResMgrDaemon.h"

void ForwardStartdUpdateTimer::IntervalAction() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr) return;
    d->check_orphan();
    const int need = d->need_update();
    const int can = d->can_update();
    const auto now = std::chrono::steady_clock::now();
    if (need && !holding_) {
        holding_ = true;
        held_since_ = now;
    }
    const bool held_too_long = need && now - held_since_ >= std::chrono::seconds(MaxHoldSeconds);
    if (need && (can || held_too_long)) {
        d->need_update(0);
        holding_ = false;
        d->forwardStartdUpdateInfo();
    } else if ((need && !can) || (!need && can != 1)) {
        // A report came since the last tick (or none has come yet): the
        // next tick forwards unless another report arrives before it.
        d->can_update(1);
    }
    if (!need) holding_ = false;
    d->forwardStartdVerificationRequests();
}
