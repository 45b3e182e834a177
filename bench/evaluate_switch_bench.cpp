// The machine's switch evaluation on every report, on a node of 8 switch
// adapters with 256 windows each, in process against description files in a
// temporary prefix: with the descriptions unchanged (the common report) and
// with one window taken away and given back every pass, each with the time
// the managed-resource lock is held and the longest a reader of it waited.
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
#include "config/QvSwitchAdapter.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "util/SysRoot.h"

namespace {

constexpr int kAdapters = 8;
constexpr int kWindows = 256;

void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string tmp = path + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::filesystem::rename(tmp, path);
}

std::string description(int adapter, int skip) {
    std::string windows;
    for (int w = 0; w < kWindows; ++w)
        if (w != skip) windows += std::to_string(w) + " ";
    return "network_id 7\nlogical_id " + std::to_string(adapter) +
           "\nktb_type 32\ndriver mlx4_0\nwindow_size 4096 65536\nmemory 1073741824\nwindows " + windows +
           "\nstate READY\n";
}

struct Node {
    Node() {
        char tmpl[] = "/tmp/qv-evalswitch-bench-XXXXXX";
        root = mkdtemp(tmpl);
        SysRoot::set(root.c_str());
        machine = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("bench-node"));
        machine->get_ref("bench");
        StartdMachine::setLocal(machine);
        for (int a = 0; a < kAdapters; ++a) {
            const std::string name = "ib" + std::to_string(a);
            write(root + "/sys/class/net/" + name + "/operstate", "up\n");
            write(path(a), description(a, -1));
            auto* sw = new QvSwitchAdapter(name.c_str());
            machine->addAdapter(sw);
            string msg;
            sw->record_status(msg);
        }
    }
    std::string path(int a) const { return root + "/var/run/quarv/vnsd/ib" + std::to_string(a); }
    Startd d{1};
    std::string root;
    StartdMachine* machine = nullptr;
};

Node& node() {
    static Node* n = new Node;
    static struct Cleanup {
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(node().root, ec);
        }
    } cleanup;
    return *n;
}

void finish(benchmark::State& state, double longest, long changes) {
    state.counters["adapters"] = kAdapters;
    state.counters["windows"] = kWindows;
    state.counters["changes_marked"] = static_cast<double>(changes);
    state.counters["longest_reader_wait_us"] = longest;
}

void BM_EvaluateSwitchUnchanged(benchmark::State& state) {
    Node& n = node();
    double longest = 0;
    long changes = 0;
    for (auto _ : state) {
        n.machine->changeBits().resetChangeBits();
        const double wait =
            longestReaderWaitUs(n.machine->managed_resource_lock, [&] { n.machine->evaluateSwitch(); });
        longest = std::max(longest, wait);
        changes += n.machine->changeBits().isSet(QV_VarAdapterList) ? 1 : 0;
    }
    finish(state, longest, changes);
}
BENCHMARK(BM_EvaluateSwitchUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// One adapter's description loses a window and gets it back on alternate
// passes: every pass marks the adapter list.
void BM_EvaluateSwitchOneWindowChanged(benchmark::State& state) {
    Node& n = node();
    double longest = 0;
    long changes = 0;
    static int pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        write(n.path(pass % kAdapters), description(pass % kAdapters, (pass / kAdapters) % 2 == 0 ? 17 : -1));
        ++pass;
        n.machine->changeBits().resetChangeBits();
        state.ResumeTiming();
        const double wait =
            longestReaderWaitUs(n.machine->managed_resource_lock, [&] { n.machine->evaluateSwitch(); });
        longest = std::max(longest, wait);
        changes += n.machine->changeBits().isSet(QV_VarAdapterList) ? 1 : 0;
    }
    finish(state, longest, changes);
}
BENCHMARK(BM_EvaluateSwitchOneWindowChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
