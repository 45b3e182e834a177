/*
 * Tests how Event and Condition block and wake threads. The tests with waiting threads start them
 * through a helper that returns only when all are counted as waiting, then act on the event, join
 * the threads and compare the code that each wait returned.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "thread/Condition.h"
#include "thread/Event.h"
#include "thread/Mutex.h"

namespace {

// Starts n threads blocked in ev.wait(); returns once all of them wait.
std::vector<std::thread> waiters(Event& ev, int n, std::vector<int>& codes) {
    // Sized before any thread starts, because each thread writes its own element and a later
    // resize could move them. 12345 is a code that no test posts, so an element left unwritten
    // shows up.
    codes.assign(n, 12345);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back([&ev, &codes, i] { codes[i] = ev.wait(); });
    while (ev.waiter_count() < n) std::this_thread::yield();
    return ts;
}

void join(std::vector<std::thread>& ts) {
    for (auto& t : ts) t.join();
}

TEST(Event, PostWakesEveryWaiterOnceAndStays) {
    Event ev;
    std::vector<int> codes;
    auto ts = waiters(ev, 3, codes);
    ev.post(7);
    join(ts);
    EXPECT_EQ(std::vector<int>(3, 7), codes);
    EXPECT_TRUE(ev.is_posted());
    ev.post(9);  // already posted: no change
    EXPECT_EQ(7, ev.wait());
    // On an event that is already posted this must leave the code at 7, just as post(9) did.
    ev.post_ready();
    EXPECT_EQ(7, ev.getCode());
}

TEST(Event, ResetOfAnUnpostedEventWakesWaitersWithItsCode) {
    Event ev;
    std::vector<int> codes;
    auto ts = waiters(ev, 2, codes);
    ev.reset(5);
    join(ts);
    EXPECT_EQ(std::vector<int>(2, 5), codes);
    EXPECT_FALSE(ev.is_posted());
    // Not posted: the next waiter blocks until the next post.
    ts = waiters(ev, 1, codes);
    ev.post(2);
    join(ts);
    EXPECT_EQ(2, codes[0]);
}

TEST(Event, ResetOfAPostedEventOnlyClearsIt) {
    Event ev;
    ev.post(3);
    ev.reset(5);
    EXPECT_FALSE(ev.is_posted());
    // With no thread waiting, the 5 given to reset reaches nobody and the code of the earlier post
    // stays readable.
    EXPECT_EQ(3, ev.getCode());
    ev.do_post(4);
    ev.do_post(6);  // posts whatever the state
    EXPECT_EQ(6, ev.wait());
}

TEST(Event, DestroyingAnUnpostedEventWakesWaitersWithMinusOne) {
    auto* ev = new Event;
    std::vector<int> codes;
    auto ts = waiters(*ev, 2, codes);
    delete ev;
    join(ts);
    EXPECT_EQ(std::vector<int>(2, -1), codes);
}

TEST(Condition, SignalWakesAndTimedWaitTimesOut) {
    Mutex m;
    Condition c;
    m.lock();
    EXPECT_EQ(ETIMEDOUT, c.timed_wait(m, 10));
    m.unlock();

    bool ready = false;
    std::thread t([&] {
        m.lock();
        ready = true;
        c.signal();
        m.unlock();
    });
    // The flag is tested under the mutex before waiting, so a signal sent before this thread gets
    // here is not missed, and a wakeup without the flag only leads to another wait.
    m.lock();
    while (!ready) EXPECT_EQ(0, c.wait(m));
    m.unlock();
    t.join();
}

}  // namespace
