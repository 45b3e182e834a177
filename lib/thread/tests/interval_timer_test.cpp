/*
 * Runs one-shot timers, repeating interval timers and a time-ordered queue against the real clock
 * and real threads. Small subclasses record each callback under a mutex, and the tests wait for
 * the recorded count before they compare results. Delays of an hour or more stand for "not during
 * this test", so whatever runs must have been caused by something else. Subclasses that have
 * members stop their timer in their own destructor, before those members go.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/TimeDelayQueue.h"
#include "thread/Timer.h"

namespace {

using namespace std::chrono_literals;

// Waits (boundedly, so a fault fails instead of hanging) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
    // 2000 rounds of 5 ms give about ten seconds; the call after the loop covers a change during
    // the last sleep.
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

TEST(Timer, PostsItsEventAtExpiryAndCancelStopsIt) {
    Event fired;
    Timer t;
    EXPECT_EQ(Timer::NOTSET, t.status());
    ASSERT_EQ(1, t.enable(5, &fired));
    fired.wait();
    EXPECT_EQ(Timer::EXPIRED, t.status());

    Event never;
    Timer c;
    ASSERT_EQ(1, c.enable(3600000, &never));
    // cancel answers the state the timer was in before, and status then shows the new one.
    EXPECT_EQ(Timer::TIMER_ACTIVE, c.cancel());
    EXPECT_EQ(Timer::CANCELED, c.status());
    EXPECT_FALSE(never.is_posted());
    // A negative delay is refused with 0.
    EXPECT_EQ(0, c.enable(-1, &never));
}

TEST(Timer, SuspendResumeAndAdjust) {
    Event ev;
    Timer t;
    t.enable(600000, &ev);
    EXPECT_EQ(Timer::SUSPENDED, t.suspend());
    // enable takes milliseconds but remaining answers in seconds: 600000 gives at most 600, and
    // the lower bound of 500 leaves room for a slow machine.
    long left = t.remaining();
    EXPECT_GT(left, 500);
    EXPECT_LE(left, 600);
    EXPECT_EQ(1, t.adjust(100));
    EXPECT_EQ(left + 100, t.remaining());  // a suspended timer does not count down
    EXPECT_EQ(Timer::TIMER_ACTIVE, t.resume());
    // adjust works in seconds too. At most 600 were left, 100 were added, and taking off 700
    // leaves zero or less, so the timer is due.
    EXPECT_EQ(1, t.adjust(-700));
    ev.wait();  // moved into the past: expires at once
    EXPECT_EQ(Timer::EXPIRED, t.status());
    EXPECT_EQ(0, t.remaining());
    // An expired timer has nothing left to move, so adjust answers 0.
    EXPECT_EQ(0, t.adjust(5));
}

// Counts its runs; a run can be made to block until released.
class Counter : public IntervalTimer {
public:
    explicit Counter(bool action = false) : IntervalTimer(action) {}
    // The timer has to be stopped here and not left to the base destructor, which runs only after
    // m, cv and runs are destroyed; an action still running would then use a dead mutex.
    ~Counter() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override {
        std::unique_lock<std::mutex> lk(m);
        ++runs;
        cv.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> lk(m);
        return runs;
    }
    bool wait_for_runs(int n) {
        std::unique_lock<std::mutex> lk(m);
        // The condition looks at the total, so runs that ended before this call count as well and
        // no wake-up can be missed.
        return cv.wait_for(lk, 10s, [&] { return runs >= n; });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
};

TEST(IntervalTimer, RunsEveryIntervalUntilStopped) {
    Counter c;
    c.update_interval(5);
    EXPECT_EQ(5, c.get_interval());
    ASSERT_TRUE(c.wait_for_runs(3));
    c.update_interval(0);
    // A run may be under way when the interval becomes 0. Only after this wait is the count final,
    // and the 50 ms that follow would fit ten more runs of 5 ms.
    c.wait_till_inactive();
    int n = c.count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(n, c.count());
    EXPECT_EQ(0, c.get_interval());
}

TEST(IntervalTimer, FirstRunAtOnceOnlyWithTheActionOption) {
    Counter at_once(true);
    Counter later(false);
    at_once.update_interval(3600000);
    later.update_interval(3600000);
    EXPECT_TRUE(at_once.wait_for_runs(1));
    // Gives a wrong early run of the second timer time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0, later.count());
    later.wakeup();  // runs at once whatever the interval
    EXPECT_TRUE(later.wait_for_runs(1));
}

// Lives in the test and outlasts the timer, so the action can use it while the timer is being
// destroyed.
struct Gate {
    Event started;
    Event release;
    std::atomic<bool> done{false};
};

// No members: its action may still run while the base part is destroyed.
Gate* g_gate = nullptr;
class Blocking : public IntervalTimer {
public:
    void IntervalAction() override {
        g_gate->started.post(0);
        g_gate->release.wait();
        g_gate->done = true;
    }
};

TEST(IntervalTimer, DestructionWaitsForARunningAction) {
    Gate g;
    g_gate = &g;
    auto* t = new Blocking;
    t->wakeup();
    g.started.wait();
    // Taken right after delete returns, this tells whether the action had finished by then;
    // reading done after the join would prove nothing about the order.
    std::atomic<bool> done_when_deleted{false};
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        delete t;
        done_when_deleted = g.done.load();
        deleted = true;
    });
    // Time for the deleter to get into the destructor. The action is still held at the gate, so a
    // delete that has returned by now did not wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(deleted);
    g.release.post(0);
    deleter.join();
    EXPECT_TRUE(done_when_deleted);
}

TEST(IntervalTimer, DestructionReleasesTheSynchTraced) {
    LogCapture cap(D_LOCK | D_LOCKLOG);
    { Counter c; }
    std::string out = cap.take();
    EXPECT_NE(std::string::npos, out.find("Releasing lock on interval timer synch.")) << out;
    size_t rec = out.find("LOCKLOG: LOCK_RELEASE");
    ASSERT_NE(std::string::npos, rec) << out;
    // The search starts at the release record, so a name and mode from an earlier record cannot
    // satisfy it.
    EXPECT_NE(std::string::npos, out.find("(interval timer synch) mode 18", rec)) << out;
}

// Stand-in entries of a time-ordered queue.
struct Item {
    int when;
    int id;
};

int by_time_then_id(void* a, void* b) {
    auto* x = static_cast<Item*>(a);
    auto* y = static_cast<Item*>(b);
    if (x->when != y->when) return x->when < y->when ? -1 : 1;
    if (x->id != y->id) return x->id < y->id ? -1 : 1;
    return 0;
}

// Answers 0 for equal times, which leaves the order of such entries to the queue.
int by_time(void* a, void* b) {
    auto* x = static_cast<Item*>(a);
    auto* y = static_cast<Item*>(b);
    return x->when == y->when ? 0 : x->when < y->when ? -1 : 1;
}

int now() { return (int)time(nullptr); }

class Queue : public TimeDelayQueueOf<Item> {
public:
    explicit Queue(compare_fn c = by_time_then_id) : TimeDelayQueueOf<Item>(c) {}
    ~Queue() override {
        update_interval(0);
        wait_till_inactive();
    }
    // A large hold makes entries that are long past look like future ones, so the queue leaves
    // them alone.
    int get_timestamp(Item* e) override { return e->when + hold.load(); }
    int process(Item* e) override {
        // process has to take the entry out itself. The result is kept because 1 shows that the
        // entry was still queued when process was called.
        int rc = dequeue(e);
        std::lock_guard<std::mutex> lk(m);
        order.push_back(e->id);
        dequeued.push_back(rc);
        // The pointer is cleared after use, so the extra entry is queued once only.
        if (follow_up && e != follow_up) {
            enqueue(follow_up);
            follow_up = nullptr;
        }
        return 0;
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lk(m);
        return order;
    }
    std::mutex m;
    std::vector<int> order;
    std::vector<int> dequeued;
    Item* follow_up = nullptr;
    // Atomic because the test changes it while the timer's thread may be reading it.
    std::atomic<int> hold{0};  // added to every time stamp
};

TEST(TimeDelayQueue, DueEntriesAreProcessedInCompareOrder) {
    struct Case {
        const char* what;
        Queue::compare_fn compare;
        std::vector<Item> items;  // enqueued in this order
        std::vector<int> expected;
    };
    int t = now();
    const Case cases[] = {
        {"by time", by_time_then_id, {{t - 5, 3}, {t - 10, 1}, {t - 7, 2}}, {1, 2, 3}},
        {"equal times by id", by_time_then_id, {{t - 1, 9}, {t - 1, 4}, {t - 1, 6}}, {4, 6, 9}},
        {"ties keep their arrival", by_time, {{t - 1, 9}, {t - 1, 4}, {t - 2, 6}}, {6, 9, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The queue keeps pointers to these entries, so the copy is declared before it and is
        // destroyed after it.
        std::vector<Item> items = c.items;
        Queue q(c.compare);
        // Nothing is due until all are in.
        q.hold = 100000;
        for (Item& i : items) EXPECT_EQ(1, q.enqueue(&i));
        q.hold = 0;
        // Lowering hold tells the queue nothing, so it is woken to look at the time stamps again.
        q.wakeup();
        ASSERT_TRUE(eventually([&] { return q.seen().size() == items.size(); }));
        EXPECT_EQ(c.expected, q.seen());
        // process dequeues before it records, so once every id has been seen the queue is already
        // empty.
        EXPECT_EQ(0, q.size());
        EXPECT_EQ(std::vector<int>(items.size(), 1), q.dequeued);
    }
}

TEST(TimeDelayQueue, EnqueueDequeueAndScan) {
    Queue q;
    Item later{now() + 3600, 1}, latest{now() + 7200, 2};
    EXPECT_EQ(1, q.enqueue(&latest));
    EXPECT_EQ(1, q.enqueue(&later));
    EXPECT_EQ(0, q.enqueue(&later));
    EXPECT_EQ(2, q.size());
    std::vector<int> ids;
    int tag = 7;
    q.scan(
        [](Item* e, void* p1, void* p2) {
            static_cast<std::vector<int>*>(p1)->push_back(e->id * *static_cast<int*>(p2));
        },
        &ids, &tag);
    // The entry due first is visited first although it was queued second: 1 * 7, then 2 * 7.
    EXPECT_EQ((std::vector<int>{7, 14}), ids);
    EXPECT_EQ(1, q.dequeue(&later));
    EXPECT_EQ(0, q.dequeue(&later));
    EXPECT_EQ(1, q.size());
    EXPECT_TRUE(q.seen().empty());
}

TEST(TimeDelayQueue, ProcessMayQueueMoreAndLaterEntriesComeDue) {
    Queue q;
    Item soon{now() + 1, 2};  // due within about a second
    Item first{now() - 1, 1};
    // Set before the enqueue below, since the entry is already due and may be processed at once.
    q.follow_up = &soon;
    q.enqueue(&first);
    ASSERT_TRUE(eventually([&] { return q.seen().size() == 2; }));
    EXPECT_EQ((std::vector<int>{1, 2}), q.seen());
    EXPECT_EQ(0, q.size());
}

}  // namespace
