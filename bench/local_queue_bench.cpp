// The machines' local queues: 1,000,000 empty local transactions spread over
// 10,000 machines (100 each, queued round-robin over the machines), from one
// producer and from 8 (as connection threads queue them, each on its own
// machines). Every transaction checks that it is its machine's next one; an
// iteration ends when the pool has run them all. Reported beside the rate:
// the pool's size and the process's thread count while the pool is full.
//
// Pool sizes 1 and 4 are pools of their own; "0" is the process's pool
// through QvMachine::queueLocal, with its default size (the CPU count). They
// run in that order, so that the framework threads an earlier pool left idle
// are reused, not counted twice.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/LocalQueuePool.h"
#include "fwork/OutboundTransAction.h"
#include "thread/Thread.h"

namespace {

constexpr int kMachines = 10000;
constexpr int kPerMachine = 100;

struct Order {
    std::vector<int> next = std::vector<int>(kMachines, 0);  // each touched by one worker at a time
    std::atomic<long> wrong{0};
};

class EmptyLocal : public OutboundTransAction {
public:
    EmptyLocal(Order& o, int machine, int seq) : OutboundTransAction(20, SockStream), o_(o), machine_(machine), seq_(seq) {}
    // As the startd report's local transaction: beside the others.
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        if (o_.next[machine_] != seq_) ++o_.wrong;
        o_.next[machine_] = seq_ + 1;
    }

private:
    Order& o_;
    int machine_;
    int seq_;
};

int processThreads() {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

std::vector<QvMachine*>& machines() {
    static std::vector<QvMachine*>* list = [] {
        auto* l = new std::vector<QvMachine*>;
        for (int i = 0; i < kMachines; ++i)
            l->push_back(QvMachine::get_machine(("lq" + std::to_string(i) + ".bench.example").c_str()));
        return l;
    }();
    return *list;
}

void BM_LocalQueues(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const int producers = static_cast<int>(state.range(1));
    std::vector<QvMachine*>& ms = machines();
    std::unique_ptr<LocalQueuePool> own;
    if (size > 0) own = std::make_unique<LocalQueuePool>(size);
    LocalQueuePool& pool = own ? *own : LocalQueuePool::process();
    int threads_full = 0;
    for (auto _ : state) {
        Order order;
        std::vector<std::thread> feeders;
        for (int p = 0; p < producers; ++p)
            feeders.emplace_back([&, p] {
                for (int seq = 0; seq < kPerMachine; ++seq)
                    for (int i = p; i < kMachines; i += producers) {
                        auto* t = new EmptyLocal(order, i, seq);
                        if (own)
                            pool.enqueue(t, ms[i]);
                        else
                            ms[i]->queueLocal(t);
                    }
            });
        for (auto& f : feeders) f.join();
        // The feeders are gone; the workers are all there is beyond the
        // benchmark's own thread.
        threads_full = std::max(threads_full, processThreads());
        pool.drain();
        long done = 0;
        for (int n : order.next) done += n;
        if (order.wrong != 0 || done != static_cast<long>(kMachines) * kPerMachine) {
            state.SkipWithError("a machine's transactions ran out of order or not at all");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMachines * kPerMachine);
    state.counters["pool"] = pool.size();
    state.counters["threads"] = threads_full;
    state.counters["beyond_pool"] = threads_full - pool.size();
}

BENCHMARK(BM_LocalQueues)
    ->ArgNames({"pool", "producers"})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({4, 1})
    ->Args({4, 8})
    ->Args({0, 1})
    ->Args({0, 8})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
