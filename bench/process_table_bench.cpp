// The startd's usage pass: one walk of /proc and the collection of 64
// running steps' usage over a fixture /proc of 10,000 processes, the same
// over the real /proc, and the descendant search of a step with 1,000
// descendants among 10,000 processes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "job/DispatchUsage.h"
#include "job/Job.h"
#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/SysRoot.h"

namespace {

constexpr int kProcs = 10000;
constexpr int kSteps = 64;
constexpr int kStepTree = 10;  // processes below each starter
constexpr int kDescendants = 1000;

std::string statText(int pid, int ppid) {
    std::string s = std::to_string(pid) + " (proc" + std::to_string(pid % 97) + ") S " + std::to_string(ppid);
    for (int f = 5; f <= 52; ++f) s += f == 14 || f == 15 ? " 123" : " 0";
    return s + "\n";
}

// A fixture /proc of kProcs processes; the parents come from parentOf.
struct FixtureProc {
    template <class F>
    explicit FixtureProc(const char* tag, F parentOf) {
        root = std::string("/tmp/qv-ptbench-") + tag + "-" + std::to_string(getpid());
        for (int pid = 1; pid <= kProcs; ++pid) {
            const std::string dir = root + "/proc/" + std::to_string(pid);
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "/stat") << statText(pid, parentOf(pid));
        }
    }
    ~FixtureProc() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

Startd& daemon() {
    static Startd* d = new Startd(1);
    return *d;
}

// Starters at pids 1000, 1100, ...; each has kStepTree descendants in a
// chain right after it; every other process hangs below process 1.
int usageParent(int pid) {
    const int base = pid - 1000;
    if (base >= 0 && base < kSteps * 100 && base % 100 != 0 && base % 100 <= kStepTree) return pid - 1;
    return pid == 1 ? 0 : 1;
}

struct RunningSteps {
    RunningSteps() {
        for (int i = 0; i < kSteps; ++i) {
            Job* j = new Job;
            j->get_ref("bench");
            auto* s = new StartdStep;
            s->id(string(("bench.host." + std::to_string(i) + ".0").c_str()));
            s->jobKey(i);
            s->pid(1000 + 100 * i);
            s->dispatchUsage(new DispatchUsage);
            j->addStep(s);
            daemon().Starters.addEntry(s);
            jobs.push_back(j);
        }
    }
    std::vector<Job*> jobs;
};

RunningSteps& steps() {
    static RunningSteps* s = new RunningSteps;
    return *s;
}

FixtureProc& usageFixture() {
    static FixtureProc fx("usage", usageParent);
    return fx;
}

void BM_UsagePassFixture10000x64(benchmark::State& state) {
    FixtureProc* fx = &usageFixture();
    steps();
    SysRoot::set(fx->root.c_str());
    for (auto _ : state) {
        if (daemon().Starters.calc_job_usage(0, nullptr) != 0) state.SkipWithError("walk failed");
    }
    SysRoot::set(nullptr);
}
BENCHMARK(BM_UsagePassFixture10000x64)->Unit(benchmark::kMillisecond);

// The walk alone over the same fixture, for the share of the reading.
void BM_WalkFixture10000(benchmark::State& state) {
    FixtureProc* fx = &usageFixture();
    SysRoot::set(fx->root.c_str());
    ProcessTable t;
    for (auto _ : state) {
        if (!t.walk_tree()) state.SkipWithError("walk failed");
    }
    SysRoot::set(nullptr);
}
BENCHMARK(BM_WalkFixture10000)->Unit(benchmark::kMillisecond);

void BM_UsagePassRealProc(benchmark::State& state) {
    steps();
    SysRoot::set(nullptr);
    for (auto _ : state) {
        if (daemon().Starters.calc_job_usage(0, nullptr) != 0) state.SkipWithError("walk failed");
    }
    state.counters["processes"] = daemon().Starters.getProcTab().numProcs();
}
BENCHMARK(BM_UsagePassRealProc)->Unit(benchmark::kMillisecond);

// Process 2 is the starter; processes 3 to 1002 its descendants, each below
// (pid - 3) / 3 + 2 (three children a node); the rest below process 1.
int searchParent(int pid) {
    if (pid >= 3 && pid < 3 + kDescendants) return (pid - 3) / 3 + 2;
    return pid == 1 ? 0 : 1;
}

void BM_DescendantSearch1000of10000(benchmark::State& state) {
    static FixtureProc fx("search", searchParent);
    SysRoot::set(fx.root.c_str());
    ProcessTable t;
    if (!t.walk_tree()) state.SkipWithError("walk failed");
    SysRoot::set(nullptr);
    Rusage usage;
    for (auto _ : state) {
        t.scan_tree(2, &usage);
        t.freeNodes();
    }
    // 123 ticks of user time each.
    state.counters["descendants_s"] = static_cast<double>(usage.usage().ru_utime.tv_sec) /
                                      static_cast<double>(state.iterations());
}
BENCHMARK(BM_DescendantSearch1000of10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
