// Saves into status files: one step's file, and 64 steps' files saved from
// 64 threads at once. The counter "bytes" is the file's size at the end;
// the run with 10,000 iterations shows what 10,000 saves leave.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "job/StatusFile.h"

namespace {

std::string scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qv_statusbench_XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

void BM_SaveOneStep(benchmark::State& state) {
    const std::string id = "bench.1." + std::to_string(state.thread_index());
    StatusFile f{string(id.c_str()), string(scratch().c_str())};
    f.remove();
    f.create();
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f.save(StatusFile::STATE, i++ % 25));
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(f.fileName().data()));
    f.remove();
}
BENCHMARK(BM_SaveOneStep);
BENCHMARK(BM_SaveOneStep)->Iterations(10000);
BENCHMARK(BM_SaveOneStep)->Threads(64)->UseRealTime();

void BM_SaveMessage(benchmark::State& state) {
    StatusFile f{string("bench.2.0"), string(scratch().c_str())};
    f.remove();
    f.create();
    const string text(std::string(200, 'm').c_str());
    for (auto _ : state) benchmark::DoNotOptimize(f.save(StatusFile::MESSAGE, text));
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(f.fileName().data()));
    f.remove();
}
BENCHMARK(BM_SaveMessage);

}  // namespace

BENCHMARK_MAIN();
