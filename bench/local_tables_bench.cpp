// Filling a step's local partial network tables: 64 task instances with 4
// endpoints each and a usage of 2 instances, 512 window allocations on an
// aggregate of two switch adapters of 256 windows, under the time the
// machine's managed-resource lock would be held for it. Arg 0 without MCM
// affinity; arg 1 with MCM_SNI_REQ, where each allocation asks for the
// members' MCMs (read from the device tree of a fixture tree).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/QvMcm.h"
#include "config/QvSwitchAdapter.h"
#include "job/Node.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdNetworkManager.h"
#include "startd/StartdStep.h"
#include "util/SysRoot.h"

namespace {

// A fill takes 64 * 4 * 2 = 512 windows, exactly the 2 * 256 that node() supplies, so raising any
// of these three means adding windows there too.
constexpr int kTasks = 64;
constexpr int kEndpoints = 4;
constexpr int kInstances = 2;

// The static lambda builds the tree on the first call; later calls return the same path, so both
// args share one tree.
std::string sysroot() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qv_localtables_XXXXXX";
        const char* d = mkdtemp(tmpl);
        const std::string root = d ? d : "/tmp";
        for (int m = 0; m < 2; ++m) {
            const std::string ifname = "ib" + std::to_string(m);
            std::filesystem::create_directories(root + "/sys/class/net/" + ifname + "/device");
            // This text names the device-tree directory created next, so the two must agree: ib1
            // leads to pci@ib1 under /proc/device-tree.
            std::ofstream(root + "/sys/class/net/" + ifname + "/device/devspec") << "/pci@" << ifname << "\n";
            std::filesystem::create_directories(root + "/proc/device-tree/pci@" + ifname);
            // Only the last word differs, 0 for ib0 and 1 for ib1, the same numbers node() gives
            // its QvMcm objects. The words go out raw, in host byte order.
            const int32_t words[4] = {3, 0, 0, m};
            std::ofstream f(root + "/proc/device-tree/pci@" + ifname + "/tarsel,associativity", std::ios::binary);
            f.write(reinterpret_cast<const char*>(words), sizeof words);
        }
        return root;
    }();
    return dir;
}

// Builds a fresh machine for each round, since a fill uses up the windows. The caller inherits the
// "bench" reference taken here and must release it under that name.
StartdMachine* node() {
    auto* m = new StartdMachine("bench-node");
    m->get_ref("bench");
    for (int id : {0, 1}) {
        auto* mcm = new QvMcm(id, m);
        BitArray cpus;
        // MCM 0 gets CPUs 0 to 31 and MCM 1 gets 32 to 63, which covers the one CPU given to each
        // task instance: instance 40 has CPU 40, in MCM 1.
        for (int c = 32 * id; c < 32 * id + 32; ++c) cpus.set(c);
        mcm->cpus(cpus);
        m->mcmManager()->mcms().push_back(mcm);
    }
    auto* agg = new QvAggregateAdapter("agg0");
    for (int i = 0; i < 2; ++i) {
        const std::string name = "ib" + std::to_string(i);
        auto* a = new QvSwitchAdapter(name.c_str());
        // Has to equal the directory name used in sysroot(), which ties the adapter to its fixture
        // files.
        a->setInterfaceName(string(name.c_str()));
        VnsdDescription d;
        // The same id as the usage's setNetworkId(7) below.
        d.network_id = 7;
        d.logical_id = i + 1;
        for (int w = 0; w < 256; ++w) d.windows.push_back(w);
        d.state = ADAPTER_STATUS_GOOD;
        a->apply(d);
        agg->managedAdapters().add(a);
    }
    m->addAdapter(agg);
    return m;
}

void BM_FillLocalTables(benchmark::State& state) {
    Startd::registerTopology();
    SysRoot::set(sysroot().c_str());
    StartdStep step;
    step.endpoints(kEndpoints);
    if (state.range(0) == 1) step.mcmAffinityOption(Step::MCM_SNI_REQ);
    auto* n = new Node;
    auto* task = new Task;
    for (int i = 0; i < kTasks; ++i) {
        auto* ti = new TaskInstance(i);
        ti->cpuUsage().addCpu(i);
        task->addInstance(ti);
    }
    n->addTask(task);
    ContextList<Node>::cursor_t c = nullptr;
    step.nodes().insert_last(n, c);
    QvNetworkUsage usage;
    usage.setNetworkId(7);
    usage.setSubsystem(QvNetworkUsage::US);
    usage.setNetworkType(QvNetworkUsage::SWITCH_NETWORK);
    usage.setInstances(kInstances);
    StartdNetworkManager manager;
    for (auto _ : state) {
        // Machine and tables are rebuilt with the clock stopped, so the fill alone is timed.
        state.PauseTiming();
        StartdMachine* m = node();
        manager.machine = m;
        std::vector<QvSwitchTable*> tables;
        for (int i = 0; i < kInstances; ++i) {
            auto* t = new QvSwitchTableIB;
            t->get_ref("bench");
            // Each instance has its own table, with room for all 64 * 4 = 256 endpoints.
            t->sizeFor(kTasks * kEndpoints);
            tables.push_back(t);
        }
        state.ResumeTiming();
        if (!manager.buildLocalPartialNetworkTables(&step, &usage, tables)) state.SkipWithError("a fill failed");
        state.PauseTiming();
        for (QvSwitchTable* t : tables) t->rel_ref("bench");
        m->rel_ref("bench");
        state.ResumeTiming();
    }
    // Counts 512 items a round, so the reported rate is window allocations per second.
    state.SetItemsProcessed(state.iterations() * kTasks * kEndpoints * kInstances);
    SysRoot::set(nullptr);
}
BENCHMARK(BM_FillLocalTables)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
