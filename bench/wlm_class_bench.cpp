// WLM classes as a step start and end makes them: 200 classes created and
// deleted, the time per class. On a fixture tree by default; on this
// machine's own control groups when run as root with QV_BENCH_REAL_CGROUP=1
// (the classes go under QUARV/ and are removed, with the root left as found).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/SysRoot.h"
#include "wlm/wlm.h"

namespace fs = std::filesystem;

namespace {

// Classes handled in one iteration; the item count at the end multiplies by it, so the reported
// rate is per class and not per batch.
constexpr int CLASSES = 200;

// The real tree needs all three conditions: the variable set, its value exactly "1", and an
// effective user of root. The answer is worked out anew on each call, for the tree and again for
// the label.
bool realTree() {
    const char* v = std::getenv("QV_BENCH_REAL_CGROUP");
    return v != nullptr && std::strcmp(v, "1") == 0 && geteuid() == 0;
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Zeroes the whole structure first, so a field no caller sets reaches the library as zero. A name
// longer than the field is cut and still terminated.
wlm_args named(const std::string& name) {
    wlm_args a;
    std::memset(&a, 0, sizeof a);
    a.versflags = WLM_VERSION;
    std::snprintf(a.wlm_class.name, sizeof a.wlm_class.name, "%s", name.c_str());
    return a;
}

// Holds the library's state for one benchmark run: the constructor starts and loads it, the
// destructor turns it off. An empty root stands for the machine's own tree.
struct Tree {
    Tree() {
        if (!realTree()) {
            char tmpl[] = "/tmp/qv-wlm-bench-XXXXXX";
            root = mkdtemp(tmpl);
            put(root + "/proc/meminfo", "MemTotal:        4194304 kB\nMemFree:         1000 kB\n");
            put(root + "/sys/devices/system/cpu/online", "0-3\n");
            put(root + "/proc/mounts",
                "proc /proc proc rw 0 0\n"
                "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,relatime,cpu,cpuacct 0 0\n"
                "cgroup /sys/fs/cgroup/memory cgroup rw,relatime,memory 0 0\n");
            // These directories must match the mount points in the text above. The comma belongs
            // to one directory name, "cpu,cpuacct". All of it has to exist before the root is
            // switched and the library initialized.
            for (const char* d : {"cpu,cpuacct", "memory"}) fs::create_directories(root + "/sys/fs/cgroup/" + d);
            SysRoot::set(root.c_str());
        }
        wlm_reset();
        ok = wlm_initialize(WLM_VERSION) == WLM_OK;
        wlm_args load = named("/");
        ok = ok && wlm_load(&load) == WLM_OK;
    }
    ~Tree() {
        // The library is switched off and reset while the fixture still exists; only then is the
        // root put back and the directory deleted.
        int off = WLM_VERSION | WLM_OFF;
        wlm_set(&off);
        wlm_reset();
        // Keeps remove_all away from the real tree, for which root was never filled in.
        if (!root.empty()) {
            SysRoot::set(nullptr);
            fs::remove_all(root);
        }
    }
    std::string root;
    bool ok = false;
};

// The round is part of the name, so round 3, index 7 gives "QUARV/bench3.7". deleteClasses must
// build the same names to find what was made here.
void makeClasses(benchmark::State& state, int round) {
    for (int i = 0; i < CLASSES; ++i) {
        wlm_args a = named("QUARV/bench" + std::to_string(round) + "." + std::to_string(i));
        wlm_init_class_definition(&a);
        // Set after the call that initializes the definition, so that call cannot overwrite it.
        a.wlm_class.res[0].shares = 10;
        // SkipWithError marks the run as failed but does not leave this loop; the remaining
        // classes are still tried.
        if (wlm_create_class(&a) != WLM_OK) state.SkipWithError("a class could not be made");
    }
}

void deleteClasses(benchmark::State& state, int round) {
    for (int i = 0; i < CLASSES; ++i) {
        wlm_args a = named("QUARV/bench" + std::to_string(round) + "." + std::to_string(i));
        if (wlm_delete_class(&a) != WLM_OK) state.SkipWithError("a class could not be deleted");
    }
}

// Arg 0 times the creation of the 200 classes, arg 1 their deletion.
void BM_Classes(benchmark::State& state) {
    // Built before the timed loop, so setting up the tree is not measured.
    Tree t;
    if (!t.ok) {
        state.SkipWithError("no control groups to make classes in");
        return;
    }
    const bool deleting = state.range(0) == 1;
    int round = 0;
    for (auto _ : state) {
        ++round;
        if (deleting) {
            // Each round makes and deletes its classes whichever half is timed, so the number
            // existing does not grow with the iterations.
            state.PauseTiming();
            makeClasses(state, round);
            state.ResumeTiming();
            deleteClasses(state, round);
        } else {
            makeClasses(state, round);
            state.PauseTiming();
            deleteClasses(state, round);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * CLASSES);
    state.SetLabel(std::string(deleting ? "delete, " : "create, ") +
                   (realTree() ? "real control groups" : "fixture tree"));
}
BENCHMARK(BM_Classes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
