// The configurator program's refresh at scale (10,000 machines in 100
// machine groups, 50 classes, 1,000 users, 10 regions): a first refresh from
// the files with the segment's size, an unchanged rerun (the up-to-date
// check alone), the files loaded into SQLite and PostgreSQL by qvrconfig -i,
// a first refresh from each database, and qvrconfig -d of one keyword on 100
// hosts. Run as root: the process moves into an IPC namespace of its own
// first, since a refresh removes the other segments it finds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchHosts.h"
#include "bench/ConfigFiles.h"
#include "bench/DurablePg.h"
#include "config/QvConfig.h"
#include "config/tests/ShmSandbox.h"
#include "testing/TestDataSource.h"

extern char** environ;

namespace {

ConfigFiles& files() {
    static ConfigFiles f;
    return f;
}

// A program run to its end with extra environment, its output in the
// files' directory: its exit status (128 + signal, -1 when it could not run).
int run(const std::vector<std::string>& words, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> w(words);
    std::vector<char*> argv, envp;
    for (std::string& s : w) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string out = files().root + "/run.out";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (fd >= 0) close(fd);
    if (pid < 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string lastOutput() {
    std::ifstream in(files().root + "/run.out");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every generation's segment of a master file removed (a first refresh
// follows); the size of the one there was.
size_t removeSegments(const std::string& master) {
    size_t bytes = 0;
    for (int n = 0; n <= QvConfig::MaxShmGeneration; ++n) {
        const int key = QvConfig::generateShmKey(n, master.c_str());
        const int id = shmget(key, 0, 0);
        struct shmid_ds ds {};
        if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) bytes = ds.shm_segsz;
        shmtest::removeKey(key);
    }
    return bytes;
}

int refresh(const std::string& master, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env{"QV_MASTER_CFG=" + master};
    env.insert(env.end(), extra.begin(), extra.end());
    return run({QV_CONFIGURATOR}, env);
}

bool failed(benchmark::State& state, int rc, const char* what) {
    if (rc == 0) return false;
    std::string why = what;
    why += " ended with ";
    why += std::to_string(rc);
    why += ": ";
    why += lastOutput();
    state.SkipWithError(why.c_str());
    return true;
}

// Repeated first refreshes of master: the segment removed outside the timing.
void firstRefreshes(benchmark::State& state, const std::string& master, const std::vector<std::string>& extra) {
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        removeSegments(master);
        state.ResumeTiming();
        if (failed(state, refresh(master, extra), "Quarv_configurator")) return;
        state.PauseTiming();
        bytes = removeSegments(master);
        state.ResumeTiming();
    }
    state.counters["segment_bytes"] = static_cast<double>(bytes);
}

void BM_FirstRefreshFromFiles(benchmark::State& state) { firstRefreshes(state, files().master_file, {}); }
BENCHMARK(BM_FirstRefreshFromFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UnchangedRerun(benchmark::State& state) {
    const std::string& master = files().master_file;
    removeSegments(master);
    if (failed(state, refresh(master), "the first refresh")) return;
    for (auto _ : state) {
        if (failed(state, refresh(master), "Quarv_configurator")) return;
        state.PauseTiming();
        const bool current = lastOutput().find("is current.\n") != std::string::npos;
        state.ResumeTiming();
        if (!current) {
            state.SkipWithError(("the rerun wrote the segment: " + lastOutput()).c_str());
            return;
        }
    }
    removeSegments(master);
}
BENCHMARK(BM_UnchangedRerun)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// A database of the kind: its location file and a master file of its own
// (qvrconfig -i adds its QuarvDB line). false with the reason.
struct Database {
    std::string master, cfgloc;
    std::vector<std::string> env() const { return {"QV_MASTER_CFG=" + master, "QV_CFGLOC=" + cfgloc}; }
};

bool database(benchmark::State& state, bool postgres, Database& db) {
    const std::string tag = postgres ? "pg" : "sqlite";
    db.master = files().root + "/Quarv." + tag + ".cfg";
    db.cfgloc = files().root + "/cfgloc." + tag;
    std::string loc;
    if (postgres) {
        PgTestServer& pg = durableServer();
        if (!pg.running()) {
            state.SkipWithError(pg.why().c_str());
            return false;
        }
        loc = "dsn = " + pg.connectionString() + "\nuser = " + pg.user() + "\npassword = " + pg.password() + "\n";
    } else {
        static const TestDataSource file = TestDataSource::sqlite();
        if (!file.ok()) {
            state.SkipWithError(file.why.c_str());
            return false;
        }
        loc = "dsn = " + file.dsn + "\n";
    }
    std::ofstream(db.cfgloc, std::ios::trunc) << loc;
    chmod(db.cfgloc.c_str(), 0600);
    std::ofstream(db.master, std::ios::trunc) << "QuarvUserid = root\n";
    return true;
}

// qvrconfig -i of the files; -N leaves the node's segment alone.
int load(const Database& db) { return run({QV_QVRCONFIG, "-i", "-q", "-N", "-f", files().config_file}, db.env()); }

void BM_QvrconfigInit(benchmark::State& state) {
    Database db;
    if (!database(state, state.range(0) != 0, db)) return;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(db.master, std::ios::trunc) << "QuarvUserid = root\n";
        state.ResumeTiming();
        if (failed(state, load(db), "qvrconfig -i")) return;
    }
}
BENCHMARK(BM_QvrconfigInit)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FirstRefreshFromDatabase(benchmark::State& state) {
    Database db;
    if (!database(state, state.range(0) != 0, db) || failed(state, load(db), "qvrconfig -i")) return;
    firstRefreshes(state, db.master, {"QV_CFGLOC=" + db.cfgloc});
}
BENCHMARK(BM_FirstRefreshFromDatabase)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// qvrconfig -d of one keyword on 100 of the machines, the program's whole run.
void BM_QvrconfigDisplayOnHundredHosts(benchmark::State& state) {
    Database db;
    if (!database(state, state.range(0) != 0, db) || failed(state, load(db), "qvrconfig -i")) return;
    std::vector<std::string> words{QV_QVRCONFIG, "-h"};
    for (int i = 0; i < 100; ++i) words.push_back("bnode" + std::to_string(i * 97));
    words.insert(words.end(), {"-d", "super_node"});
    for (auto _ : state) {
        if (failed(state, run(words, db.env()), "qvrconfig -d")) return;
        state.PauseTiming();
        const bool shown = lastOutput().find("bnode9603") != std::string::npos;
        state.ResumeTiming();
        if (!shown) {
            state.SkipWithError(("the last host is not shown: " + lastOutput().substr(0, 400)).c_str());
            return;
        }
    }
}
BENCHMARK(BM_QvrconfigDisplayOnHundredHosts)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0 || unshare(CLONE_NEWIPC) != 0) {
        std::fprintf(stderr, "config_refresh_bench runs as root, in an IPC namespace of its own\n");
        return 1;
    }
    BenchHosts hosts;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    durableServer().stop();
    return 0;
}
