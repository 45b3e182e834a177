#include "regmgr/ForwardStartdUpdateTimer.h"

#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegistrationTransactions.h"

void ForwardStartdUpdateTimer::IntervalAction() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (d == nullptr) return;
    d->check_orphan();
    if (d->need_update() && d->can_update()) {
        // A forward still waiting on the queue builds its buffer when it
        // runs, so it carries this tick's data too: none is added, and the
        // flag stays for the tick after it.
        if (ForwardStartdInfoOutboundTransaction::waiting() == 0) {
            d->need_update(0);
            d->forwardStartdUpdateInfo();
        }
    } else {
        d->can_update(1);
    }
    d->forwardStartdVerifyRequests();
}
