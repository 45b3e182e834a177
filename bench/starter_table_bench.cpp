// The starter table with 1,000 steps: lookups by id and by starter pid from
// several threads, filling and emptying it, and one snapshot pass.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "job/Job.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/Printer.h"

namespace {

// Measures the cost of the daemon's Starters table under lookup, churn and traversal. The daemon
// and the filled set of steps are function-local statics, built once on first use even when
// several benchmark threads arrive together. The lookup and snapshot benchmarks call filled()
// ahead of their loops, so the inserts stay out of the timing.
constexpr int kSteps = 1000;

struct Steps {
    Steps() {
        for (int i = 0; i < kSteps; ++i) {
            Job* j = new Job;
            j->get_ref("bench");
            auto* s = new StartdStep;
            s->id(string(("bench.host." + std::to_string(i) + ".0").c_str()));
            s->jobKey(i);
            // Pids run from 10000 to 10999 in step order; BM_LookupByPid computes the same numbers
            // instead of reading them from the steps.
            s->pid(10000 + i);
            s->taskcount(1);
            j->addStep(s);
            jobs.push_back(j);
            steps.push_back(s);
        }
    }
    ~Steps() {
        for (Job* j : jobs) j->rel_ref("bench");
    }
    std::vector<Job*> jobs;
    std::vector<StartdStep*> steps;
};

Startd& daemon() {
    // Held by pointer and not deleted, so no Startd destructor runs at exit.
    static Startd* d = [] {
        auto* s = new Startd(1);
        return s;
    }();
    return *d;
}

Steps& filled() {
    static Steps* s = [] {
        auto* steps = new Steps;
        for (StartdStep* st : steps->steps) daemon().Starters.addEntry(st);
        return steps;
    }();
    return *s;
}

void BM_LookupById(benchmark::State& state) {
    Steps& s = filled();
    // Threads start 37 steps apart: thread 2 begins at 74, then 81, 88. As 7 and 1000 share no
    // factor, a thread visits all 1,000 steps before repeating one.
    int i = static_cast<int>(state.thread_index()) * 37;
    for (auto _ : state) {
        StartdStep* got = daemon().Starters.getEntry(s.steps[i % kSteps]->id());
        // Gives back the lookup's reference in every iteration, so its cost is timed too.
        StartdStep::relRef(got, "bench", __LINE__);
        i += 7;
    }
}
BENCHMARK(BM_LookupById)->Threads(1)->Threads(8);

void BM_LookupByPid(benchmark::State& state) {
    filled();
    int i = static_cast<int>(state.thread_index()) * 37;
    for (auto _ : state) {
        StartdStep* got = daemon().Starters.getEntryByPid(10000 + i % kSteps);
        StartdStep::relRef(got, "bench", __LINE__);
        i += 7;
    }
}
BENCHMARK(BM_LookupByPid)->Threads(1)->Threads(8);

void BM_FillAndEmpty(benchmark::State& state) {
    Steps fresh;
    StarterTable& t = daemon().Starters;
    for (auto _ : state) {
        for (StartdStep* s : fresh.steps) t.addEntry(s);
        // Removal precedes the destructor of fresh, which drops the job references.
        for (StartdStep* s : fresh.steps) t.removeEntry(s);
    }
}
BENCHMARK(BM_FillAndEmpty)->Unit(benchmark::kMillisecond);

void BM_SnapshotPass(benchmark::State& state) {
    filled();
    for (auto _ : state) {
        std::vector<StartdStep*> pass = daemon().Starters.snapshot("bench");
        for (StartdStep* s : pass) {
            s->lockRead();
            benchmark::DoNotOptimize(s->pid());
            s->unlock();
        }
        // Uses the tag the snapshot was taken with, and counts towards the measured pass.
        StarterTable::releaseSnapshot(pass, "bench");
    }
}
BENCHMARK(BM_SnapshotPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
