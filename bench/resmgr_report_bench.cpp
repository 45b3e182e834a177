// The resource manager under the startd reports of a whole cluster: the real
// Quarv_resource_mgr with N machines (QV_REPORT_BENCH_NODES, 10,000) in 100
// groups, peers playing the central manager and 10 schedds (each announces
// itself with a 22), and the startd swarm playing the N startds.
//
// BM_BurstThenSteady: every startd's first report with 64 connections in
// flight (the burst), then QV_REPORT_BENCH_ROUNDS (3) rounds of incremental
// reports, each startd every 10 s. Counters:
//   burst_rate, burst_s           reports per second, first send to last receipt
//   handshake_share, connect_ms, handshake_ms, send_ms, close_ms
//                                 the client's view of one report's connection
//   applied_s                     first send until the central manager's 228s
//                                 named all N machines available (-1: never,
//                                 within QV_REPORT_BENCH_WAIT seconds, 60)
//   applied_log_s                 the same by a log line count, when
//                                 QV_REPORT_BENCH_APPLIED_LINE names a text the
//                                 daemon logs once per applied report (under
//                                 QV_REPORT_BENCH_DEBUG, its RESOURCE_MGR_DEBUG)
//   cm_228s, cm_machines_max      the 228s the central manager got, and the
//                                 most machines one of them carried
//   steady_rate, steady_p99_ms    reports per second in the rounds, and the
//                                 client's 99th percentile (send to receipt)
//   apply_p99_ms, apply_burst_p99_ms
//                                 when QV_REPORT_BENCH_LATENCY_LINE names a
//                                 text followed by microseconds (receipt to
//                                 the end of the apply) in the daemon's log
//                                 ("applied " with QV_REPORT_BENCH_DEBUG
//                                 0x80000): the rounds', and the burst's
//   steady_cpu                    the daemon's CPU seconds per second in the rounds
//   burst_cpu_us_per_report, steady_cpu_us_per_report
//                                 the daemon's CPU per report; beside a run
//                                 whose daemon discards its 20s, the
//                                 difference is the decode and the apply
//   rss_mb_config, rss_mb, bytes_per_machine
//                                 resident memory after start-up and after the
//                                 burst, and the latter per machine
//   threads_idle, threads_peak    the daemon's threads before and during the run
// BM_Simulator: with QV_SIMULATOR=1 and all N machines in one group, one
// report fills the group: seconds until the central manager's 228 names
// all N available (simulator_s, -1: never).
// QV_REPORT_BENCH_KEEP set keeps each cluster's files (logs, the swarm's
// times) and names them.
// BM_DecodeReport: a swarm report (full, incremental) decoded into existing
// records as the framework decodes, beside the daemon's CPU per report.
// BM_HostLookup: a peer address looked up in a hosts file of N lines; the
// file reads during the loop (hosts_file_reads, 0 when none is read).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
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

#include "bench/BenchEnv.h"
#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "standins/startdswarm/SwarmNodes.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/testing/TestPort.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const int kSchedds = 10;
const char* kResmgrAddress = "127.0.0.94";
const char* kCmAddress = "127.0.0.95";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Swarm node i's address: 127.(20 + i / 62500).(i / 250 % 250).(1 + i % 250).
std::string swarmAddress(int i) {
    return "127." + std::to_string(20 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(1 + i % 250);
}
std::string scheddAddress(int i) { return "127.0.95." + std::to_string(10 + i); }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program started without a shell, its output in a file; only its own pid
// is signalled.
pid_t spawnProgram(const std::vector<std::string>& words, const std::vector<std::string>& extra_env,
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

int waitProgram(pid_t pid) {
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

ProcSample sampleOf(pid_t pid) {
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
void settle(const std::string& path) {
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
std::vector<std::string> availableIn(const Received& r) {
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
        std::map<std::string, double> kv;
        std::istringstream in(readFile(out));
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) kv[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
        }
        return kv;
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

int nodes() { return envCount("QV_REPORT_BENCH_NODES", 10000); }
int waitBound() { return envCount("QV_REPORT_BENCH_WAIT", 60); }

void BM_BurstThenSteady(benchmark::State& state) {
    const int n = nodes();
    const int rounds = envCount("QV_REPORT_BENCH_ROUNDS", 3);
    for (auto _ : state) {
        Cluster cluster(n, 100, false);
        if (!cluster.start(false)) {
            state.SkipWithError("the resource manager did not come to listen");
            break;
        }
        const int schedds = cluster.announceSchedds();
        cluster.announceCentralManager();
        const ProcSample idle = sampleOf(cluster.pid());
        ProcMonitor monitor(cluster.pid());
        const std::string times = cluster.root() + "/log/swarm.times";
        int rc = 0;
        const Clock::time_point t0 = Clock::now();
        std::map<std::string, double> kv =
            cluster.swarm({"-k", "64", "-r", std::to_string(1 + rounds), "-i", "10", "-t", times}, rc);
        const Clock::time_point t1 = Clock::now();
        // The burst's first send, as the swarm measured it.
        const double prepare = kv["prepare_seconds"];
        const std::optional<Clock::time_point> all = cluster.watch().waitAll(1);
        monitor.stop();
        state.SetIterationTime(seconds(t1 - t0));
        if (rc != 0) state.SkipWithError("the swarm did not deliver every report");

        // The burst's window in the swarm's times (microseconds from its origin).
        long long burst_first = -1, burst_last = -1, steady_last = -1;
        {
            std::ifstream in(times);
            long long round, node, start, con, auth, sent, closed;
            while (in >> round >> node >> start >> con >> auth >> sent >> closed) {
                if (round == 0) {
                    if (burst_first < 0 || start < burst_first) burst_first = start;
                    burst_last = std::max(burst_last, closed);
                } else {
                    steady_last = std::max(steady_last, closed);
                }
            }
        }
        const std::vector<ProcSample> samples = monitor.samples();
        int peak_threads = idle.threads;
        long long rss_after_burst = idle.rss;
        for (const ProcSample& s : samples) peak_threads = std::max(peak_threads, s.threads);
        // The swarm's origin lies after its preparation; the samples are
        // placed by the wall clock from t0.
        const double origin = prepare;
        auto cpuAt = [&](double at) {
            double cpu = idle.cpu;
            for (const ProcSample& s : samples)
                if (seconds(s.at - t0) <= at) cpu = s.cpu;
            return cpu;
        };
        for (const ProcSample& s : samples)
            if (seconds(s.at - t0) <= origin + static_cast<double>(burst_last) / 1e6 + 0.5) rss_after_burst = s.rss;
        const double steady_from = origin + static_cast<double>(burst_last) / 1e6;
        const double steady_to = origin + static_cast<double>(steady_last) / 1e6;

        state.counters["nodes"] = n;
        state.counters["schedds_announced"] = schedds;
        state.counters["burst_rate"] = kv["burst_rate"];
        state.counters["burst_s"] = kv["burst_seconds"];
        state.counters["connect_ms"] = kv["burst_connect_ms"];
        state.counters["handshake_ms"] = kv["burst_handshake_ms"];
        state.counters["send_ms"] = kv["burst_send_ms"];
        state.counters["close_ms"] = kv["burst_close_ms"];
        state.counters["handshake_share"] = kv["burst_handshake_share"];
        state.counters["first_report_bytes"] = kv["first_report_bytes"];
        state.counters["applied_s"] =
            all ? seconds(*all - t0) - origin - static_cast<double>(burst_first) / 1e6 : -1.0;
        state.counters["cm_228s"] = cluster.watch().count();
        state.counters["cm_machines_max"] = static_cast<double>(cluster.watch().biggest());
        if (const char* line = std::getenv("QV_REPORT_BENCH_APPLIED_LINE"))
            state.counters["applied_log"] = static_cast<double>(cluster.logLines(line));
        state.counters["steady_rate"] = kv["steady_rate"];
        state.counters["steady_p99_ms"] = kv["steady_p99_ms"];
        state.counters["burst_p99_ms"] = kv["burst_p99_ms"];
        if (const char* line = std::getenv("QV_REPORT_BENCH_LATENCY_LINE")) {
            // In log order: the burst's n first reports, then the rounds'.
            std::vector<double> us = cluster.logFigures(line);
            auto p99 = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<size_t>(0.99 * (v.size() - 1) + 0.5))] / 1000;
            };
            const size_t burst = std::min(us.size(), static_cast<size_t>(n));
            state.counters["apply_burst_p99_ms"] = p99(std::vector<double>(us.begin(), us.begin() + static_cast<long>(burst)));
            state.counters["apply_p99_ms"] = p99(std::vector<double>(us.begin() + static_cast<long>(burst), us.end()));
        }
        const double steady_cpu =
            steady_to > steady_from ? (cpuAt(steady_to) - cpuAt(steady_from)) / (steady_to - steady_from) : 0;
        state.counters["steady_cpu"] = steady_cpu;
        state.counters["steady_cpu_us_per_report"] = kv["steady_rate"] > 0 ? 1e6 * steady_cpu / kv["steady_rate"] : 0;
        // Sampled every 50 ms: the burst's window is widened to whole samples.
        const double burst_from = origin + static_cast<double>(burst_first) / 1e6;
        state.counters["burst_cpu_us_per_report"] = 1e6 * (cpuAt(steady_from + 0.1) - cpuAt(burst_from - 0.1)) / n;
        state.counters["rss_mb_config"] = static_cast<double>(idle.rss) / 1048576.0;
        state.counters["rss_mb"] = static_cast<double>(rss_after_burst) / 1048576.0;
        state.counters["bytes_per_machine"] = static_cast<double>(rss_after_burst) / n;
        state.counters["threads_idle"] = idle.threads;
        state.counters["threads_peak"] = peak_threads;
        cluster.stop();
    }
}
BENCHMARK(BM_BurstThenSteady)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Simulator(benchmark::State& state) {
    const int n = nodes();
    for (auto _ : state) {
        Cluster cluster(n, 1, true);
        if (!cluster.start(true)) {
            state.SkipWithError("the resource manager did not come to listen");
            break;
        }
        cluster.announceCentralManager();
        int rc = 0;
        const Clock::time_point t0 = Clock::now();
        // One startd of the group reports.
        {
            std::vector<std::string> one{QV_SWARM_PROGRAM, "-h", "rmreport", "-p", std::to_string(cluster.port()),
                                         "-n", "1", "-g", "1"};
            const std::string out = cluster.root() + "/log/swarm1.out";
            const pid_t p = spawnProgram(one, {}, out);
            rc = p > 0 ? waitProgram(p) : -1;
        }
        const std::optional<Clock::time_point> all = cluster.watch().waitAll(waitBound());
        state.SetIterationTime(seconds(Clock::now() - t0));
        if (rc != 0) state.SkipWithError("the swarm did not deliver its report");
        state.counters["simulator_s"] = all ? seconds(*all - t0) : -1.0;
        state.counters["cm_228s"] = cluster.watch().count();
        state.counters["cm_machines_max"] = static_cast<double>(cluster.watch().biggest());
        cluster.stop();
    }
}
BENCHMARK(BM_Simulator)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HostLookup(benchmark::State& state) {
    const int n = nodes();
    char tmpl[] = "/tmp/rmreport-hosts-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
        state.SkipWithError("no hosts file");
        return;
    }
    close(fd);
    {
        std::ofstream out(tmpl);
        out << "127.0.0.1 localhost\n";
        for (int i = 0; i < n; ++i) out << swarmAddress(i) << " swarm" << i << "\n";
    }
    settle(tmpl);
    setenv("QV_HOSTS_FILE", tmpl, 1);
    std::vector<sockaddr_in> addrs(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        addrs[static_cast<size_t>(i)].sin_family = AF_INET;
        inet_pton(AF_INET, swarmAddress(i).c_str(), &addrs[static_cast<size_t>(i)].sin_addr);
    }
    // The first look-up reads the file.
    HostResolver::nameOf(reinterpret_cast<sockaddr*>(&addrs[0]), sizeof addrs[0]);
    const long reads = HostResolver::hostsFileReads();
    size_t k = 0;
    bool right = true;
    for (auto _ : state) {
        const size_t i = (k = (k * 7919 + 17) % addrs.size());
        string name = HostResolver::nameOf(reinterpret_cast<sockaddr*>(&addrs[i]), sizeof addrs[i]);
        right = right && name.data()[0] == 's';
        benchmark::DoNotOptimize(name);
    }
    state.counters["hosts_file_reads"] = static_cast<double>(HostResolver::hostsFileReads() - reads);
    if (!right) state.SkipWithError("a look-up gave no name from the file");
    std::remove(tmpl);
}
BENCHMARK(BM_HostLookup)->Unit(benchmark::kMicrosecond);

// One report made by the swarm (the startd's encoder) decoded as the
// framework decodes into existing records: the group instance, then the
// machine. arg 0 the first (full) report, 1 an incremental one.
void BM_DecodeReport(benchmark::State& state) {
    char tmpl[] = "/tmp/rmreport-decode-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
        state.SkipWithError("no hosts file");
        return;
    }
    close(fd);
    std::ofstream(tmpl) << "127.0.0.1 localhost\n" << swarmAddress(0) << " swarm0\n";
    settle(tmpl);
    setenv("QV_HOSTS_FILE", tmpl, 1);
    SwarmNodes nodes;
    std::string why;
    std::vector<unsigned char> report;
    if (nodes.build("swarm", 0, 1, "frame", 1, why)) {
        report = nodes.report(0);
        if (state.range(0) == 1) report = nodes.report(0);
    }
    std::remove(tmpl);
    if (report.empty()) {
        state.SkipWithError("no report");
        return;
    }
    auto* gi = new QvMachineGroupInstance;
    gi->get_ref("bench");
    auto* m = new QvMachine("swarm0-record");
    m->get_ref("bench");
    bool ok = true;
    for (auto _ : state) {
        datum d;
        d.dptr = reinterpret_cast<char*>(report.data());
        d.dsize = static_cast<int>(report.size());
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(SwarmNodes::routeWord());
        ok = ok && gi->route(in) && m->route(in);
        // The stream must not give back bytes it does not own.
        d.dptr = nullptr;
        d.dsize = 0;
    }
    if (!ok || m->startd_state().length() == 0) state.SkipWithError("the report did not decode");
    state.counters["bytes"] = static_cast<double>(report.size());
    m->rel_ref("bench");
    gi->rel_ref("bench");
}
BENCHMARK(BM_DecodeReport)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    char tmpl[] = "/tmp/rmreport-secret-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    const std::string secret = std::string(dir) + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamSecurity::reset();
    std::remove(secret.c_str());
    rmdir(dir);
    return 0;
}
