/*
 * Picks the manager on each call; the fallback is created once and never destroyed.
 */
#include "thread/TimerQueuedInterrupt.h"

#include "thread/TimerMgr.h"

TimerMgr* TimerQueuedInterrupt::timer_manager = nullptr;

TimerMgr* TimerQueuedInterrupt::manager() {
    static TimerMgr* fallback = new TimerMgr;
    return timer_manager ? timer_manager : fallback;
}
