// The central manager stand-in's dispatch pass over 10,000 idle steps and 100
// configured machines of one slot: the pass that fills every machine, and a
// pass while nothing has changed (every machine busy, nothing to send).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "job/Job.h"
#include "job/Step.h"
#include "standins/negotiator/CmTable.h"

namespace {

constexpr int Machines = 100;
constexpr int Steps = 10000;

std::unique_ptr<CmTable> makeTable() {
    auto t = std::make_unique<CmTable>();
    for (int i = 0; i < Machines; ++i) {
        CmTable::MachineEntry m;
        m.name = "node" + std::to_string(i) + ".bench";
        t->addMachine(m);
    }
    // One-step jobs, as a busy schedd holds them.
    for (int j = 0; j < Steps; ++j) {
        Job* job = new Job;
        job->get_ref("bench");
        job->id(("sched.bench." + std::to_string(j)).c_str());
        job->queued(1000 + j);
        Step* s = new Step;
        s->id(("sched.bench." + std::to_string(j) + ".0").c_str());
        job->addStep(s);
        t->addJob(job, "sched.bench");
        job->rel_ref("bench");
    }
    return t;
}

void release(std::vector<CmTable::Order>& orders) {
    for (auto& o : orders) o.step->rel_ref("CmTable copy");
}

void BM_PassFillingEveryMachine(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<CmTable> t = makeTable();
        state.ResumeTiming();
        std::vector<CmTable::Order> orders = t->pass(2000000, false);
        state.PauseTiming();
        if (orders.size() != Machines) state.SkipWithError("not every machine was filled");
        release(orders);
        t.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PassFillingEveryMachine)->Unit(benchmark::kMillisecond);

void BM_PassWhileNothingChanged(benchmark::State& state) {
    std::unique_ptr<CmTable> t = makeTable();
    std::vector<CmTable::Order> first = t->pass(2000000, false);
    release(first);
    for (auto _ : state) {
        std::vector<CmTable::Order> orders = t->pass(2000000, false);
        if (!orders.empty()) state.SkipWithError("a pass without a change sent orders");
    }
}
BENCHMARK(BM_PassWhileNothingChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
