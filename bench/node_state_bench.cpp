// The node's situation policy and state orders over 1,000 running steps in
// process: one evaluation pass with the four policy expressions set (none
// fires), and a flush and a resume of a suspended node, each with the
// longest wait a reader of the table saw meanwhile (the time the table lock
// is held: the snapshot rule keeps it to the copy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/QvRunpolicy.h"
#include "job/Job.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"

namespace {

constexpr int kSteps = 1000;

// A step whose orders only count (no starter to signal).
class QuietStep : public StartdStep {
public:
    void suspend_order() override { ++orders; }
    void resume_order() override { ++orders; }
    void ckpt_and_vacate_order() override { ++orders; }
    std::atomic<int> orders{0};
};

struct Node {
    Node() {
        machine = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("bench-node"));
        machine->get_ref("bench");
        StartdMachine::setLocal(machine);
        auto* p = new QvRunpolicy;
        p->suspend_expr(string("cpus > 100000 && load_average > 100"));
        p->continue_expr(string("cpus < 0"));
        p->vacate_expr(string("cpus < 0 || real_memory < 0"));
        p->kill_expr(string("cpus < 0"));
        machine->setCurrentRunpolicy(p);
        for (int i = 0; i < kSteps; ++i) {
            Job* j = new Job;
            j->get_ref("bench");
            auto* s = new QuietStep;
            s->id(string(("bench.host." + std::to_string(i) + ".0").c_str()));
            s->jobKey(i);
            // Pids no process has: the usage pass matches none.
            s->pid(0x3ff00000 + i);
            s->taskcount(1);
            j->addStep(s);
            s->change_state(StartdStep::STARTD_JOB_RUNNING);
            d.Starters.addEntry(s);
            jobs.push_back(j);
        }
    }
    Startd d{1};
    StartdMachine* machine = nullptr;
    std::vector<Job*> jobs;
};

Node& node() {
    static Node* n = new Node;
    return *n;
}

// The longest a reader of the table waited while work ran.
template <typename F>
double longestWaitUs(F work) {
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread reader([&] {
        while (!done.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            node().d.Starters.table_size();
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            longest = std::max(longest, us);
        }
    });
    work();
    done = true;
    reader.join();
    return longest;
}

void BM_EvaluateSituation(benchmark::State& state) {
    Node& n = node();
    for (auto _ : state) n.d.Starters.evaluate_situation();
    state.counters["steps"] = kSteps;
}
BENCHMARK(BM_EvaluateSituation)->Unit(benchmark::kMillisecond);

void BM_FlushTableLock(benchmark::State& state) {
    Node& n = node();
    double longest = 0;
    for (auto _ : state) {
        longest = std::max(longest, longestWaitUs([&] { n.d.Starters.flush(); }));
        state.PauseTiming();
        n.d.Starters.setGlobalState(0);
        state.ResumeTiming();
    }
    state.counters["longest_table_wait_us"] = longest;
}
BENCHMARK(BM_FlushTableLock)->Unit(benchmark::kMillisecond);

void BM_ResumeOfASuspendedNodeTableLock(benchmark::State& state) {
    Node& n = node();
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        n.d.Starters.setGlobalState(StarterTable::SUSPENDED);
        state.ResumeTiming();
        longest = std::max(longest, longestWaitUs([&] { n.d.Starters.resume(); }));
    }
    state.counters["longest_table_wait_us"] = longest;
}
BENCHMARK(BM_ResumeOfASuspendedNodeTableLock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
