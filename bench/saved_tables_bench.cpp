// A step's local network tables saved in its status file: 16 tables of
// 1,000 entries each (16,016 records of 40 bytes). Beside the save's own
// time, the longest a reader of the step waited for the step's lock while
// the save ran, and the two status-file writes alone, which are what the
// save does under the step's write lock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "job/Job.h"
#include "job/QvSwitchTable.h"
#include "job/StatusFile.h"
#include "startd/StartdStep.h"

namespace {

constexpr int kTables = 16;
constexpr int kEntries = 1000;

struct SavedStep {
    SavedStep() {
        char tmpl[] = "/tmp/qv-saved-tables-XXXXXX";
        dir = mkdtemp(tmpl);
        job = new Job;
        job->get_ref("bench");
        step = new StartdStep(0);
        step->id(string("bench.host.1.0"));
        step->oldestQVVersion(220);
        job->addStep(step);
        auto* f = new StatusFile(string("bench.host.1.0"), string(dir.c_str()));
        f->create();
        step->statusFile(f);
        for (int t = 0; t < kTables; ++t) {
            auto* table = new QvSwitchTableIB;
            table->networkId = 7;
            table->contextId = t / 4;
            table->tableId = t % 4;
            table->jobStepId = step->id();
            for (int i = 0; i < kEntries; ++i) {
                QvSwitchTableEntry e;
                e.task_id = i;
                e.adapter_window = i % 256;
                e.logical_id = 3;
                table->addEntry(e);
            }
            step->localNetworkTables().insertNetworkTable(table);
        }
    }
    ~SavedStep() {
        job->rel_ref("bench");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    Job* job = nullptr;
    StartdStep* step = nullptr;
};

void BM_SaveLocalNetworkTables(benchmark::State& state) {
    SavedStep s;
    double longest = 0;
    int rc = 1;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        double wait = 0;
        std::thread reader([&] {
            while (!done.load()) {
                const auto t0 = std::chrono::steady_clock::now();
                s.step->lockRead("bench");
                s.step->unlock("bench");
                wait = std::max(wait, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                                          .count());
            }
        });
        rc &= s.step->saveLocalNetworkTables();
        done = true;
        reader.join();
        longest = std::max(longest, wait);
    }
    state.counters["saved"] = rc;
    state.counters["records"] = kTables * (kEntries + 1);
    state.counters["longest_step_lock_wait_us"] = longest;
}
BENCHMARK(BM_SaveLocalNetworkTables)->Unit(benchmark::kMillisecond);

// What the save does under the step's write lock: the two status-file
// writes of the same sizes.
void BM_LockedPartOfTheSave(benchmark::State& state) {
    SavedStep s;
    const int records = kTables * (kEntries + 1);
    std::string bytes(static_cast<size_t>(records) * StartdStep::NetworkTableRecordSize, '\1');
    StatusFile* f = s.step->statusFile();
    for (auto _ : state) {
        f->save(StatusFile::NETWORK_TABLES_SIZE, records);
        f->save(StatusFile::NETWORK_TABLES, bytes.data(), static_cast<int>(bytes.size()));
    }
    state.counters["records"] = records;
}
BENCHMARK(BM_LockedPartOfTheSave)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
