#pragma once
// A one-shot timer: enable(ms, sync) arms it, and when it expires the timer
// thread (one per process) posts sync. cancel() returns only when no post of
// this timer is under way (except when called from that post itself), so the
// caller may then destroy sync.
#include <sys/time.h>

#include <chrono>
#include <cstdint>

#include "thread/TimerQueuedInterrupt.h"

class SynchronizationEvent;

class Timer : public TimerQueuedInterrupt {
public:
    enum Status { NOTSET = -1, EXPIRED = 0, TIMER_ACTIVE = 1, CANCELED = 2, SUSPENDED = 3 };

    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() override;  // cancels

    // Arms (or re-arms) the timer to post sync after ms milliseconds. 1 when
    // armed, 0 for a negative time.
    int enable(long ms, SynchronizationEvent* sync);
    // Stops the timer; its status becomes CANCELED. The status it had.
    int cancel();
    // An active timer stops counting: SUSPENDED; resume() arms it again for
    // the time it had left: TIMER_ACTIVE. Both answer the status after the call.
    int suspend();
    int resume();
    // Moves the expiry of an active or suspended timer by seconds. 1 when moved.
    int adjust(long seconds);
    // Whole seconds left for an active or suspended timer, else 0.
    long remaining();
    Status status();

    // Sleep the calling thread.
    static void delay(int ms);
    static void selectDelay(int ms);

    // Shared state of the timer thread: the current time of day, the time
    // until the next expiry and what the timer thread sleeps for.
    static timeval tod;
    static timeval window_time;
    static timeval* select_timer;

private:
    friend struct TimerQueue;
    using clock = std::chrono::steady_clock;

    clock::time_point due_{};
    uint64_t seq_ = 0;
    clock::duration left_{};  // while suspended
    SynchronizationEvent* sync = nullptr;
    Status flag = NOTSET;
};
