// The startd's machine report: encoding it in full and incrementally, and
// one context tick over fixture files under the system prefix.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "BenchStartd.h"
#include "config/QvMachineGroupInstance.h"
#include "startd/SendContextOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "util/Printer.h"
#include "util/SysRoot.h"

namespace {

// Holds one startd machine on a temporary tree. The constructor writes the files first, then sets
// the prefix, then opens the machine; the destructor goes the other way, so the machine is closed
// while its files still exist.
struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/qv-bench-XXXXXX";
        root = mkdtemp(tmpl);
        for (const char* d : {"proc", "var/run", "tmp"}) std::filesystem::create_directories(root + "/" + d);
        std::ofstream(root + "/proc/meminfo") << "MemTotal: 16384000 kB\nMemFree: 8000000 kB\nSwapTotal: 0 kB\n"
                                                 "SwapFree: 0 kB\nHugePages_Total: 0\nHugePages_Free: 0\n"
                                                 "Hugepagesize: 2048 kB\n";
        std::ofstream(root + "/proc/stat") << "cpu 1 2 3\n";
        std::ofstream(root + "/proc/loadavg") << "0.50 0.40 0.30 1/1 1\n";
        // Opening the stream and dropping it leaves an empty utmp, so the file exists but has no
        // entries.
        std::ofstream(root + "/var/run/utmp");
        SysRoot::set(root.c_str());
        m = openBenchMachine(root, startd);
    }
    ~Fixture() {
        closeBenchMachine(m, startd);
        SysRoot::set(nullptr);
        std::filesystem::remove_all(root);
    }
    std::string root;
    // Filled in by openBenchMachine, which gets it by reference.
    Startd* startd;
    StartdMachine* m;
};

// Built on first use and shared by the three benchmarks, so values set by one are still there for
// the next.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FullReport(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Marks everything as changed before each transaction, which makes this the full report.
        f.m->setChangeBits();
        SendContextOutboundTransaction t(1);
        benchmark::DoNotOptimize(t.data().dsize);
    }
}
BENCHMARK(BM_FullReport);

void BM_IncrementalReport(benchmark::State& state) {
    Fixture& f = fixture();
    int n = 0;
    for (auto _ : state) {
        f.m->writeLock("bench");
        // The counter gives both setters a new value each round, 1, 2, 3 and so on, so there is a
        // change to report. The write lock is dropped before the transaction is built.
        f.m->set_load_average(++n);
        f.m->set_disk(n);
        f.m->unLock("bench");
        SendContextOutboundTransaction t(1);
        benchmark::DoNotOptimize(t.data().dsize);
    }
}
BENCHMARK(BM_IncrementalReport);

void BM_ContextTick(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // The fixture files stay the same between rounds, and no change bits are forced here,
        // unlike in the full report.
        f.m->evaluateLoad();
        f.m->memoryRealVirtual();
        f.m->evaluateConfig();
        SendContextOutboundTransaction t(1);
        benchmark::DoNotOptimize(t.data().dsize);
    }
}
BENCHMARK(BM_ContextTick);

}  // namespace

BENCHMARK_MAIN();
