/*
 * Blocks threads on a list of nodes that live on their own stacks, guarded by mtx_. A post copies
 * its code into each node, marks it woken and empties the list, so a later reset or post cannot
 * change what a woken thread returns. While posted is set the list stays empty, because new
 * waiters return at once.
 */
#include "thread/Event.h"

#include <chrono>

Event::Event() = default;

Event::~Event() {
    std::unique_lock<std::mutex> lk(mtx_);
    if (!posted) do_post_locked(-1);
    // Woken threads still need mtx_ and cv_ to leave, so both must outlive the last one.
    cv_.wait(lk, [this] { return inside_ == 0; });
}

void Event::do_post_locked(int c) {
    code = c;
    posted = 1;
    for (Waiter* w = waiting; w; w = w->next) {
        w->code = c;
        w->woken = true;
    }
    waiting = nullptr;
    cv_.notify_all();
}

int Event::wait() {
    std::unique_lock<std::mutex> lk(mtx_);
    if (posted) return code;
    Waiter self{waiting, 0, false};
    waiting = &self;
    ++inside_;
    cv_.wait(lk, [&self] { return self.woken; });
    if (--inside_ == 0) cv_.notify_all();
    return self.code;
}

void Event::simple_wait() { (void)wait(); }

bool Event::waitFor(int timeout_ms) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (posted) return true;
    Waiter self{waiting, 0, false};
    waiting = &self;
    ++inside_;
    const bool woken =
        cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0), [&self] { return self.woken; });
    // After a timeout the node is still linked; left there, a later post would write into a dead
    // stack frame.
    if (!woken)
        for (Waiter** w = &waiting; *w != nullptr; w = &(*w)->next)
            if (*w == &self) {
                *w = self.next;
                break;
            }
    if (--inside_ == 0) cv_.notify_all();
    return woken;
}

void Event::post(int c) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!posted) do_post_locked(c);
}

void Event::reset(int c) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!posted) do_post_locked(c);
    // With two threads blocked, reset(5) makes both return 5, and the next wait() blocks.
    posted = 0;
}

int Event::is_posted() {
    std::lock_guard<std::mutex> lk(mtx_);
    return posted;
}

int Event::getCode() {
    std::lock_guard<std::mutex> lk(mtx_);
    return code;
}

int Event::waiter_count() {
    std::lock_guard<std::mutex> lk(mtx_);
    int n = 0;
    for (Waiter* w = waiting; w; w = w->next) ++n;
    return n;
}

void Event::do_post(int c) {
    std::lock_guard<std::mutex> lk(mtx_);
    do_post_locked(c);
}

void Event::post_ready() { post(0); }
