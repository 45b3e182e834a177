// qvspawn inside a running step: the three-node cluster of the real programs
// in network namespaces (root), a job of a user made for the run holding its
// slot on node2 or node3, and the user on node1 starting tasks in it through
// the step node's startd, which hands each connection to the step's starter
// (the stand-in).
//
// BM_SpawnOneLine: QV_SPAWN_BENCH_STARTS (100) starts of "echo x", 8 at once,
// each forked in node1's namespaces as the user, its output read through a
// pipe. Counters: median_ms, p95_ms, max_ms from the fork to the exit;
// base_median_ms the same for /bin/true started the same way (the start of
// a process on this machine at the moment); failed starts.
// BM_CopyOutput: one task writing 100 MB (QV_SPAWN_BENCH_MB) to its output,
// which qvspawn copies to its own (a pipe this process drains): mb copied
// and mb_per_s, fork to exit.
// The programs are started without a shell; only their own pids are signalled.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchEnv.h"
#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/testing/RunProgram.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kNode1 = 0, kNode2 = 1;

bool waitUntil(const std::function<bool()>& cond, int seconds = 120) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

std::vector<std::map<std::string, std::string>> journal(const std::string& path) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(E2eCluster::read(path));
    for (std::string line; std::getline(in, line);) {
        std::map<std::string, std::string> m;
        std::istringstream words(line);
        for (std::string w; words >> w;)
            if (auto eq = w.find('='); eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
        out.push_back(m);
    }
    return out;
}

// A user of its own for the run, removed at the end.
struct BenchUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    BenchUser() {
        name = "qvspawnb" + std::to_string(getpid());
        if (qvtest::runProgram({"useradd", "-M", "-N", "-s", "/bin/sh", name}, true) == 0)
            if (const passwd* pw = getpwnam(name.c_str())) {
                uid = pw->pw_uid;
                gid = pw->pw_gid;
            }
    }
    ~BenchUser() {
        if (uid != 0) qvtest::runProgram({"userdel", name}, true);
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The cluster with the step running, made once.
struct Running {
    // The user goes after the cluster, which ends the user's processes.
    BenchUser user;
    std::unique_ptr<E2eCluster> c;
    std::string step, host, home, why;

    bool start() {
        const E2eCluster::Programs p{QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM,
                                     QV_MAILDROP_PROGRAM,   QV_MASTER_BIN, QV_RESMGR_BIN, QV_FAKEDAEMON};
        c = std::make_unique<E2eCluster>(E2eCluster::Mode::Namespaces, E2eCluster::threeNodes(), p);
        if (!c->nodesReady()) return fail(c->why());
        c->config_extra = "POLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\n";
        setenv("QV_HOSTS_FILE", c->hostsFile().c_str(), 1);
        if (user.uid == 0) return fail("no user");
        if (!c->startMasters()) return fail(c->why());
        const bool available = waitUntil([&] {
            for (auto& m : journal(c->nodeJournal(kNode1))) {
                if (m["dir"] != "in" || m["cmd"] != "228") continue;
                std::istringstream items(m["list"]);
                for (std::string item; std::getline(items, item, ',');)
                    if (item.find(":1:") != std::string::npos &&
                        (item.rfind("node2:", 0) == 0 || item.rfind("node3:", 0) == 0))
                        return true;
            }
            return false;
        });
        if (!available) return fail("no startd available");
        home = c->root() + "/home-" + user.name;
        std::filesystem::create_directories(home);
        if (chown(home.c_str(), user.uid, user.gid) != 0) return fail("chown");
        SubmitSpec spec;
        spec.owner = user.name;
        // Holds the step until the run ends ("go") or 20 minutes pass.
        spec.executables = {"#!/bin/sh\ni=0\nwhile [ ! -e go ] && [ $i -lt 12000 ]; do sleep 0.1; i=$((i+1)); done\n"};
        spec.executable = home + "/job.sh";
        spec.initialDir = home;
        spec.output = "job.out";
        spec.error = "job.err";
        spec.notification = 4;
        spec.acctingBits = 1;
        SubmitResult r;
        if (!c->inNode(kNode2, [&] {
                r = SubmitClient::tcp(c->port("SCHEDD_STREAM_PORT"), c->nodeAddress(kNode2)).submit(spec);
            }) ||
            !r.accepted())
            return fail("the submission was refused");
        step = r.jobId + ".0";
        const bool running = waitUntil([&] {
            bool run = false;
            for (auto& m : journal(c->nodeJournal(kNode1))) {
                if (m["dir"] == "out" && m["cmd"] == "3" && m["id"] == step) host = m["machine"];
                if (m["dir"] == "in" && m["cmd"] == "9" && m["id"] == step) run = true;
            }
            return run && !host.empty();
        });
        if (!running) return fail("the step did not run");
        const bool started = waitUntil([&] {
            for (pid_t q : E2eCluster::processesOf(user.uid))
                if (E2eCluster::read("/proc/" + std::to_string(q) + "/cmdline").find("job.sh") != std::string::npos)
                    return true;
            return false;
        });
        return started || fail("the job's process did not start");
    }
    bool fail(const std::string& w) {
        why = w;
        return false;
    }
    // argv as the user in node1 (the calling thread is in node1's
    // namespaces): fork to exit, with its output (counted only, past keep
    // bytes) read through a pipe.
    struct Run {
        int code = -1;
        double ms = 0;
        std::string out;
        size_t bytes = 0;
    };
    Run runHere(const std::vector<std::string>& words, size_t keep = 4096) {
        std::vector<std::string> w(words), env{"QV_MASTER_CFG=" + c->root() + "/etc/Quarv.cfg",
                                               "QV_HOSTS_FILE=" + c->hostsFile(), "PATH=/usr/bin:/bin",
                                               "QUARV_STEP_ID=" + step};
        if (const char* cat = std::getenv("QV_CATALOG")) env.push_back(std::string("QV_CATALOG=") + cat);
        std::vector<char*> argv, envp;
        for (std::string& x : w) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (std::string& x : env) envp.push_back(x.data());
        envp.push_back(nullptr);
        Run r;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return r;
        const uid_t uid = user.uid;
        const gid_t gid = user.gid;
        const auto t0 = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return r;
        }
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = ::read(fds[0], buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            r.bytes += static_cast<size_t>(n);
            if (r.out.size() < keep) r.out.append(buf.data(), std::min(static_cast<size_t>(n), keep - r.out.size()));
        }
        ::close(fds[0]);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        r.ms = ms(Clock::now() - t0);
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }
    ~Running() {
        if (!home.empty()) std::ofstream(home + "/go");
    }
};

Running* g_run = nullptr;

Running* running(benchmark::State& state) {
    if (g_run == nullptr) {
        g_run = new Running;
        if (!g_run->start()) {
            state.SkipWithError(("the step is not running: " + g_run->why).c_str());
            return nullptr;
        }
    }
    return g_run->why.empty() ? g_run : nullptr;
}

// n starts of argv, k at once: each start's milliseconds, and the failures.
std::vector<double> starts(Running& r, const std::vector<std::string>& argv, int n, int k, int& failed,
                           const std::string& expect) {
    std::vector<double> out;
    std::mutex lock;
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k; ++t)
        threads.emplace_back([&] {
            const bool in = r.c->inNode(kNode1, [&] {
                while (next++ < n) {
                    const Running::Run x = r.runHere(argv);
                    if (x.code != 0 || x.out != expect) {
                        if (bad++ == 0) std::fprintf(stderr, "start: %d %s\n", x.code, x.out.c_str());
                    }
                    std::lock_guard<std::mutex> g(lock);
                    out.push_back(x.ms);
                }
            });
            if (!in) ++bad;
        });
    for (std::thread& t : threads) t.join();
    failed = bad;
    return out;
}

void BM_SpawnOneLine(benchmark::State& state) {
    Running* r = running(state);
    if (r == nullptr) return;
    const int n = envCount("QV_SPAWN_BENCH_STARTS", 100);
    const std::string qvspawn = QV_QVSPAWN_BIN;
    std::vector<double> took, base;
    int failed = 0, base_failed = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        took = starts(*r, {qvspawn, r->host, "echo x"}, n, 8, failed, "x\n");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    base = starts(*r, {"/bin/true"}, n, 8, base_failed, "");
    state.counters["median_ms"] = quantile(took, 0.5);
    state.counters["p95_ms"] = quantile(took, 0.95);
    state.counters["max_ms"] = quantile(took, 1.0);
    state.counters["base_median_ms"] = quantile(base, 0.5);
    state.counters["failed"] = failed;
}
BENCHMARK(BM_SpawnOneLine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CopyOutput(benchmark::State& state) {
    Running* r = running(state);
    if (r == nullptr) return;
    const long long mb = envCount("QV_SPAWN_BENCH_MB", 100);
    const std::string command = "head -c " + std::to_string(mb * 1000000) + " /dev/zero";
    double secs = 0;
    size_t got = 0;
    int code = -1;
    for (auto _ : state) {
        Running::Run x;
        r->c->inNode(kNode1, [&] { x = r->runHere({QV_QVSPAWN_BIN, r->host, command}, 0); });
        secs = x.ms / 1000.0;
        got = x.bytes;
        code = x.code;
        state.SetIterationTime(secs);
    }
    if (got != static_cast<size_t>(mb * 1000000))
        std::fprintf(stderr, "copied %zu bytes of %lld\n", got, mb * 1000000);
    state.counters["mb"] = static_cast<double>(got) / 1e6;
    state.counters["rc"] = code;
    state.counters["mb_per_s"] = secs > 0 ? static_cast<double>(got) / 1e6 / secs : 0;
}
BENCHMARK(BM_CopyOutput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The process speaks to the daemons with their secret, as the tests' does.
int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    char dir[] = "/tmp/qvspawn-bench-secret-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string secret = std::string(dir) + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) return 1;
    if (geteuid() != 0) {
        std::fprintf(stderr, "runs masters in network namespaces: needs root\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_run;
    StreamSecurity::reset();
    unlink(secret.c_str());
    rmdir(dir);
    return 0;
}
