// A network table's merges of 1,000 and 10,000 entries: add from a sender
// into an empty table, and the task-range merge into a table that already
// holds the other half of the tasks (both sized for the whole step, as the
// table lists size them). The ratio of the two sizes tells
// whether a merge stays linear.
#include <benchmark/benchmark.h>

#include "job/QvSwitchTable.h"

namespace {

// count entries from task id from, in a table sized for size tasks.
QvSwitchTable* filled(int from, int count, int size) {
    auto* t = new QvSwitchTableIB;
    t->get_ref("bench");
    t->networkId = 7;
    t->jobStepId = "bench.1.0";
    t->sizeFor(size);
    for (int i = from; i < from + count; ++i) {
        QvSwitchTableEntry e;
        e.task_id = i;
        e.adapter_window = i % 256;
        e.logical_id = 1 + i % 8;
        t->addEntry(e);
    }
    return t;
}

void BM_Add(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    QvSwitchTable* source = filled(0, n, n);
    string sender("child1");
    for (auto _ : state) {
        state.PauseTiming();
        QvSwitchTable* target = filled(0, 0, n);
        state.ResumeTiming();
        int count = 0;
        benchmark::DoNotOptimize(target->add(*source, sender, &count));
        state.PauseTiming();
        target->rel_ref("bench");
        state.ResumeTiming();
    }
    source->rel_ref("bench");
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Add)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_TaskRangeMerge(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    QvSwitchTable* source = filled(n / 2, n - n / 2, n);
    for (auto _ : state) {
        state.PauseTiming();
        QvSwitchTable* target = filled(0, n / 2, n);
        state.ResumeTiming();
        int count = 0;
        benchmark::DoNotOptimize(target->addTaskRange(*source, count));
        state.PauseTiming();
        target->rel_ref("bench");
        state.ResumeTiming();
    }
    source->rel_ref("bench");
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TaskRangeMerge)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
