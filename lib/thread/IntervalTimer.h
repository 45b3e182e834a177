#pragma once
// A periodic action. IntervalAction runs on the timer's own thread once per
// interval (milliseconds; 0 stops the timer) and at once after wakeup(). The
// next period starts when the action has finished. Built with action = true,
// a stopped timer that is given an interval runs its action at once, else
// after the first interval.
//
// When lock_needed() answers nonzero the action runs holding timer_lock.
// timer_lock guards interval; subclasses that change interval themselves hold
// it and use arm_locked() and do_wakeup().
//
// Destruction stops the timer and waits for a running action. A subclass whose
// action uses its own members stops the timer in its own destructor first
// (update_interval(0); wait_till_inactive()).
#include <memory>

#include "thread/Semaphore.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Timer.h"

class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    explicit IntervalTimer(bool action);
    ~IntervalTimer() override;

    // Releases the "interval timer synch" semaphore, which lets the action run.
    void post_ready() override;
    virtual void update_interval(int ms);
    virtual int lock_needed();
    virtual void IntervalAction();

    // Runs the action at once; the next period starts after it.
    void wakeup();
    // Waits until the action is not running (at once when called by the action).
    void wait_till_inactive();
    int get_interval();

protected:
    // The caller holds timer_lock.
    void do_wakeup();
    void arm_locked(int ms);

    Semaphore timer_lock{1, 0};
    int interval = 0;
    Timer timer;

private:
    struct Core;
    static void run(void* core);
    void ensure_thread();

    std::shared_ptr<Core> core_;
    bool action_first_;
};
