#pragma once
// Hooks of the timer thread. The base manager's hooks are the defaults: no
// locking, ready() points Timer::select_timer at Timer::window_time (the time
// the timer thread sleeps), refetchTod() refreshes Timer::tod. The timer thread
// calls them with its own lock held.
class SynchronizationEvent;

enum timer_mgr_type { SINGLE_TIMER_MGR = 0, MULTI_TIMER_MGR = 1 };

class TimerMgr {
public:
    TimerMgr() = default;
    TimerMgr(const TimerMgr&) = delete;
    TimerMgr& operator=(const TimerMgr&) = delete;
    virtual ~TimerMgr() = default;

    virtual void init();
    virtual void lock();
    virtual void unlock();
    virtual void ready();
    virtual void refetchTod();
    // A timer posting sync was cancelled.
    virtual void cancelPost(SynchronizationEvent* sync);

    int did_init = 0;
};
