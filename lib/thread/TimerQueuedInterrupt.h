#pragma once
// Base of Timer: the process-wide timer manager whose hooks the timer thread
// calls. Set timer_manager before the first timer is armed; when it is null
// the base TimerMgr's defaults are used.
class TimerMgr;

class TimerQueuedInterrupt {
public:
    virtual ~TimerQueuedInterrupt() = default;

    static TimerMgr* timer_manager;
    // timer_manager, or the default manager.
    static TimerMgr* manager();
};
