/*
 * Runs the daemon's contextTick each interval; destruction first stops the timer.
 */
#include "schedd/ScheddContextTimer.h"

#include "schedd/RkDaemon.h"

ScheddContextTimer::~ScheddContextTimer() {
    update_interval(0);
    wait_till_inactive();
}

void ScheddContextTimer::IntervalAction() {
    if (RkDaemon* d = RkDaemon::theRkDaemon) d->contextTick();
}
