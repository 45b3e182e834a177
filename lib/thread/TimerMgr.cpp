/*
 * Bounds the timer thread's sleep by the next expiry: once ready() has run, select_timer keeps
 * following window_time.
 */
#include "thread/TimerMgr.h"

#include <sys/time.h>

#include "thread/Timer.h"

void TimerMgr::init() {}
void TimerMgr::lock() {}
void TimerMgr::unlock() {}
void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }
void TimerMgr::refetchTod() { gettimeofday(&Timer::tod, nullptr); }
void TimerMgr::cancelPost(SynchronizationEvent*) {}
