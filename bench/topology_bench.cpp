// The startd's context tick over a large node's topology: one evaluation of
// the machine's configuration over a fixture of 1,024 CPUs in 16 NUMA nodes
// with 2 threads per core (and over this machine's own /sys), the topology
// managers' walk with and without the shared reading of the files, and a
// requirement tested over 100 and 1,000 virtual spaces.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchStartd.h"
#include "config/QvMachineGroupInstance.h"
#include "config/ResourceAmount.h"
#include "startd/LinuxTopologySnapshot.h"
#include "startd/Startd.h"
#include "startd/StartdLinuxPCoreManager.h"
#include "startd/StartdMachine.h"
#include "startd/lx_cpuid_fn.h"
#include "util/SysRoot.h"

namespace fs = std::filesystem;

namespace {

constexpr int CPUS = 1024;
constexpr int NODES = 16;
constexpr int THREADS = 2;

void intelCpuid(int leaf, unsigned* eax, unsigned* ebx) {
    *eax = 0;
    unsigned w = 0;
    std::memcpy(&w, "GenuineIntel", 4);
    *ebx = leaf == 0 ? w : 0;
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

struct Fixture {
    explicit Fixture(bool fixture_tree) {
        char tmpl[] = "/tmp/qv-topo-bench-XXXXXX";
        root = mkdtemp(tmpl);
        for (const char* d : {"proc", "var/run", "tmp"}) fs::create_directories(root + "/" + d);
        put(root + "/proc/meminfo", "MemTotal: 16384000 kB\nMemFree: 8000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n"
                                    "HugePages_Total: 0\nHugePages_Free: 0\nHugepagesize: 2048 kB\n");
        put(root + "/proc/stat", "cpu 1 2 3\n");
        put(root + "/proc/loadavg", "0.50 0.40 0.30 1/1 1\n");
        put(root + "/var/run/utmp", "");
        if (fixture_tree) {
            const int per_node = CPUS / NODES;
            for (int node = 0; node < NODES; ++node) {
                const std::string n = std::to_string(node);
                put(root + "/sys/devices/system/node/node" + n + "/meminfo",
                    "Node " + n + " MemTotal:       1048576 kB\nNode " + n + " MemFree:        1 kB\n");
            }
            for (int cpu = 0; cpu < CPUS; ++cpu) {
                const std::string c = std::to_string(cpu);
                const std::string dir = root + "/sys/devices/system/cpu/cpu" + c;
                put(dir + "/topology/core_id", std::to_string((cpu % per_node) / THREADS) + "\n");
                put(dir + "/online", "1\n");
                fs::create_directory_symlink("../../cpu/cpu" + c, root + "/sys/devices/system/node/node" +
                                                                      std::to_string(cpu / per_node) + "/cpu" + c);
            }
            SysRoot::set(root.c_str());
        }
        lx_cpuid::hook = intelCpuid;
        Startd::registerTopology();
        m = openBenchMachine(root, startd);
        m->set_rset_support_type(0);  // the MCM and core lists kept
        m->set_smt_state(StartdLinuxPCoreManager::SMT_ENABLED);
        m->evaluateConfig();  // the lists made; the loops measure a tick that finds them
    }
    ~Fixture() {
        closeBenchMachine(m, startd);
        lx_cpuid::hook = nullptr;
        SysRoot::set(nullptr);
        fs::remove_all(root);
    }
    std::string root;
    Startd* startd;
    StartdMachine* m;
};

void BM_EvaluateConfig1024(benchmark::State& state) {
    Fixture f(true);
    for (auto _ : state) f.m->evaluateConfig();
    state.counters["cores"] = static_cast<double>(f.m->pcoreManager()->cores().size());
}
BENCHMARK(BM_EvaluateConfig1024)->Unit(benchmark::kMillisecond);

// The managers' walk alone, each file read as often as the walk asks
// (arg 0) or once per evaluation (arg 1).
void BM_TopologyWalk1024(benchmark::State& state) {
    Fixture f(true);
    for (auto _ : state) {
        std::unique_ptr<LinuxTopologySnapshot> snap;
        if (state.range(0) != 0) snap = std::make_unique<LinuxTopologySnapshot>();
        f.m->writeLock("bench");
        benchmark::DoNotOptimize(f.m->evaluateCPU() + f.m->evaluateMCM() + f.m->evaluatePCore());
        f.m->evaluateSMT();
        f.m->unLock("bench");
    }
}
BENCHMARK(BM_TopologyWalk1024)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// This machine's own /sys (read only: nothing here writes the topology).
void BM_EvaluateConfigRealSys(benchmark::State& state) {
    if (!fs::is_directory("/sys/devices/system/cpu")) {
        state.SkipWithError("no /sys/devices/system/cpu");
        return;
    }
    Fixture f(false);
    for (auto _ : state) f.m->evaluateConfig();
}
BENCHMARK(BM_EvaluateConfigRealSys)->Unit(benchmark::kMillisecond);

// One requirement tested from the first to the last of N spaces.
void BM_TestVirtual(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    VirtualSpaces vs;
    for (int i = 0; i < n; ++i) vs.addVirtualSpace(100LL * i);
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(n - 1);
    ResourceAmount<int> a(vs, USED_CONNOTATION);
    for (int s = 0; s < n; ++s) a.increaseVirtual(s % 4, s, s);
    const int amount = 2, limit = 8;
    for (auto _ : state) {
        int failed = 0;
        benchmark::DoNotOptimize(a.testVirtual(amount, limit, failed));
        benchmark::DoNotOptimize(failed);
    }
}
BENCHMARK(BM_TestVirtual)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
