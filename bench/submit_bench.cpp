// Job submission through the submit stand-in against the test schedd on a
// spool in a temporary directory (QV_BENCH_DIR, else /tmp): 2,000 one-step
// jobs with one and with eight clients, each durably spooled before its
// acknowledgement, and the latency of a query of all jobs over 10,000
// spooled jobs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchHosts.h"
#include "fwork/StreamSecurity.h"
#include "schedd/QueryInboundTransaction.h"
#include "security/ClusterSecret.h"
#include "standins/submit/SubmitClient.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {
// Every name this process looks up comes from its own hosts file.
BenchHosts hosts;
}  // namespace

namespace {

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
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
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

void BM_Submit(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int jobs = 2000;
    int total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Daemon d;
        std::atomic<int> accepted{0};
        state.ResumeTiming();
        submitAll(d.sock(), jobs, clients, accepted);
        state.PauseTiming();
        total += accepted.load();
        if (accepted.load() != jobs) state.SkipWithError("a job was not accepted");
        state.ResumeTiming();
    }
    state.counters["jobs/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Submit)->ArgName("clients")->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    // The daemon and this process share a cluster secret: queries go sealed.
    char dir[] = "/tmp/submit-bench-secret-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string secret = std::string(dir) + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    unlink(secret.c_str());
    rmdir(dir);
    return 0;
}
