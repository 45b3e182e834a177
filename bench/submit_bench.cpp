// Job submission as a user sees it: the submit program (qvsubmit, one process
// per submitter) against Quarv_schedd over TCP on loopback, with the central
// manager stand-in beside it, on 127.0.0.97. QV_SUBMIT_BENCH_JOBS one-step
// jobs (default 1,000) go in with one submitter and with eight; every job is
// on disk before its answer. The figure is jobs per second from the first
// submitter's start to the last one's end. The last benchmark is the latency
// of a query of all jobs over 10,000 spooled jobs, against the test schedd
// over a Unix socket.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEnv.h"
#include "bench/BenchHosts.h"
#include "bench/ClusterSecretMain.h"
#include "fwork/StreamSecurity.h"
#include "schedd/QueryInboundTransaction.h"
#include "security/ClusterSecret.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {
// Every name this process looks up comes from its own hosts file.
BenchHosts hosts;
}  // namespace

namespace {

// One qvsubmit process submitting `jobs` jobs; its output goes to `out`.
pid_t startSubmitter(const E2eCluster& cluster, int jobs, const std::string& out) {
    std::vector<std::string> words{QV_SUBMIT_PROGRAM, "-p", std::to_string(cluster.scheddPort()), "-h",
                                   cluster.address(), "-n", std::to_string(jobs)};
    std::vector<std::string> env{"QV_HOSTS_FILE=" + cluster.root() + "/etc/hosts",
                                 "QV_CLUSTER_SECRET_FILE=" + cluster.secretFile(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) dup2(fd, 1);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Jobs the output reports as acknowledged twice.
int acceptedIn(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.size() > 8 && line.compare(line.size() - 8, 8, "acks 1 1") == 0) ++n;
    return n;
}

void BM_SubmitTcp(benchmark::State& state) {
    const int submitters = static_cast<int>(state.range(0));
    const int jobs = envCount("QV_SUBMIT_BENCH_JOBS", 1000);
    int total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A port chosen free may be taken by another program before the
        // daemon binds it: a new cluster picks new ones.
        std::unique_ptr<E2eCluster> made;
        std::string why;
        for (int attempt = 0; attempt < 5 && !made; ++attempt) {
            made = std::make_unique<E2eCluster>(97, E2eCluster::Programs{QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, "", "", "", {}, {}, {}});
            made->config_extra = "SCHEDD_DEBUG = 0x1\n";
            if (!made->startNegotiator() || !made->startSchedd()) {
                why = made->why();
                made.reset();
            }
        }
        if (!made) {
            state.SkipWithError(("the daemons did not start: " + why).c_str());
            break;
        }
        E2eCluster& cluster = *made;
        std::vector<pid_t> pids;
        std::vector<std::string> outs;
        state.ResumeTiming();
        for (int c = 0; c < submitters; ++c) {
            outs.push_back(cluster.root() + "/log/submit" + std::to_string(c) + ".out");
            pids.push_back(startSubmitter(cluster, jobs / submitters + (c < jobs % submitters ? 1 : 0), outs.back()));
        }
        for (pid_t p : pids) waitpid(p, nullptr, 0);
        state.PauseTiming();
        int accepted = 0;
        for (const std::string& o : outs) accepted += acceptedIn(o);
        total += accepted;
        if (accepted != jobs) {
            cluster.keep();
            state.SkipWithError(("only " + std::to_string(accepted) + " jobs accepted; see " + cluster.root()).c_str());
        }
        cluster.stopAll();
        state.ResumeTiming();
    }
    state.counters["jobs/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubmitTcp)
    ->ArgName("submitters")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

struct Daemon {
    std::string dir;
    pid_t pid = -1;
    Daemon() {
        const char* base = std::getenv("QV_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/submit-bench-XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        dir = mkdtemp(t.data());
        mkdir((dir + "/spool").c_str(), 0755);
        pid = fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
            execl(QV_SUBMIT_DAEMON, QV_SUBMIT_DAEMON, "-d", (dir + "/spool").c_str(), "-u", sock().c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && access(sock().c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Daemon() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string sock() const { return dir + "/schedd"; }
};

void submitAll(const std::string& sock, int jobs, int clients, std::atomic<int>& accepted) {
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c)
        ts.emplace_back([&, c] {
            SubmitClient cl = SubmitClient::unixPath(sock);
            SubmitSpec spec;
            for (int i = c; i < jobs; i += clients)
                if (cl.submit(spec).accepted()) ++accepted;
        });
    for (auto& t : ts) t.join();
}

void BM_QueryAll(benchmark::State& state) {
    Daemon d;
    std::atomic<int> accepted{0};
    submitAll(d.sock(), static_cast<int>(state.range(0)), 8, accepted);
    SubmitClient cl = SubmitClient::unixPath(d.sock());
    for (auto _ : state) {
        auto got = cl.query(QueryInboundTransaction::QUERY_ALL);
        if (!got || static_cast<int>(got->size()) != accepted.load()) state.SkipWithError("short answer");
    }
}
BENCHMARK(BM_QueryAll)->Arg(10000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The daemons and this process share a cluster secret: the submitters speak
// as the node's programs do, and queries go sealed.
int main(int argc, char** argv) {
    char tmpl[] = "/tmp/submit-bench-secret-XXXXXX";
    return qvbench::runWithClusterSecret(argc, argv, tmpl);
}
