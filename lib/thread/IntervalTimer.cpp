#include "thread/IntervalTimer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/LockTrace.h"
#include "thread/Thread.h"

// What the timer's thread shares with the timer. The thread keeps it alive, so
// a timer destroyed by its own action leaves the thread something to look at.
struct IntervalTimer::Core {
    std::mutex m;
    std::condition_variable cv;
    Semaphore synch{0, 0};
    IntervalTimer* owner = nullptr;
    bool thread_started = false;
    bool lock_needed = false;
    bool wake_requested = false;
    bool active = false;
    bool destroyed = false;
    std::thread::id action_thread;
};

IntervalTimer::IntervalTimer() : IntervalTimer(false) {}

IntervalTimer::IntervalTimer(bool action) : core_(std::make_shared<Core>()), action_first_(action) {
    core_->owner = this;
}

IntervalTimer::~IntervalTimer() {
    IntervalTimer::update_interval(0);
    {
        // Marked before the wait: a thread waking after the wait and before
        // the mark would take up the timer while its members go.
        std::unique_lock<std::mutex> lk(core_->m);
        core_->destroyed = true;
        core_->owner = nullptr;
        if (!core_->active || core_->action_thread != std::this_thread::get_id())
            core_->cv.wait(lk, [this] { return !core_->active; });
    }
    // Lets the thread see that the timer is gone.
    lock_trace_release(core_->synch, "interval timer synch", __PRETTY_FUNCTION__, __LINE__, LOCKLOG_TIMER_RELEASE);
    timer.cancel();
}

void IntervalTimer::post_ready() {
    lock_trace_release(core_->synch, "interval timer synch", __PRETTY_FUNCTION__, __LINE__, LOCKLOG_TIMER_RELEASE);
}

int IntervalTimer::lock_needed() { return 0; }

void IntervalTimer::IntervalAction() {}

int IntervalTimer::get_interval() {
    timer_lock.p();
    int ms = interval;
    timer_lock.v();
    return ms;
}

void IntervalTimer::update_interval(int ms) {
    if (ms < 0) ms = 0;
    timer_lock.p();
    if (ms == 0) {
        // Stopping also drops a wakeup that has not run yet.
        arm_locked(0);
        std::lock_guard<std::mutex> lk(core_->m);
        core_->wake_requested = false;
    } else if (ms != interval) {
        bool was_stopped = interval == 0;
        if (was_stopped && action_first_) {
            interval = ms;
            do_wakeup();
        } else {
            arm_locked(ms);
        }
    }
    timer_lock.v();
}

void IntervalTimer::arm_locked(int ms) {
    interval = ms < 0 ? 0 : ms;
    if (interval == 0) {
        timer.cancel();
        return;
    }
    ensure_thread();
    timer.enable(interval, this);
}

void IntervalTimer::wakeup() {
    timer_lock.p();
    do_wakeup();
    timer_lock.v();
}

void IntervalTimer::do_wakeup() {
    timer.cancel();
    {
        std::lock_guard<std::mutex> lk(core_->m);
        if (core_->wake_requested || core_->destroyed) return;
        core_->wake_requested = true;
    }
    ensure_thread();
    post_ready();
}

void IntervalTimer::wait_till_inactive() {
    std::unique_lock<std::mutex> lk(core_->m);
    if (core_->active && core_->action_thread == std::this_thread::get_id()) return;
    core_->cv.wait(lk, [this] { return !core_->active; });
}

void IntervalTimer::ensure_thread() {
    {
        std::lock_guard<std::mutex> lk(core_->m);
        if (core_->thread_started) return;
        core_->thread_started = true;
    }
    core_->lock_needed = lock_needed() != 0;
    auto* arg = new std::shared_ptr<Core>(core_);
    if (Thread::start(Thread::default_attrs, run, arg, Thread::NO_CONFIG_LOCK_AT_STARTUP, "IntervalTimer") < 0) {
        delete arg;
        std::lock_guard<std::mutex> lk(core_->m);
        core_->thread_started = false;
    }
}

void IntervalTimer::run(void* p) {
    std::shared_ptr<Core> core = *static_cast<std::shared_ptr<Core>*>(p);
    delete static_cast<std::shared_ptr<Core>*>(p);
    for (;;) {
        core->synch.p();
        IntervalTimer* self;
        bool wake;
        {
            std::lock_guard<std::mutex> lk(core->m);
            if (core->destroyed) return;
            self = core->owner;
            core->active = true;
            core->action_thread = std::this_thread::get_id();
            wake = core->wake_requested;
            core->wake_requested = false;
        }
        bool locked = core->lock_needed;
        self->timer_lock.p();
        // A stopped timer skips an expiry that was already on its way.
        bool run_it = wake || self->interval > 0;
        {
            // Nor does a timer whose destruction has begun.
            std::lock_guard<std::mutex> lk(core->m);
            if (core->destroyed) run_it = false;
        }
        if (!locked) self->timer_lock.v();
        if (run_it) self->IntervalAction();
        {
            std::lock_guard<std::mutex> lk(core->m);
            if (core->destroyed) {
                // The action destroyed its own timer, or another thread is
                // destroying it and waits for this one to let go.
                core->active = false;
                core->cv.notify_all();
                return;
            }
        }
        if (!locked) self->timer_lock.p();
        if (self->interval > 0 && self->timer.status() != Timer::TIMER_ACTIVE) {
            std::lock_guard<std::mutex> lk(core->m);
            if (!core->wake_requested) self->timer.enable(self->interval, self);
        }
        self->timer_lock.v();
        {
            std::lock_guard<std::mutex> lk(core->m);
            core->active = false;
            core->cv.notify_all();
        }
    }
}
