/*
 * Asks for the active schedds at growing intervals; without a master nothing is queued, but the
 * interval still grows.
 */
#include "master/ScheddHostTimer.h"

#include "master/GetActiveScheddsOutboundTransaction.h"
#include "master/Master.h"
#include "util/dprintf.h"

ScheddHostTimer::~ScheddHostTimer() {
    update_interval(0);
    wait_till_inactive();
}

int ScheddHostTimer::backedOff(int ms) {
    if (ms > MaxInterval - 1) return ms;
    // Comparing with half the maximum avoids overshooting: 160000 becomes 320000, which exceeds
    // 300000 and so becomes 600000.
    return ms > MaxInterval / 2 ? MaxInterval : ms * 2;
}

void ScheddHostTimer::IntervalAction() {
    if (Master* m = Master::theMaster) m->queueResourceManager(new GetActiveScheddsOutboundTransaction);
    // timer_lock is held here: the thread re-arms with the new value.
    interval = backedOff(interval);
    std::lock_guard<std::mutex> g(count_lock_);
    ++actions_;
}

int ScheddHostTimer::actions() const {
    std::lock_guard<std::mutex> g(count_lock_);
    return actions_;
}
