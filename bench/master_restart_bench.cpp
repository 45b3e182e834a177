// The master's restart of a killed daemon: from the SIGKILL of the child to
// the replacement's first journal line (the fake daemon in the schedd's
// slot, RESTARTS_PER_HOUR 120, the restart timer woken between rounds),
// beside the same fork, exec and first line done by the benchmark itself.
// Counters: the median and the 95th percentile in microseconds.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "security/ClusterSecret.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"

namespace {

using Clock = std::chrono::steady_clock;

// A private directory for one benchmark run. The secret's path goes into the environment because
// the daemons inherit it through fork and exec.
struct Dir {
    std::string path;
    Dir() {
        char tmpl[] = "/tmp/qv-master-bench-XXXXXX";
        path = mkdtemp(tmpl);
        ClusterSecret::create((path + "/secret").c_str());
        setenv("QV_CLUSTER_SECRET_FILE", (path + "/secret").c_str(), 1);
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Waits (inotify) until the journal has grown past size.
void waitGrown(int in, const std::string& journal, uintmax_t size) {
    std::error_code ec;
    char buf[4096];
    // On an error file_size returns the largest uintmax_t, which would pass for growth, so the
    // test on ec keeps the loop waiting.
    while (std::filesystem::file_size(journal, ec) <= size || ec) {
        pollfd p{in, POLLIN, 0};
        // The 50 ms limit has the size checked again even if no event arrives.
        poll(&p, 1, 50);
        // Empties the queue, or the next poll would return at once on old events. The descriptor
        // must be non-blocking for this loop to end.
        while (read(in, buf, sizeof buf) > 0) {
        }
    }
}

// A file that can't be read counts as empty, so its first byte is growth.
uintmax_t sizeOf(const std::string& f) {
    std::error_code ec;
    auto s = std::filesystem::file_size(f, ec);
    return ec ? 0 : s;
}

// Sorts the caller's samples in place. With 100 of them the median is us[50] and the 95th
// percentile us[95].
void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

void BM_MasterRestart(benchmark::State& state) {
    // Declared before the master, so the directory is removed after the master is destroyed.
    Dir d;
    const std::string journal = d.path + "/Quarv_schedd.journal";
    if (ProcessQueuedInterrupt::process_manager == nullptr) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    Master m(1);
    m.startupDone();
    m.RestartsPerHour = 120;
    DaemonProcess* rec = DaemonProcess::allocateDaemonProcess(Master::SCHEDD);
    rec->get_ref("bench");
    rec->_executable = QV_FAKEDAEMON;
    rec->_comm_directory = d.path.c_str();
    rec->_coredumpdir = "";
    // The 100 rounds each cost one restart, which stays below this limit; more iterations need a
    // higher one.
    rec->_restarts_per_hour = 120;
    // inotify_add_watch needs an existing file, so the journal is created empty first.
    std::ofstream(journal).flush();
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(in, journal.c_str(), IN_MODIFY);
    {
        std::unique_lock<std::shared_mutex> g(m.daemon_list_lock);
        m.daemon_processes[Master::SCHEDD] = rec;
        rec->startDaemonThread();
    }
    // The first child must be up before the rounds start, since each round kills a running one.
    waitGrown(in, journal, 0);
    std::vector<double> us;
    for (auto _ : state) {
        // Read before the wakeup: a count taken after it could already include the action, and the
        // loop would wait for another. Waiting here also keeps the timer's work out of the
        // measured time.
        const int before = m.theRestartTimer.actions();
        m.theRestartTimer.wakeup();
        while (m.theRestartTimer.actions() == before) usleep(100);
        // Taken before the kill, so that the replacement's first line can't be part of the
        // starting size.
        const uintmax_t size = sizeOf(journal);
        const pid_t child = rec->pid();
        const auto t0 = Clock::now();
        kill(child, SIGKILL);
        waitGrown(in, journal, size);
        const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        us.push_back(t);
        state.SetIterationTime(t / 1e6);
    }
    // The pid is saved before the shutdown, then probed with signal 0 until the process is gone
    // and reaped, so it no longer writes when the directory is removed.
    const pid_t last = rec->pid();
    m.terminateDaemons();
    while (kill(last, 0) == 0) usleep(1000);
    close(in);
    report(state, us);
}

void BM_ForkExecFirstLine(benchmark::State& state) {
    Dir d;
    const std::string journal = d.path + "/Quarv_schedd.journal";
    std::ofstream(journal).flush();
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(in, journal.c_str(), IN_MODIFY);
    std::vector<double> us;
    const std::string comm = d.path;
    for (auto _ : state) {
        const uintmax_t size = sizeOf(journal);
        const auto t0 = Clock::now();
        pid_t p = fork();
        if (p == 0) {
            // The signal mask survives fork and exec, so it is cleared to keep the daemon from
            // starting with signals blocked.
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            execl(QV_FAKEDAEMON, "Quarv_schedd", "-f", "-c", comm.c_str(), static_cast<char*>(nullptr));
            // Unlike exit, this skips the atexit handlers and stdio buffers copied from the
            // benchmark.
            _exit(127);
        }
        waitGrown(in, journal, size);
        const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        us.push_back(t);
        state.SetIterationTime(t / 1e6);
        // The clean-up comes after the time is taken. Reaping the child ensures that it is gone
        // before the next round reads the journal's size.
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    close(in);
    report(state, us);
}

}  // namespace

// Manual time counts just the spans passed to SetIterationTime, in seconds, and leaves out the
// waits between rounds.
BENCHMARK(BM_MasterRestart)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForkExecFirstLine)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
