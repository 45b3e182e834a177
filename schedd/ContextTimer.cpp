#include "schedd/ContextTimer.h"

#include "schedd/RkDaemon.h"

ContextTimer::~ContextTimer() {
    IntervalTimer::update_interval(0);
    wait_till_inactive();
}

void ContextTimer::IntervalAction() { daemon.contextTick(); }
