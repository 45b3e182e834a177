// A step's network-table traversal over 16 switch tables on a node of 8
// switch adapters (each table has two windows on every adapter), in process
// against the loader stand-in in a temporary prefix: an enable through the
// loader (its window files read and written) and a functor that calls
// nothing (the traversal's own cost), each with the time the machine's
// managed semaphore is held per table, on average and the longest a reader
// of it waited meanwhile.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/ReaderWait.h"
#include "config/QvMachineGroupInstance.h"
#include "config/QvSwitchAdapter.h"
#include "job/QvSwitchTable.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StepSwitchTableFunctor.h"
#include "util/SysRoot.h"

namespace {

constexpr int kAdapters = 8;
constexpr int kTables = 16;

void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

struct Node {
    Node() {
        char tmpl[] = "/tmp/qv-traverse-bench-XXXXXX";
        root = mkdtemp(tmpl);
        SysRoot::set(root.c_str());
        std::filesystem::create_directories(root + "/var/run/quarv/ktb");
        machine = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("bench-node"));
        machine->get_ref("bench");
        StartdMachine::setLocal(machine);
        auto* gi = new QvMachineGroupInstance;
        gi->set_name(string("frame1.1"));
        machine->set_machine_group_instance(gi);
        std::string windows;
        for (int w = 0; w < 64; ++w) windows += std::to_string(w) + " ";
        for (int a = 0; a < kAdapters; ++a) {
            const std::string name = "ib" + std::to_string(a);
            write(root + "/sys/class/net/" + name + "/operstate", "up\n");
            write(root + "/var/run/quarv/vnsd/" + name, "network_id 7\nlogical_id " + std::to_string(a) +
                                                           "\nktb_type 32\ndriver mlx4_0\nwindows " + windows +
                                                           "\nstate READY\n");
            auto* sw = new QvSwitchAdapter(name.c_str());
            machine->addAdapter(sw);
            string msg;
            sw->record_status(msg);
        }
        step.id(string("bench-node.1.0"));
        for (int t = 0; t < kTables; ++t) {
            auto* table = new QvSwitchTableIB;
            table->networkType = 0;
            table->networkId = 7;
            table->contextId = t;
            table->jobStepId = step.id();
            table->isUserSpace = true;
            int task = 0;
            for (int a = 0; a < kAdapters; ++a)
                for (int k = 0; k < 2; ++k) {
                    QvSwitchTableEntry e;
                    e.task_id = task++;
                    e.logical_id = a;
                    e.adapter_window = t * 2 + k;
                    table->addEntry(e);
                }
            step.localNetworkTables().insertNetworkTable(table);
        }
        step.switchTableCount(kTables);
    }
    Startd d{1};
    std::string root;
    StartdMachine* machine = nullptr;
    StartdStep step;
};

Node& node() {
    static Node* n = new Node;
    // The prefix goes with the process; the node itself is left to it.
    static struct Cleanup {
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(node().root, ec);
        }
    } cleanup;
    return *n;
}

// Calls nothing: what the traversal costs without the loader.
class Nothing : public StepSwitchTableFunctor {
public:
    Nothing() : StepSwitchTableFunctor(string("bench")) {}
    int operator()(QvAdapter*, Step*, QvSwitchTable*) override { return 1; }
};

template <typename Functor>
void traverse(benchmark::State& state) {
    Node& n = node();
    double longest = 0;
    for (auto _ : state) {
        Functor f;
        const double wait =
            longestReaderWaitUs(n.machine->managed_resource_lock, [&] { n.step.traverseSwitchTables(f); });
        longest = std::max(longest, wait);
    }
    state.counters["tables"] = kTables;
    state.counters["adapters"] = kAdapters;
    state.counters["held_per_table_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kTables * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["longest_reader_wait_us"] = longest;
}

struct Enable : EnableSWT {
    Enable() : EnableSWT(string("bench enable")) {}
};

void BM_TraverseEnableThroughTheLoader(benchmark::State& state) { traverse<Enable>(state); }
BENCHMARK(BM_TraverseEnableThroughTheLoader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TraverseWithoutAdapterCalls(benchmark::State& state) { traverse<Nothing>(state); }
BENCHMARK(BM_TraverseWithoutAdapterCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
