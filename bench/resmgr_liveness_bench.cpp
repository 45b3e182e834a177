// The resource manager's liveness pass over 10,000 machine records (every
// startd up, one machine in ten with its schedd up too, no regions): a pass that
// finds nobody silent (the walk under shared locks only), and one that marks
// 1,000 silent startds down (the queues lock, 1,000 exclusive machine locks,
// events and "Startd on machine %s is down" lines, RAS off). The daemon log
// is a file with the default mask.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchEnv.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

constexpr int Interval = 300;

struct Cluster {
    Cluster() {
        char tmpl[] = "/tmp/rmliveness-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d ? d : "/tmp";
        Printer::setDefPrinter(new Printer(new PrinterToFile((dir + "/RM.log").c_str(), "w"), D_ALWAYS));
        daemon = new ResMgrDaemon;
        const int n = envCount("RM_LIVENESS_MACHINES", 10000);
        machines.reserve(n);
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "lvb-node%05d", i);
            auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(name));
            m->PowerFlags(PowerWorking);
            machines.push_back(m);
        }
    }
    ~Cluster() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Every machine reported just now; the first `silent` ones, startds
    // alone, last reported two intervals ago.
    void reported(int silent) {
        const int now = static_cast<int>(time(nullptr));
        for (size_t i = 0; i < machines.size(); ++i) {
            ResMgrMachine* m = machines[i];
            m->status_flags = ResMgrMachine::ACTIVE | ResMgrMachine::STARTD_REPORTED | ResMgrMachine::STARTD_UP;
            if (i % 10 == 5 && static_cast<int>(i) >= silent)
                m->status_flags |= ResMgrMachine::SCHEDD_UP | ResMgrMachine::CONNECTED;
            m->set_startd_state("Idle");
            m->set_time_stamp(static_cast<int>(i) < silent ? now - 2 * Interval : now);
        }
    }
    std::string dir;
    ResMgrDaemon* daemon = nullptr;
    std::vector<ResMgrMachine*> machines;
};

Cluster& cluster() {
    static Cluster* c = new Cluster;
    return *c;
}

void BM_PassNoneSilent(benchmark::State& state) {
    Cluster& c = cluster();
    c.reported(0);
    for (auto _ : state) c.daemon->monitor_machines(Interval);
    state.counters["machines"] = static_cast<double>(c.machines.size());
}
BENCHMARK(BM_PassNoneSilent)->Unit(benchmark::kMillisecond);

void BM_PassMarking1000Down(benchmark::State& state) {
    Cluster& c = cluster();
    const int silent = static_cast<int>(state.range(0));
    int marked = 0;
    for (auto _ : state) {
        c.reported(silent);
        const auto t0 = std::chrono::steady_clock::now();
        c.daemon->monitor_machines(Interval);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        marked = 0;
        for (ResMgrMachine* m : c.machines) marked += m->isSet(ResMgrMachine::STARTD_UP) ? 0 : 1;
    }
    state.counters["marked_down"] = static_cast<double>(marked);
    if (marked != silent) state.SkipWithError("the pass did not mark every silent startd down");
}
BENCHMARK(BM_PassMarking1000Down)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
