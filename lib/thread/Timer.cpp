/*
 * Keeps the armed timers in one ordered map, from which a single detached thread takes the first
 * when it is due, marks it EXPIRED and posts its event. The methods that read or change a timer's
 * state hold the queue's mutex, so status and queue agree: a timer is in the map exactly while it
 * is TIMER_ACTIVE. Posts run with the mutex released, so they may use timers themselves, and
 * firing names the timer being posted so that cancel can wait for it.
 */
#include "thread/Timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "thread/SynchronizationEvent.h"
#include "thread/TimerMgr.h"

timeval Timer::tod{};
timeval Timer::window_time{};
timeval* Timer::select_timer = nullptr;

// The timer thread and its queue of active timers, in expiry order.
struct TimerQueue {
    using key = std::pair<Timer::clock::time_point, uint64_t>;

    std::mutex m;
    std::condition_variable cv;       // the queue's head changed
    std::condition_variable done_cv;  // a post finished
    std::map<key, Timer*> q;
    // Makes keys unique: timers due at the same instant all fit in the map and expire in the order
    // they were armed.
    uint64_t seq = 0;
    bool started = false;
    Timer* firing = nullptr;
    std::thread::id timer_thread;

    static TimerQueue& get() {
        // Never destroyed: the timer thread runs until the process ends.
        static TimerQueue* tq = new TimerQueue;
        return *tq;
    }

    void insert(Timer* t) {
        t->seq_ = ++seq;
        // Only a new first expiry shortens the thread's sleep: with the head due in 5 s, a timer
        // of 2 s wakes it and one of 9 s does not.
        bool head = q.empty() || key(t->due_, t->seq_) < q.begin()->first;
        q.emplace(key(t->due_, t->seq_), t);
        if (!started) {
            started = true;
            std::thread(&TimerQueue::loop, this).detach();
        } else if (head) {
            cv.notify_one();
        }
    }

    // Rebuilds the key from the timer, so it must run before due_ or seq_ changes. The thread is
    // not woken: at worst it wakes at the old time, finds nothing due and sleeps again.
    void remove(Timer* t) { q.erase(key(t->due_, t->seq_)); }

    void wait_post_done(std::unique_lock<std::mutex>& lk, Timer* t) {
        // A post that cancels its own timer runs on the timer thread, where waiting for that post
        // to end would never return.
        if (std::this_thread::get_id() == timer_thread) return;
        done_cv.wait(lk, [this, t] { return firing != t; });
    }

    void loop() {
        std::unique_lock<std::mutex> lk(m);
        timer_thread = std::this_thread::get_id();
        // Looked up once, when the thread starts; enable and cancel look the manager up on each
        // call.
        TimerMgr* mgr = TimerQueuedInterrupt::manager();
        mgr->init();
        for (;;) {
            mgr->refetchTod();
            if (q.empty()) {
                cv.wait(lk);
                continue;
            }
            auto now = Timer::clock::now();
            auto it = q.begin();
            if (it->first.first > now) {
                auto left = std::chrono::duration_cast<std::chrono::microseconds>(it->first.first - now);
                // With 1.25 s left, tv_sec is 1 and tv_usec 250000.
                Timer::window_time.tv_sec = left.count() / 1000000;
                Timer::window_time.tv_usec = left.count() % 1000000;
                mgr->ready();
                if (Timer::select_timer) {
                    auto wait = std::chrono::seconds(Timer::select_timer->tv_sec) +
                                std::chrono::microseconds(Timer::select_timer->tv_usec);
                    cv.wait_for(lk, wait);
                } else {
                    cv.wait(lk);
                }
                // A wake-up may mean a new head, a removed one or no change, so the queue is
                // looked at afresh.
                continue;
            }
            Timer* t = it->second;
            q.erase(it);
            t->flag = Timer::EXPIRED;
            SynchronizationEvent* sync = t->sync;
            // Set before the mutex is released, so a cancel cannot miss the post. From the unlock
            // on, t is only compared by address, and sync is the copy taken above.
            firing = t;
            lk.unlock();
            if (sync) sync->post_ready();
            lk.lock();
            firing = nullptr;
            done_cv.notify_all();
        }
    }
};

Timer::~Timer() { cancel(); }

int Timer::enable(long ms, SynchronizationEvent* s) {
    if (ms < 0) return 0;
    TimerQueue& tq = TimerQueue::get();
    std::lock_guard<std::mutex> lk(tq.m);
    TimerMgr* mgr = manager();
    mgr->lock();
    // A re-armed timer leaves under its old key first, or the map would keep a second entry for
    // it.
    if (flag == TIMER_ACTIVE) tq.remove(this);
    due_ = clock::now() + std::chrono::milliseconds(ms);
    sync = s;
    flag = TIMER_ACTIVE;
    tq.insert(this);
    mgr->unlock();
    return 1;
}

int Timer::cancel() {
    TimerQueue& tq = TimerQueue::get();
    std::unique_lock<std::mutex> lk(tq.m);
    Status before = flag;
    TimerMgr* mgr = manager();
    mgr->lock();
    if (flag == TIMER_ACTIVE) tq.remove(this);
    if (flag != NOTSET) flag = CANCELED;
    mgr->unlock();
    // The wait releases the mutex, so the timer is taken off the queue beforehand.
    tq.wait_post_done(lk, this);
    if (sync) mgr->cancelPost(sync);
    return before;
}

int Timer::suspend() {
    TimerQueue& tq = TimerQueue::get();
    std::lock_guard<std::mutex> lk(tq.m);
    if (flag == TIMER_ACTIVE) {
        tq.remove(this);
        left_ = due_ - clock::now();
        // The timer was due but not yet taken by the timer thread; resume then makes it due at
        // once.
        if (left_ < clock::duration::zero()) left_ = clock::duration::zero();
        flag = SUSPENDED;
    }
    return flag;
}

int Timer::resume() {
    TimerQueue& tq = TimerQueue::get();
    std::lock_guard<std::mutex> lk(tq.m);
    if (flag == SUSPENDED) {
        due_ = clock::now() + left_;
        flag = TIMER_ACTIVE;
        tq.insert(this);
    }
    return flag;
}

int Timer::adjust(long seconds) {
    TimerQueue& tq = TimerQueue::get();
    std::lock_guard<std::mutex> lk(tq.m);
    if (flag == TIMER_ACTIVE) {
        tq.remove(this);
        due_ += std::chrono::seconds(seconds);
        tq.insert(this);
        return 1;
    }
    if (flag == SUSPENDED) {
        left_ += std::chrono::seconds(seconds);
        // 3 s left moved by -5 gives -2, kept as 0.
        if (left_ < clock::duration::zero()) left_ = clock::duration::zero();
        return 1;
    }
    return 0;
}

long Timer::remaining() {
    TimerQueue& tq = TimerQueue::get();
    std::lock_guard<std::mutex> lk(tq.m);
    clock::duration d{};
    if (flag == TIMER_ACTIVE)
        d = due_ - clock::now();
    else if (flag == SUSPENDED)
        d = left_;
    else
        return 0;
    // Fractions are dropped: 2.9 s left answers 2, and an overdue timer 0.
    long s = (long)std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : s;
}

Timer::Status Timer::status() {
    TimerQueue& tq = TimerQueue::get();
    std::lock_guard<std::mutex> lk(tq.m);
    return flag;
}

void Timer::delay(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Timer::selectDelay(int ms) { delay(ms); }
