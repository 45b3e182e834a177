/*
 * Each interval lowers the restart counts through the master, if there is one, then counts the
 * action.
 */
#include "master/RestartTimer.h"

#include "master/Master.h"
#include "util/dprintf.h"

RestartTimer::~RestartTimer() {
    // Stops the timer and waits out a running action while the members it uses still exist.
    update_interval(0);
    wait_till_inactive();
}

void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster->decrementRestartCounts();
    std::lock_guard<std::mutex> g(count_lock_);
    // Counted last, so a risen count means the decrement is done.
    ++actions_;
}

int RestartTimer::actions() const {
    std::lock_guard<std::mutex> g(count_lock_);
    return actions_;
}
