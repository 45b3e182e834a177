// The region manager under its region's startds.
//
// With the program: the real Quarv_region_mgr, manager of region "bench"
// with N startds (QV_REGMGR_BENCH_NODES, 10,000) in 100 machine groups whose
// region is "bench", peers playing its master and the resource manager, and
// the startd swarm writing its reports for a region manager (-D 2).
//
// BM_BurstThenSteady: every startd's first report with 64 connections in
//   flight (the burst), then QV_REGMGR_BENCH_ROUNDS (3) rounds of incremental
//   reports, each startd every 10 s. Counters:
//     burst_rate, burst_s, handshake_share
//                          reports per second and the client's share of the
//                          handshake in a report's connection
//     forwarded_s          first send until the resource manager's 228s named
//                          all N machines available (-1: not within
//                          QV_REGMGR_BENCH_WAIT seconds, 60)
//     rm_228s, rm_machines_max, rm_228_kb_max
//                          the 228s the resource manager got, the most
//                          machines one carried, and its size
//     steady_rate, steady_p99_ms
//                          reports per second in the rounds, and the
//                          client's 99th percentile (send to the close)
//     steady_cpu, burst_cpu_us_per_report, steady_cpu_us_per_report
//                          the daemon's CPU seconds per second in the
//                          rounds, and its CPU per report
//     rss_mb, bytes_per_machine, threads_idle, threads_peak
// BM_VerificationRequests: on the same daemon, every startd's 263 on a fresh
//   authenticated connection from its own address, 8 client threads:
//   per_second, and forwarded_s (first request until the resource
//   manager's 263s had carried all N names; the batching waits five seconds
//   by design), rm_263s.
//
// In this process (the daemon object over N configured records, no
// network; the daemon log a file with the default mask, RAS off):
// BM_MonitorPass/0: a monitor pass with every startd up and none silent;
// BM_MonitorPass/1000: one that marks 1,000 silent startds down (all of
//   them when there are fewer).
// BM_Forward228/1: the 228 of the region with every machine changed,
//   built and encoded to /dev/null; BM_Forward228/0: a quiet tick's 228.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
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
#include "bench/RegMgrInProcess.h"
#include "bench/ResMgrCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "fwork/TransAction.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "regmgr/RegistrationTransactions.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/testing/TestPort.h"

namespace {

using namespace rmbench;

constexpr int kGroups = 100;
constexpr const char* kNodeAddress = "127.0.0.96";
constexpr const char* kRmAddress = "127.0.0.97";

int nodes() { return envCount("QV_REGMGR_BENCH_NODES", 10000); }
int waitBound() { return envCount("QV_REGMGR_BENCH_WAIT", 60); }

// The names a 263 carries: an int count, then that many strings.
size_t verifyNames(const Received& r, std::set<std::string>& into) {
    BodyReader b = r.reader();
    const int n = b.readInt();
    for (int i = 0; i < n && b.ok(); ++i) into.insert(b.readString());
    return into.size();
}

// The region manager's node: files under a temporary root, the master's and
// the resource manager's peers, the program.
class RegionNode {
public:
    explicit RegionNode(int n) : n_(n), watch_(static_cast<size_t>(n)) {
        char tmpl[] = "/tmp/regmgr-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root_ = d ? d : "";
        for (const char* sub : {"etc", "log", "spool", "comm"}) std::filesystem::create_directories(root_ + "/" + sub);
        port_ = qvtest::freePortBelowEphemeral(kNodeAddress);
        do master_port_ = qvtest::freePortBelowEphemeral(kNodeAddress);
        while (master_port_ == port_);
        do hb_port_ = qvtest::freePortBelowEphemeral(kNodeAddress);
        while (hb_port_ == port_ || hb_port_ == master_port_);
        rm_port_ = qvtest::freePortBelowEphemeral(kRmAddress);
        write();
        rm_.on(RegmgrInfoTransaction, [](Exchange& x) { x.answer(1); });
        rm_.on(ForwardStartdInfoTransaction, [this](Exchange& x) {
            watch_.take(x.request());
            std::lock_guard<std::mutex> g(lock_);
            biggest_228_ = std::max(biggest_228_, x.request().body.size());
        });
        rm_.on(StartdVerifyNeededCmd, [this](Exchange& x) {
            {
                std::lock_guard<std::mutex> g(lock_);
                ++rm_263s_;
                if (verifyNames(x.request(), verified_) >= static_cast<size_t>(n_) && all_verified_ == Clock::time_point())
                    all_verified_ = Clock::now();
            }
            x.answer(1);
        });
        master_.listenTcp(kNodeAddress, master_port_);
        rm_.listenTcp(kRmAddress, rm_port_);
    }
    ~RegionNode() {
        stop();
        rm_.stop();
        master_.stop();
        if (std::getenv("QV_REGMGR_BENCH_KEEP") != nullptr) {
            std::fprintf(stderr, "kept %s\n", root_.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    bool start() {
        pid_ = spawnProgram({QV_REGMGR_BIN, "-f", "-c", root_ + "/comm", "-C", root_ + "/log"},
                            {"QV_MASTER_CFG=" + root_ + "/etc/Quarv.cfg", "QV_NODE_NAME=rgbench"},
                            root_ + "/log/regmgr.err");
        // Started: it announced itself to the resource manager (208 follows
        // its listeners' opening).
        if (pid_ <= 0 || !rm_.waitForCount(1, RegmgrInfoTransaction, 120000)) return false;
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitProgram(pid_);
        pid_ = -1;
    }

    // The swarm with these extra words; its key=value lines.
    std::map<std::string, double> swarm(const std::vector<std::string>& extra, int& rc) {
        std::vector<std::string> words{QV_SWARM_PROGRAM, "-h", "rgbench", "-p", std::to_string(port_), "-n",
                                       std::to_string(n_), "-g", std::to_string(kGroups), "-D", "2"};
        words.insert(words.end(), extra.begin(), extra.end());
        const std::string out = root_ + "/log/swarm.out";
        const pid_t p = spawnProgram(words, {}, out);
        rc = p > 0 ? waitProgram(p) : -1;
        return keyValues(readFile(out));
    }

    // Node i's 263 on a fresh connection from its address; what failed, or null.
    const char* verifyRequest(int i) const {
        const std::string from = swarmAddress(i);
        auto c = PeerConnection::tcp(kNodeAddress, port_, from.c_str(), 30);
        if (!c) return "no connection";
        if (!c->send(Outgoing(StartdVerifyNeededCmd).from(QV_XactStartd).to(QV_XactRegMgr).putInt(0)))
            return "request not sent";
        if (c->readAck() != std::optional<int>(1)) return "no answer 1";
        c->endOfTransmission();
        return nullptr;
    }
    std::optional<Clock::time_point> waitAllVerified(int bound_s) {
        const auto end = Clock::now() + std::chrono::seconds(bound_s);
        while (Clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (all_verified_ != Clock::time_point()) return all_verified_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    int rm263s() {
        std::lock_guard<std::mutex> g(lock_);
        return rm_263s_;
    }
    size_t biggest228() {
        std::lock_guard<std::mutex> g(lock_);
        return biggest_228_;
    }

    pid_t pid() const { return pid_; }
    CmWatch& watch() { return watch_; }
    std::string root() const { return root_; }

private:
    void write() {
        const std::string etc = root_ + "/etc";
        std::ostringstream hosts, admin;
        hosts << "127.0.0.1 localhost\n" << kNodeAddress << " rgbench\n" << kRmAddress << " rgbrm\n";
        admin << "services: type = machine_group\n"
              << "rgbench: type = machine\n  machine_group = services\n  region = bench\n"
              << "rgbrm: type = machine\n  machine_group = services\n"
              << "bench: type = region\n  region_mgr_list = rgbench\n";
        // The startds' region is their machine group's.
        for (int g = 0; g < kGroups; ++g) admin << "frame" << g << ": type = machine_group\n  region = bench\n";
        for (int i = 0; i < n_; ++i) {
            hosts << swarmAddress(i) << " swarm" << i << "\n";
            admin << "swarm" << i << ": type = machine\n  machine_group = frame"
                  << (static_cast<long long>(i) * kGroups) / n_ << "\n";
        }
        std::ofstream(etc + "/hosts") << hosts.str();
        settle(etc + "/hosts");
        std::ofstream(etc + "/Quarv_admin") << admin.str();
        const char* debug = std::getenv("QV_REGMGR_BENCH_DEBUG");
        std::ofstream(etc + "/Quarv_config")
            << "ADMIN_FILE = " << etc << "/Quarv_admin\nSPOOL = " << root_ << "/spool\nLOG = " << root_
            << "/log\nCOMM = " << root_ << "/comm\nRESOURCE_MGR_HOST = rgbrm\nRESOURCE_MGR_STREAM_PORT = " << rm_port_
            << "\nMASTER_STREAM_PORT = " << master_port_ << "\nREGION_MGR_STREAM_PORT = " << port_
            << "\nADAPTER_HEARTBEAT_PORT = " << hb_port_ << "\nREGION_MGR_LOG = " << root_
            << "/log/RegionMgrLog\nREGION_MGR_DEBUG = " << (debug ? debug : "") << "\n";
        std::ofstream(etc + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << etc << "/Quarv_config\n";
        setenv("QV_HOSTS_FILE", (etc + "/hosts").c_str(), 1);
    }

    int n_;
    std::string root_;
    int port_ = 0, master_port_ = 0, hb_port_ = 0, rm_port_ = 0;
    pid_t pid_ = -1;
    CmWatch watch_;
    Peer master_, rm_;
    std::mutex lock_;
    size_t biggest_228_ = 0;
    int rm_263s_ = 0;
    std::set<std::string> verified_;
    Clock::time_point all_verified_;
};

// The program's node, kept from the burst for the verification requests.
RegionNode* the_node = nullptr;

void BM_BurstThenSteady(benchmark::State& state) {
    const int n = nodes();
    const int rounds = envCount("QV_REGMGR_BENCH_ROUNDS", 3);
    for (auto _ : state) {
        delete the_node;
        the_node = new RegionNode(n);
        RegionNode& node = *the_node;
        if (!node.start()) {
            state.SkipWithError("the region manager did not start");
            break;
        }
        const ProcSample idle = sampleOf(node.pid());
        ProcMonitor monitor(node.pid());
        int rc = 0;
        const Clock::time_point t0 = Clock::now();
        std::map<std::string, double> kv = node.swarm({"-k", "64", "-r", std::to_string(1 + rounds), "-i", "10"}, rc);
        const Clock::time_point t1 = Clock::now();
        // The burst began after the swarm prepared its reports.
        const double burst_from = kv["prepare_seconds"];
        const double burst_to = burst_from + kv["burst_seconds"];
        const std::optional<Clock::time_point> all = node.watch().waitAll(waitBound());
        monitor.stop();
        state.SetIterationTime(seconds(t1 - t0));
        if (rc != 0) state.SkipWithError("the swarm did not deliver every report");

        const std::vector<ProcSample> samples = monitor.samples();
        auto at = [&](double s) {
            ProcSample last = idle;
            for (const ProcSample& p : samples)
                if (seconds(p.at - t0) <= s) last = p;
            return last;
        };
        int peak_threads = idle.threads;
        for (const ProcSample& p : samples) peak_threads = std::max(peak_threads, p.threads);
        const double steady_to = seconds(t1 - t0);
        const double steady_cpu =
            steady_to > burst_to + 1 ? (at(steady_to).cpu - at(burst_to + 0.5).cpu) / (steady_to - burst_to - 0.5) : 0;
        const ProcSample after_burst = at(burst_to + 0.5);

        state.counters["nodes"] = n;
        state.counters["burst_rate"] = kv["burst_rate"];
        state.counters["burst_s"] = kv["burst_seconds"];
        state.counters["handshake_share"] = kv["burst_handshake_share"];
        state.counters["burst_p99_ms"] = kv["burst_p99_ms"];
        state.counters["forwarded_s"] = all ? seconds(*all - t0) - burst_from : -1.0;
        state.counters["rm_228s"] = node.watch().count();
        state.counters["rm_machines_max"] = static_cast<double>(node.watch().biggest());
        state.counters["rm_228_kb_max"] = static_cast<double>(node.biggest228()) / 1024;
        state.counters["steady_rate"] = kv["steady_rate"];
        state.counters["steady_p99_ms"] = kv["steady_p99_ms"];
        state.counters["steady_cpu"] = steady_cpu;
        state.counters["steady_cpu_us_per_report"] = kv["steady_rate"] > 0 ? 1e6 * steady_cpu / kv["steady_rate"] : 0;
        state.counters["burst_cpu_us_per_report"] = 1e6 * (after_burst.cpu - at(burst_from - 0.1).cpu) / n;
        state.counters["rss_mb"] = static_cast<double>(after_burst.rss) / 1048576.0;
        state.counters["bytes_per_machine"] = static_cast<double>(after_burst.rss - idle.rss) / n;
        state.counters["threads_idle"] = idle.threads;
        state.counters["threads_peak"] = peak_threads;
    }
}
BENCHMARK(BM_BurstThenSteady)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_VerificationRequests(benchmark::State& state) {
    if (the_node == nullptr || the_node->pid() <= 0) {
        state.SkipWithError("no region manager runs (BM_BurstThenSteady starts it)");
        return;
    }
    RegionNode& node = *the_node;
    const int n = nodes();
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::atomic<const char*> failed{nullptr};
        const Clock::time_point t0 = Clock::now();
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t)
            clients.emplace_back([&] {
                for (int i = next++; i < n && failed.load() == nullptr; i = next++)
                    if (const char* why = node.verifyRequest(i)) failed = why;
            });
        for (std::thread& t : clients) t.join();
        const double s = seconds(Clock::now() - t0);
        state.SetIterationTime(s);
        if (const char* why = failed.load()) {
            state.SkipWithError(why);
            break;
        }
        const std::optional<Clock::time_point> all = node.waitAllVerified(waitBound());
        state.counters["per_second"] = n / s;
        state.counters["forwarded_s"] = all ? seconds(*all - t0) : -1.0;
        state.counters["rm_263s"] = node.rm263s();
    }
    node.stop();
}
BENCHMARK(BM_VerificationRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The daemon object over N configured records of the region.
struct InProcess : regbench::RegMgrInProcess {
    InProcess() {
        std::ostringstream hosts, admin;
        hosts << "127.0.0.1 rgbench localhost\n127.0.0.97 rgbrm\n";
        admin << "rgbench: type = machine\n  region = bench\nrgbrm: type = machine\n"
              << "bench: type = region\n  region_mgr_list = rgbench\n";
        for (int g = 0; g < kGroups; ++g) admin << "frame" << g << ": type = machine_group\n  region = bench\n";
        const int n = nodes();
        for (int i = 0; i < n; ++i)
            admin << "rnode" << i << ": type = machine\n  machine_group = frame" << (static_cast<long long>(i) * kGroups) / n
                  << "\n";
        char tmpl[] = "/tmp/regmgr-inproc-bench-XXXXXX";
        if (!start(tmpl, "rgbench", hosts.str(), admin.str(), "RESOURCE_MGR_HOST = rgbrm\n", &clock)) return;
        rm = Machine::get_machine("rgbrm");
        rm->setVersion(TransAction::CurrentVersion);
        records.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            auto* m = dynamic_cast<RegMgrMachine*>(QvMachine::get_machine(("rnode" + std::to_string(i)).c_str()));
            if (m == nullptr) return;
            m->set_startd_state("Idle");
            records.push_back(m);
        }
        ready = true;
    }
    // Every startd reported and up; the first `silent` of them last
    // reported two intervals ago.
    void reported(int silent) {
        for (size_t i = 0; i < records.size(); ++i) {
            RegMgrMachine* m = records[i];
            m->status_flags = RegMgrMachine::ACTIVE | RegMgrMachine::STARTD_UP | RegMgrMachine::STARTD_REPORTED;
            m->set_time_stamp(static_cast<int>(now - (static_cast<int>(i) < silent ? 2 * kInterval : 0)));
        }
    }
    static time_t clock() { return now; }
    static constexpr int kInterval = 300;
    static inline time_t now = 0;

    Machine* rm = nullptr;
    std::vector<RegMgrMachine*> records;
    bool ready = false;
};

InProcess& inProcess() {
    static InProcess* p = new InProcess;
    return *p;
}

void BM_MonitorPass(benchmark::State& state) {
    InProcess& p = inProcess();
    if (!p.ready) {
        state.SkipWithError("the configuration was not read");
        return;
    }
    InProcess::now = time(nullptr);
    const int silent = std::min(static_cast<int>(state.range(0)), static_cast<int>(p.records.size()));
    int down = 0;
    for (auto _ : state) {
        p.reported(silent);
        const Clock::time_point t0 = Clock::now();
        p.daemon->monitor_machines(InProcess::kInterval);
        state.SetIterationTime(seconds(Clock::now() - t0));
        down = 0;
        for (RegMgrMachine* m : p.records) down += m->isSet(RegMgrMachine::STARTD_UP) ? 0 : 1;
    }
    state.counters["records"] = static_cast<double>(p.records.size());
    state.counters["marked_down"] = down;
    if (down != silent) state.SkipWithError("the pass did not mark exactly the silent startds down");
}
BENCHMARK(BM_MonitorPass)->Arg(0)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Forward228(benchmark::State& state) {
    InProcess& p = inProcess();
    if (!p.ready) {
        state.SkipWithError("the configuration was not read");
        return;
    }
    InProcess::now = time(nullptr);
    p.reported(0);
    const bool changed = state.range(0) != 0;
    QvStream* out = new QvStream(new FileDesc(open("/dev/null", O_WRONLY | O_CLOEXEC)), 60);
    double bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (RegMgrMachine* m : p.records) {
            if (changed) m->changeBits().setAll();
            else m->changeBits().resetChangeBits();
        }
        state.ResumeTiming();
        auto* t = new ForwardStartdInfoOutboundTransaction;
        t->get_ref(nullptr);
        t->setMachine(p.rm);
        if (t->executeCommand(out) == 0) state.SkipWithError("the 228 failed");
        bytes = t->data.dsize;
        t->rel_ref(nullptr);
    }
    state.counters["buffer_kb"] = bytes / 1024;
    delete out;
}
BENCHMARK(BM_Forward228)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/regmgr-bench-secret-XXXXXX";
    const int rc = rmbench::runWithClusterSecret(argc, argv, tmpl);
    delete the_node;
    return rc;
}
