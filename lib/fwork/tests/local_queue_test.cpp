// The machines' local queues on one worker pool: order per machine under
// concurrency, machines beside one another, the bound on threads, retries,
// and shutdown with work still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fwork/LocalQueuePool.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/OutboundTransAction.h"
#include "thread/Thread.h"

namespace {

constexpr auto kBound = std::chrono::seconds(60);

// What every transaction of a test reports, under one lock.
struct Board {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0, deaths = 0, dequeues = 0, reinits = 0;
    int running = 0, most_running = 0;

    template <class F>
    bool waitFor(F done) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, kBound, done);
    }
};

// A gate that holds the transactions that wait on it until it opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;

    void pass() {
        std::unique_lock<std::mutex> lk(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lk, [this] { return open; });
        --waiting;
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool waitWaiting(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, kBound, [&] { return waiting >= n; });
    }
};

// Opens the gate when the test leaves, early on a failure too, so that the
// pool (declared between the two) can shut down.
struct Opener {
    Gate& gate;
    ~Opener() { gate.release(); }
};

// One machine's record of what ran on it.
struct Trace {
    std::vector<int> seqs;              // in the order they ran
    std::atomic<int> inside{0};         // transactions of the machine running now
    std::atomic<bool> overlapped{false};
    std::set<std::thread::id> threads;  // written only by the one running
};

class Probe : public OutboundTransAction {
public:
    Probe(Board& b, Trace& t, int seq) : OutboundTransAction(20, SockStream), b_(b), t_(t), seq_(seq) {}
    ~Probe() override { note([](Board& b) { ++b.deaths; }); }

    Gate* gate = nullptr;
    int failures = 0;  // attempts that fail before one succeeds
    int reinit_rc = RETRY;
    bool controlled = false;  // runs under the global control token

    void set_thread_control() override {
        if (controlled)
            Thread::gainControl();
        else
            Thread::loseControl();
    }
    void do_command() override {
        if (t_.inside.fetch_add(1) != 0) t_.overlapped = true;
        note([](Board& b) {
            ++b.runs;
            if (++b.running > b.most_running) b.most_running = b.running;
        });
        if (gate) gate->pass();
        t_.threads.insert(std::this_thread::get_id());
        const bool fail = failures > 0;
        if (fail) {
            --failures;
            setStatus(0);
        } else {
            t_.seqs.push_back(seq_);
        }
        note([](Board& b) { --b.running; });
        t_.inside.fetch_sub(1);
    }
    int reInit(int) override {
        note([](Board& b) { ++b.reinits; });
        return reinit_rc;
    }
    void dequeued() override {
        note([](Board& b) { ++b.dequeues; });
        OutboundTransAction::dequeued();
    }

private:
    template <class F>
    void note(F f) {
        std::lock_guard<std::mutex> g(b_.m);
        f(b_);
        b_.cv.notify_all();
    }
    Board& b_;
    Trace& t_;
    int seq_;
};

// A machine record that says when it goes.
class CountedMachine : public Machine {
public:
    CountedMachine(const std::string& name, std::atomic<int>& gone) : Machine(name.c_str()), gone_(gone) {}
    ~CountedMachine() override { ++gone_; }

private:
    std::atomic<int>& gone_;
};

int processThreads() {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

// Machines the test holds one reference on each.
struct Machines {
    std::atomic<int> gone{0};
    std::vector<Machine*> list;
    Machines(const char* prefix, int n) {
        for (int i = 0; i < n; ++i) {
            list.push_back(new CountedMachine(std::string(prefix) + "-" + std::to_string(i), gone));
            list.back()->get_ref(nullptr);
        }
    }
    ~Machines() { releaseAll(); }
    void releaseAll() {
        for (Machine* m : list) m->rel_ref(nullptr);
        list.clear();
    }
};

TEST(LocalQueuePool, EachMachineRunsItsTransactionsOneAtATimeInArrivalOrder) {
    constexpr int kMachines = 64, kPerMachine = 200, kProducers = 4;
    Machines ms("order", kMachines);
    std::vector<Trace> traces(kMachines);
    Board board;
    LocalQueuePool pool(6);
    // Producer p queues to the machines p, p + kProducers, ..., taking turns
    // between them, so that machines interleave within each producer.
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int seq = 0; seq < kPerMachine; ++seq)
                for (int i = p; i < kMachines; i += kProducers) {
                    auto* t = new Probe(board, traces[i], seq);
                    // Half the machines run under the global control token:
                    // the pool must give it up after each one.
                    t->controlled = i % 2 == 0;
                    ASSERT_EQ(pool.enqueue(t, ms.list[i]), 1);
                }
        });
    for (auto& t : producers) t.join();
    ASSERT_TRUE(board.waitFor([&] { return board.deaths == kMachines * kPerMachine; }));
    pool.drain();
    EXPECT_EQ(pool.queued(), 0);
    EXPECT_EQ(board.dequeues, kMachines * kPerMachine);
    EXPECT_LE(pool.threads(), 6);
    std::set<std::thread::id> all_threads;
    for (int i = 0; i < kMachines; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(traces[i].seqs.size(), static_cast<size_t>(kPerMachine));
        for (int s = 0; s < kPerMachine; ++s) ASSERT_EQ(traces[i].seqs[s], s);
        EXPECT_FALSE(traces[i].overlapped);
        all_threads.insert(traces[i].threads.begin(), traces[i].threads.end());
        EXPECT_EQ(ms.list[i]->transactionCounter().getData(TOTAL_OUT_TRANSACTIONS), kPerMachine);
    }
    EXPECT_GT(all_threads.size(), 1u) << "the work spread over the pool";
    EXPECT_EQ(all_threads.count(std::this_thread::get_id()), 0u);
}

TEST(LocalQueuePool, ABlockedTransactionHoldsOnlyItsOwnMachine) {
    Machines ms("beside", 2);
    Trace slow, other;
    Board board;
    Gate gate;
    LocalQueuePool pool(2);
    Opener opener{gate};
    auto* blocked = new Probe(board, slow, 0);
    blocked->gate = &gate;
    ASSERT_EQ(pool.enqueue(blocked, ms.list[0]), 1);
    ASSERT_EQ(pool.enqueue(new Probe(board, slow, 1), ms.list[0]), 1);
    ASSERT_TRUE(gate.waitWaiting(1));
    for (int seq = 0; seq < 3; ++seq) ASSERT_EQ(pool.enqueue(new Probe(board, other, seq), ms.list[1]), 1);
    // The other machine's three complete while the first one's apply waits.
    ASSERT_TRUE(board.waitFor([&] { return board.deaths == 3; }));
    EXPECT_EQ(other.seqs, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(slow.seqs.empty()) << "the second of the blocked machine waits behind the first";
    EXPECT_EQ(pool.queued(), 2);
    gate.release();
    ASSERT_TRUE(board.waitFor([&] { return board.deaths == 5; }));
    EXPECT_EQ(slow.seqs, (std::vector<int>{0, 1}));
}

TEST(LocalQueuePool, NoMoreThreadsThanThePoolSizeWhateverTheMachines) {
    constexpr int kSize = 3, kMachines = 40;
    Machines ms("bound", kMachines);
    std::vector<Trace> traces(kMachines);
    Board board;
    Gate gate;
    const int before = processThreads();
    LocalQueuePool pool(kSize);
    Opener opener{gate};
    for (int i = 0; i < kMachines; ++i) {
        auto* t = new Probe(board, traces[i], 0);
        t->gate = &gate;
        ASSERT_EQ(pool.enqueue(t, ms.list[i]), 1);
    }
    // Every worker holds a machine now; the 37 others wait for one.
    ASSERT_TRUE(gate.waitWaiting(kSize));
    EXPECT_EQ(pool.threads(), kSize);
    EXPECT_LE(processThreads() - before, kSize);
    {
        std::lock_guard<std::mutex> g(board.m);
        EXPECT_EQ(board.runs, kSize);
    }
    gate.release();
    ASSERT_TRUE(board.waitFor([&] { return board.deaths == kMachines; }));
    EXPECT_EQ(board.most_running, kSize);
    EXPECT_EQ(pool.threads(), kSize);
    EXPECT_LE(processThreads() - before, kSize);
}

// What reInit answers after a failed attempt, and what becomes of the
// transaction and of the one queued behind it on the same machine.
TEST(LocalQueuePool, AFailedTransactionIsRetriedInPlaceOrTakenOff) {
    const int saved_base = MachineQueue::retry_base_ms;
    MachineQueue::retry_base_ms = 1;
    struct Case {
        const char* name;
        int reinit_rc;
        int runs;                  // of both transactions
        std::vector<int> applied;  // seqs that succeeded, in order
    } cases[] = {
        {"retried until it succeeds", OutboundTransAction::RETRY, 4, {0, 1}},
        {"dropped", OutboundTransAction::DEQUEUE, 2, {1}},
        {"removed", OutboundTransAction::REMOVE, 2, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machines ms("retry", 1);
        Trace trace;
        Board board;
        LocalQueuePool pool(2);
        auto* first = new Probe(board, trace, 0);
        first->failures = 2;
        first->reinit_rc = c.reinit_rc;
        ASSERT_EQ(pool.enqueue(first, ms.list[0]), 1);
        ASSERT_EQ(pool.enqueue(new Probe(board, trace, 1), ms.list[0]), 1);
        ASSERT_TRUE(board.waitFor([&] { return board.deaths == 2; }));
        EXPECT_EQ(board.runs, c.runs);
        EXPECT_EQ(trace.seqs, c.applied);
        EXPECT_FALSE(trace.overlapped);
        EXPECT_EQ(ms.list[0]->transactionCounter().getData(FAILED_OUT_TRANSACTIONS),
                  c.reinit_rc == OutboundTransAction::RETRY ? 2 : 1);
    }
    MachineQueue::retry_base_ms = saved_base;
}

// Shutdown with machines running, waiting and backing off: Drain runs what
// waits, Drop does not; either way every transaction is released, each
// machine goes with its last one, and a later enqueue is refused.
TEST(LocalQueuePool, ShutdownReleasesEveryTransactionAndMachine) {
    const int saved_base = MachineQueue::retry_base_ms;
    MachineQueue::retry_base_ms = 600000;  // the retried one stays backing off
    for (LocalQueuePool::ShutdownMode mode : {LocalQueuePool::Drop, LocalQueuePool::Drain}) {
        SCOPED_TRACE(mode == LocalQueuePool::Drop ? "drop" : "drain");
        auto ms = std::make_unique<Machines>("shutdown", 4);
        std::vector<Trace> traces(4);
        Board board;
        Gate gate;
        auto pool = std::make_unique<LocalQueuePool>(2);
        Opener opener{gate};
        // Machines 0 and 1 hold both workers, each with 5 more behind.
        for (int i = 0; i < 2; ++i) {
            auto* head = new Probe(board, traces[i], 0);
            head->gate = &gate;
            ASSERT_EQ(pool->enqueue(head, ms->list[i]), 1);
        }
        ASSERT_TRUE(gate.waitWaiting(2));
        for (int i = 0; i < 2; ++i)
            for (int seq = 1; seq <= 5; ++seq) ASSERT_EQ(pool->enqueue(new Probe(board, traces[i], seq), ms->list[i]), 1);
        // Machine 2 waits for a worker; machine 3 backs off before a retry
        // once a worker reaches it.
        for (int seq = 0; seq < 5; ++seq) ASSERT_EQ(pool->enqueue(new Probe(board, traces[2], seq), ms->list[2]), 1);
        auto* retried = new Probe(board, traces[3], 0);
        retried->failures = 1;
        ASSERT_EQ(pool->enqueue(retried, ms->list[3]), 1);
        // The machines live on the transactions' references alone.
        ms->releaseAll();
        EXPECT_EQ(ms->gone, 0);
        constexpr int kTotal = 2 * 6 + 5 + 1;

        std::thread stopper([&] { pool->shutdown(mode); });
        if (mode == LocalQueuePool::Drop) {
            // Machines 2 and 3 never had a worker: shutdown drops them
            // while the gate still holds both workers.
            EXPECT_TRUE(board.waitFor([&] { return board.deaths == 6; }));
            EXPECT_EQ(board.runs, 2);
        }
        gate.release();
        stopper.join();
        EXPECT_EQ(board.deaths, kTotal);
        EXPECT_EQ(board.dequeues, kTotal);
        EXPECT_EQ(pool->queued(), 0);
        EXPECT_EQ(pool->threads(), 0);
        EXPECT_EQ(ms->gone, 4);
        if (mode == LocalQueuePool::Drop) {
            EXPECT_EQ(traces[0].seqs, std::vector<int>{0});
            EXPECT_EQ(traces[1].seqs, std::vector<int>{0});
            EXPECT_TRUE(traces[2].seqs.empty());
        } else {
            for (int i = 0; i < 2; ++i) EXPECT_EQ(traces[i].seqs, (std::vector<int>{0, 1, 2, 3, 4, 5}));
            EXPECT_EQ(traces[2].seqs, (std::vector<int>{0, 1, 2, 3, 4}));
            EXPECT_EQ(board.runs, 2 * 6 + 5 + 1) << "the retried one ran once and waits no more";
        }
        EXPECT_TRUE(traces[3].seqs.empty());

        Trace late;
        Machines after("after", 1);
        EXPECT_EQ(pool->enqueue(new Probe(board, late, 0), after.list[0]), 0);
        EXPECT_EQ(board.deaths, kTotal + 1);
        EXPECT_TRUE(late.seqs.empty());
        pool.reset();  // a second shutdown, from the destructor, finds nothing
    }
    MachineQueue::retry_base_ms = saved_base;
}

}  // namespace
