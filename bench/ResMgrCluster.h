#pragma once
// The resource manager benchmarks' cluster: the real Quarv_resource_mgr with
// N machines in G groups under a temporary root, peers playing the central
// manager and 10 schedds, the startd swarm, and what /proc says of the
// daemon. The programs are started without a shell; only their own pids are
// signalled. The environment of a run: QV_REPORT_BENCH_DEBUG the daemon's
// debug flags, QV_REPORT_BENCH_CONFIG further settings ("KEY = value" lines
// separated by ';'), QV_REPORT_BENCH_KEEP keeps the files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ClusterSecretMain.h"
#include "config/QvMachineGroup.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/testing/TestPort.h"

extern char** environ;

namespace rmbench {
using Clock = std::chrono::steady_clock;

inline constexpr int kSchedds = 10;
inline constexpr const char* kResmgrAddress = "127.0.0.94";
inline constexpr const char* kCmAddress = "127.0.0.95";

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Swarm node i's address: 127.(20 + i / 62500).(i / 250 % 250).(1 + i % 250).
inline std::string swarmAddress(int i) {
    return "127." + std::to_string(20 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(1 + i % 250);
}
inline std::string scheddAddress(int i) { return "127.0.95." + std::to_string(10 + i); }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The key=value lines of a program's output (the swarm's figures).
inline std::map<std::string, double> keyValues(const std::string& text) {
    std::map<std::string, double> kv;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
    }
    return kv;
}

// A program started without a shell, its output in a file; only its own pid
// is signalled.
inline pid_t spawnProgram(const std::vector<std::string>& words, const std::vector<std::string>& extra_env,
                   const std::string& out) {
    std::vector<std::string> w(words), env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (std::string& s : w) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The daemon runs as the master starts it: no signal blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

inline int waitProgram(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// What /proc says of a process: CPU seconds, threads, resident bytes.
struct ProcSample {
    Clock::time_point at;
    double cpu = 0;
    int threads = 0;
    long long rss = 0;
};

inline ProcSample sampleOf(pid_t pid) {
    ProcSample s;
    s.at = Clock::now();
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream w(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; w >> x;) f.push_back(x);
    // Fields from the state (3) on: utime 14, stime 15, threads 20, rss 24.
    if (f.size() < 22) return s;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
    s.threads = std::stoi(f[17]);
    s.rss = std::stoll(f[21]) * sysconf(_SC_PAGESIZE);
    return s;
}

// A file as a cluster's files are: older than the second in which a
// modification cannot be told from the last reading.
inline void settle(const std::string& path) {
    std::error_code ec;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1), ec);
}

// Samples a process every 50 ms until stopped.
class ProcMonitor {
public:
    explicit ProcMonitor(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~ProcMonitor() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    std::vector<ProcSample> samples() {
        std::lock_guard<std::mutex> g(lock_);
        return samples_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(lock_);
        while (!stopping_) {
            g.unlock();
            ProcSample s = sampleOf(pid_);
            g.lock();
            samples_.push_back(s);
            cv_.wait_for(g, std::chrono::milliseconds(50), [this] { return stopping_; });
        }
    }
    pid_t pid_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<ProcSample> samples_;
    std::thread thread_;
};

// The machines a 228 names available, by the stand-in's reading: group name
// and group pairs closed by "END".
inline std::vector<std::string> availableIn(const Received& r) {
    std::vector<std::string> out;
    datum d;
    BodyReader body = r.reader();
    if (!body.read([&](QvStream& s) { return s.route(&d) != 0; })) return out;
    {
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(r.route);
        for (;;) {
            std::string name;
            if (!in.route(name) || name == "END") break;
            Element* e = nullptr;
            if (!Element::route_decode(in, e)) break;
            auto* g = dynamic_cast<QvMachineGroup*>(e);
            if (g == nullptr) {
                Element::discard(e);
                break;
            }
            g->get_ref("bench");
            auto take = [&](QvMachine* m) {
                const std::string state = m->startd_state().data();
                if (state == "Idle" || state == "Running") out.push_back(m->name().data());
            };
            g->traverseMemberMachines(take, NONE);
            g->rel_ref("bench");
        }
    }
    std::free(d.dptr);
    return out;
}

// Watches the central manager's 228s: when did they name every machine
// available, and how many machines did the largest carry.
class CmWatch {
public:
    explicit CmWatch(size_t nodes) : nodes_(nodes) {}
    void take(const Received& r) {
        const std::vector<std::string> names = availableIn(r);
        std::lock_guard<std::mutex> g(lock_);
        ++count_;
        biggest_ = std::max(biggest_, names.size());
        seen_.insert(names.begin(), names.end());
        if (seen_.size() >= nodes_ && all_at_ == Clock::time_point()) all_at_ = Clock::now();
        cv_.notify_all();
    }
    // Waits until all were named or the bound passed; when, or none.
    std::optional<Clock::time_point> waitAll(int bound_s) {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait_for(g, std::chrono::seconds(bound_s), [this] { return all_at_ != Clock::time_point(); });
        if (all_at_ == Clock::time_point()) return std::nullopt;
        return all_at_;
    }
    int count() {
        std::lock_guard<std::mutex> g(lock_);
        return count_;
    }
    size_t biggest() {
        std::lock_guard<std::mutex> g(lock_);
        return biggest_;
    }

private:
    size_t nodes_;
    std::mutex lock_;
    std::condition_variable cv_;
    int count_ = 0;
    size_t biggest_ = 0;
    std::set<std::string> seen_;
    Clock::time_point all_at_;
};

// The cluster: files under a temporary root, the peers, the daemon.
class Cluster {
public:
    Cluster(int nodes, int groups, bool simulator) : nodes_(nodes), groups_(groups), watch_(nodes) {
        char tmpl[] = "/tmp/rmreport-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root_ = d ? d : "";
        for (const char* sub : {"etc", "log", "spool", "comm"}) std::filesystem::create_directories(root_ + "/" + sub);
        port_ = qvtest::freePortBelowEphemeral(kResmgrAddress);
        cm_port_ = qvtest::freePortBelowEphemeral(kCmAddress);
        schedd_port_ = qvtest::freePortBelowEphemeral(scheddAddress(0).c_str());
        write(simulator);
        cm_.on(ForwardStartdInfoTransaction, [this](Exchange& x) { watch_.take(x.request()); });
        cm_.listenTcp(kCmAddress, cm_port_);
        for (int i = 0; i < kSchedds; ++i) schedds_[i].listenTcp(scheddAddress(i).c_str(), schedd_port_);
    }
    ~Cluster() {
        stop();
        cm_.stop();
        for (Peer& p : schedds_) p.stop();
        if (std::getenv("QV_REPORT_BENCH_KEEP") != nullptr) {
            std::fprintf(stderr, "kept %s\n", root_.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string log() const { return root_ + "/log/ResourceMgrLog"; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    CmWatch& watch() { return watch_; }
    std::string root() const { return root_; }

    // The daemon, until it listens; false when it did not.
    bool start(bool simulator) {
        std::vector<std::string> env{"QV_MASTER_CFG=" + root_ + "/etc/Quarv.cfg", "QV_NODE_NAME=rmreport"};
        if (simulator) env.push_back("QV_SIMULATOR=1");
        pid_ = spawnProgram({QV_RESMGR_BIN, "-f", "-c", root_ + "/comm", "-C", root_ + "/log"}, env,
                            root_ + "/log/resd.err");
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < end) {
            if (auto c = PeerConnection::tcp(kResmgrAddress, port_, nullptr, 5, 200)) return true;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Each schedd announces itself (22) and takes its job key range.
    int announceSchedds() {
        int answered = 0;
        for (int i = 0; i < kSchedds; ++i) {
            auto c = PeerConnection::tcp(kResmgrAddress, port_, scheddAddress(i).c_str(), 30);
            if (c && c->send(Outgoing(ScheddResetCmd).from(QV_XactSchedd).to(QV_XactResd)) && c->readAck()) ++answered;
            if (c) c->endOfTransmission();
        }
        return answered;
    }
    // The daemon learns the central manager's protocol version from the
    // central manager's own transactions, and forwards nothing to it before:
    // the peer asks for the active schedds (14) once.
    bool announceCentralManager() {
        auto c = PeerConnection::tcp(kResmgrAddress, port_, kCmAddress, 30);
        const bool ok = c && c->send(Outgoing(GetActiveScheddsCmd).from(QV_XactCM).to(QV_XactResd)) && c->readRecord();
        if (c) c->endOfTransmission();
        return ok;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitProgram(pid_);
        pid_ = -1;
    }

    // The swarm with these extra words; its key=value lines.
    std::map<std::string, double> swarm(const std::vector<std::string>& extra, int& rc) {
        std::vector<std::string> words{QV_SWARM_PROGRAM, "-h", "rmreport", "-p", std::to_string(port_), "-n",
                                       std::to_string(nodes_), "-g", std::to_string(groups_)};
        words.insert(words.end(), extra.begin(), extra.end());
        const std::string out = root_ + "/log/swarm.out";
        const pid_t p = spawnProgram(words, {}, out);
        rc = p > 0 ? waitProgram(p) : -1;
        return keyValues(readFile(out));
    }

    // Log lines holding text so far.
    size_t logLines(const std::string& text) const {
        std::ifstream in(log());
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    // The microseconds that follow text on each log line holding it.
    std::vector<double> logFigures(const std::string& text) const {
        std::ifstream in(log());
        std::vector<double> out;
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(text);
            if (at != std::string::npos) out.push_back(std::atof(line.c_str() + at + text.size()));
        }
        return out;
    }

private:
    void write(bool simulator) {
        const std::string etc = root_ + "/etc";
        std::ostringstream hosts, admin;
        hosts << "127.0.0.1 localhost\n" << kResmgrAddress << " rmreport\n" << kCmAddress << " rmcm\n";
        admin << "services: type = machine_group\n"
              << "rmreport: type = machine\n  machine_group = services\n"
              << "rmcm: type = machine\n  machine_group = services\n";
        for (int i = 0; i < kSchedds; ++i) {
            hosts << scheddAddress(i) << " rmschedd" << i << "\n";
            admin << "rmschedd" << i << ": type = machine\n  machine_group = services\n  schedd_runs_here = true\n";
        }
        const int groups = simulator ? 1 : groups_;
        for (int g = 0; g < groups; ++g) admin << "frame" << g << ": type = machine_group\n";
        for (int i = 0; i < nodes_; ++i) {
            hosts << swarmAddress(i) << " swarm" << i << "\n";
            admin << "swarm" << i << ": type = machine\n  machine_group = frame"
                  << (static_cast<long long>(i) * groups) / nodes_ << "\n  startd_runs_here = true\n";
        }
        std::ofstream(etc + "/hosts") << hosts.str();
        settle(etc + "/hosts");
        std::ofstream(etc + "/Quarv_admin") << admin.str();
        const char* debug = std::getenv("QV_REPORT_BENCH_DEBUG");
        std::ofstream(etc + "/Quarv_config")
            << "ADMIN_FILE = " << etc << "/Quarv_admin\nSPOOL = " << root_ << "/spool\nLOG = " << root_
            << "/log\nCOMM = " << root_ << "/comm\nRESOURCE_MGR_HOST = rmreport\nRESOURCE_MGR_STREAM_PORT = " << port_
            << "\nRESOURCE_MGR_LOG = " << log() << "\nRESOURCE_MGR_DEBUG = " << (debug ? debug : "")
            << "\nCENTRAL_MANAGER_HOST = rmcm\nCENTRAL_MANAGER_STREAM_PORT = " << cm_port_
            << "\nCOLLECTOR_STREAM_PORT = " << cm_port_ << "\nSCHEDD_STREAM_PORT = " << schedd_port_ << "\n";
        // Further settings of a run, as "KEY = value" lines separated by ';'.
        if (const char* extra = std::getenv("QV_REPORT_BENCH_CONFIG")) {
            std::ofstream config(etc + "/Quarv_config", std::ios::app);
            std::string lines(extra);
            std::replace(lines.begin(), lines.end(), ';', '\n');
            config << lines << "\n";
        }
        std::ofstream(etc + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << etc << "/Quarv_config\n";
        setenv("QV_HOSTS_FILE", (etc + "/hosts").c_str(), 1);
    }

    int nodes_, groups_;
    std::string root_;
    int port_ = 0, cm_port_ = 0, schedd_port_ = 0;
    pid_t pid_ = -1;
    CmWatch watch_;
    Peer cm_;
    Peer schedds_[kSchedds];
};

using qvbench::runWithClusterSecret;

}  // namespace rmbench
