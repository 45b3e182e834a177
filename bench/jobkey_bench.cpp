// A schedd's first job key range: the resource manager reads the "keys"
// file again under its lock, finds the smallest free block, rewrites the
// whole file and syncs it. Measured with 1,000 and 32,766 sets recorded
// (the last block free); the spool directory is under TMPDIR (/tmp). A
// second case is the reset of a schedd that has its range already.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "resmgr/JobKeySetManager.h"

namespace {

std::string scratch() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv_jobkeybench_XXXXXX").string();
        char* d = mkdtemp(tmpl.data());
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// A keys file of n sets (blocks 1 to n) in its own directory.
std::string recorded(int n) {
    const std::string dir = scratch() + "/n" + std::to_string(n);
    std::filesystem::create_directories(dir);
    JobKeySetManager m;
    m.setSpoolDirectory(dir.c_str());
    // Opened first: a new file empties the manager.
    if (m.openFile()) {
        for (int i = 0; i < n; ++i)
            m.addJobKeySet(
                new JobKeySet(string(("schedd" + std::to_string(i) + ".example.org").c_str()), (i + 1) * 0x10000));
        m.doSaveJobKeySets(m.jobKeySets());
        m.closeFile();
    }
    return dir;
}

void BM_NewRange(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string source = recorded(n);
    const std::string dir = scratch() + "/work" + std::to_string(n);
    std::filesystem::create_directories(dir);
    int served = 0;
    std::unique_ptr<JobKeySetManager> m;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(source + "/keys", dir + "/keys", std::filesystem::copy_options::overwrite_existing);
        m = std::make_unique<JobKeySetManager>();
        m->setSpoolDirectory(dir.c_str());
        m->loadJobKeySets();
        state.ResumeTiming();
        JobKeySet* set = m->getJobKeySet("new.example.org");
        benchmark::DoNotOptimize(set);
        if (set != nullptr) ++served;
    }
    state.counters["served"] = served;
    state.counters["sets"] = m ? m->count() : 0;
}
BENCHMARK(BM_NewRange)->Arg(1000)->Arg(32766)->Unit(benchmark::kMillisecond)->Iterations(30);

// Where the time of a new range goes: the read of the file alone, and the
// rewrite with its sync alone.
void BM_ReadFile(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    JobKeySetManager m;
    m.setSpoolDirectory(recorded(n).c_str());
    for (auto _ : state) {
        ContextList<JobKeySet> list;
        list.notOwner();
        list.donotLocate();
        m.openFile();
        benchmark::DoNotOptimize(m.doLoadJobKeySets(list));
        m.closeFile();
    }
}
BENCHMARK(BM_ReadFile)->Arg(32766)->Unit(benchmark::kMillisecond);

void BM_RewriteFile(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    JobKeySetManager m;
    m.setSpoolDirectory(recorded(n).c_str());
    m.loadJobKeySets();
    for (auto _ : state) {
        m.openFile();
        benchmark::DoNotOptimize(m.doSaveJobKeySets(m.jobKeySets()));
        m.closeFile();
    }
}
BENCHMARK(BM_RewriteFile)->Arg(32766)->Unit(benchmark::kMillisecond);

void BM_KnownSchedd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    JobKeySetManager m;
    m.setSpoolDirectory(recorded(n).c_str());
    m.loadJobKeySets();
    const string name(("schedd" + std::to_string(n / 2) + ".example.org").c_str());
    for (auto _ : state) benchmark::DoNotOptimize(m.getJobKeySet(name));
}
BENCHMARK(BM_KnownSchedd)->Arg(32766);

}  // namespace

BENCHMARK_MAIN();
