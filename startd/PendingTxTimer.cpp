#include "startd/PendingTxTimer.h"

PendingTxTimer::~PendingTxTimer() = default;

void PendingTxTimer::destroy() {
    waitingOn_ = NONE;
    update_interval(0);
    wait_till_inactive();
    delete this;
}
