// A change of the central manager reaching every node, through the real
// masters: the central manager's host (and, in the tree, the resource
// manager's) and the ten region managers' hosts are Quarv_master programs on
// loopback addresses of their own (127.45.200.x); the nodes' masters are a
// sink in this process, peers listening on each node's address at the
// masters' stream port (127.45.h.l), counting the 67s that arrive. Each
// round is the central manager's local announcement to its master; the time
// is from that until the sink has counted the round's arrivals.
//
// BM_Direct/N: the oldest resource manager version is 219 (a peer speaking
//   219 plays the resource manager's host), so the central manager's host
//   tells every node itself.
// BM_Tree/N: the central manager's host is the resource manager's too; one
//   thread per region tells the region manager's master, which tells its
//   region's N/10 nodes.
// BM_TreeStalled/S: 1,000 nodes in 10 regions; the time until the nine
//   regions 1..9 have all arrived, with region 0's manager a real master
//   (S=0) or a socket that is never read (S=1).
// Counters: nodes, per_node_us and round_ms (the round's time over its nodes,
// and whole), first_ms, median_ms and p90_ms (until the first node's, the
// median node's and the 90th percentile node's 67 was admitted), missing (node addresses that did not get exactly one 67 per
// round); with the stall, stalled_connections and stalled_bytes (what the
// central manager's host left unread at the stalled master).
// Programs are started with an argument vector; only their own pids are
// signalled.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "util/testing/TestPort.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Regions = 10;
constexpr int WaitMs = 300000;

std::string nodeAddress(int i) { return "127.45." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200); }
std::string nodeName(int i) { return "cmn" + std::to_string(i); }
// 0: the central manager's host; 1: the resource manager's (direct path);
// 10 + r: region r's manager.
std::string hostAddress(int k) { return "127.45.200." + std::to_string(1 + k); }

bool waitPid(pid_t pid, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || r < 0) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool connects(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A listener that accepts into its backlog and never reads: a stalled master.
int stalledListener(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Cluster {
public:
    enum Shape { Direct, Tree };

    Cluster(Shape shape, int nodes, bool stalled) : shape_(shape), nodes_(nodes), stalled_(stalled) { setUp(); }

    void setUp() {
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        char tmpl[] = "/tmp/qv-cmchange-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root_ = d ? d : "";
        chmod(root_.c_str(), 0755);
        std::filesystem::create_directories(root_ + "/etc");
        ClusterSecret::create((root_ + "/etc/secret").c_str());
        for (const char* k : {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT", "CENTRAL_MANAGER_STREAM_PORT",
                              "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT",
                              "RESOURCE_MGR_STREAM_PORT", "REGION_MGR_STREAM_PORT"}) {
            int p;
            do p = qvtest::freePortBelowEphemeral(hostAddress(0).c_str());
            while (taken(p));
            ports_[k] = p;
        }
        port_ = ports_["MASTER_STREAM_PORT"];
        writeShared();
        setenv("QV_HOSTS_FILE", (root_ + "/etc/hosts").c_str(), 1);
        if (StreamSecurity::setupDaemon((root_ + "/etc/secret").c_str()) != 0) return fail("the secret");
        // The sink: region 0's nodes apart, so the other nine can be timed.
        for (int i = 0; i < nodes_; ++i) {
            sinks_.push_back(std::make_unique<Peer>());
            sinks_.back()->keepBodies(false);
            if (sinks_.back()->listenTcp(nodeAddress(i).c_str(), port_) != port_) return fail("a sink listener");
        }
        if (shape_ == Direct) {
            if (rm_.listenTcp(hostAddress(1).c_str(), port_) != port_) return fail("the resource manager peer");
        }
        if (!startMaster(0, "cmhost")) return fail("the central manager's master");
        if (shape_ == Tree) {
            for (int r = 0; r < Regions; ++r) {
                if (r == 0 && stalled_) {
                    stalled_fd_ = stalledListener(hostAddress(10), port_);
                    if (stalled_fd_ < 0) return fail("the stalled listener");
                } else if (!startMaster(10 + r, "cmrg" + std::to_string(r))) {
                    return fail("a region manager's master");
                }
            }
        }
        for (const auto& [k, pid] : masters_) {
            const auto end = Clock::now() + std::chrono::seconds(120);
            while (!connects(hostAddress(k), port_)) {
                if (Clock::now() > end) return fail("a master's port");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (shape_ == Direct) {
            // The resource manager's host speaks 219 before the first change.
            auto c = PeerConnection::tcp("cmhost", port_, hostAddress(1).c_str());
            if (!c || !c->send(Outgoing(RESDheartbeatCmd).from(QV_XactMaster).to(QV_XactMaster).version(219)) ||
                !c->endOfTransmission())
                return fail("the 219 heartbeat");
            const auto end = Clock::now() + std::chrono::seconds(120);
            while (log(0).find("@@@ RESDheartbeat machine rmhost") == std::string::npos) {
                if (Clock::now() > end) return fail("the heartbeat's receipt");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // A first round: every node reached once, the connections made.
        if (round() < 0) return fail("the first round");
        ready_ = missing() == 0;
        if (!ready_) why_ = "a node missed the first round";
    }

    ~Cluster() {
        for (auto& [k, pid] : masters_) {
            kill(pid, SIGTERM);
            if (!waitPid(pid, 60)) {
                kill(pid, SIGKILL);
                waitPid(pid, 10);
            }
        }
        for (int fd : held_) ::close(fd);
        if (stalled_fd_ >= 0) ::close(stalled_fd_);
        // The fake daemons the masters started, by the pids their journals name.
        for (const std::string& j : journals_) {
            std::ifstream in(j);
            std::string line;
            while (std::getline(in, line)) {
                const size_t p = line.find(" pid=");
                if (line.find("event=start") == std::string::npos || p == std::string::npos) continue;
                const pid_t pid = static_cast<pid_t>(std::atoi(line.c_str() + p + 5));
                if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                    if (!waitPid(pid, 30)) {
                        kill(pid, SIGKILL);
                        waitPid(pid, 5);
                    }
                }
            }
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        for (auto& p : sinks_) p->stop();
        rm_.stop();
        StreamSecurity::reset();
        std::error_code ec;
        if (std::getenv("QV_CMCHANGE_KEEP") == nullptr) std::filesystem::remove_all(root_, ec);
    }

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    int rounds() const { return rounds_; }
    double firstSeconds() const { return first_s_; }
    double medianSeconds() const { return median_s_; }
    double p90Seconds() const { return p90_s_; }

    // One change: the local announcement to the central manager's master,
    // then the wait for the round's arrivals (the nine regions 1..9 only when
    // region 0's manager is stalled or nine_only). Seconds, or -1.
    double round(bool nine_only = false) {
        const bool all = !stalled_ && !nine_only;
        const size_t want = static_cast<size_t>(rounds_) + 1;
        auto c = PeerConnection::tcp("cmhost", port_, hostAddress(0).c_str());
        const auto t0 = Clock::now();
        if (!c || !c->send(Outgoing(CMnotifyCmd).from(QV_XactCM).to(QV_XactMaster)) || !c->endOfTransmission())
            return -1;
        // Each node's arrival in turn: done when the last has arrived.
        for (int i = 0; i < nodes_; ++i)
            if (regionOf(i) != 0 || shape_ == Direct)
                if (!sinks_[i]->waitForCount(want, CMnotifyCmd, WaitMs)) return -1;
        const auto t1 = Clock::now();
        if (shape_ == Tree && !stalled_) {
            // Region 0's arrivals belong to this round even when not timed.
            for (int i = 0; i < nodes_ / Regions; ++i)
                if (!sinks_[i]->waitForCount(want, CMnotifyCmd, WaitMs)) return -1;
        }
        const auto t2 = Clock::now();
        ++rounds_;
        // When the first node's 67 was admitted: the fixed part of a round.
        std::vector<double> at;
        for (int i = 0; i < nodes_; ++i) {
            if (stalled_ && shape_ == Tree && regionOf(i) == 0) continue;
            const std::vector<Received> got = sinks_[i]->received();
            if (!got.empty()) at.push_back(std::chrono::duration<double>(got.back().admitted - t0).count());
        }
        std::sort(at.begin(), at.end());
        if (!at.empty()) {
            first_s_ += at.front();
            median_s_ += at[at.size() / 2];
            p90_s_ += at[at.size() * 9 / 10];
        }
        return std::chrono::duration<double>((all ? t2 : t1) - t0).count();
    }

    // The connections the stalled master has in its backlog and the bytes
    // its senders wrote there (taken off the backlog here, never read).
    std::pair<int, int> stalledConnections() {
        int n = 0, bytes = 0;
        for (;;) {
            const int fd = ::accept4(stalled_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            int pending = 0;
            if (ioctl(fd, FIONREAD, &pending) == 0) bytes += pending;
            held_.push_back(fd);
            ++n;
        }
        return {n, bytes};
    }
    bool stalled() const { return stalled_; }

    int timedNodes(bool nine_only = false) const { return stalled_ || nine_only ? restNodes() : nodes_; }

    // Node addresses that did not get exactly one 67 per round.
    int missing() const {
        int bad = 0;
        for (int i = 0; i < nodes_; ++i) {
            if (stalled_ && shape_ == Tree && regionOf(i) == 0) continue;
            int got = 0;
            for (const Received& r : sinks_[i]->received())
                if (r.command == CMnotifyCmd) ++got;
            if (got != rounds_) ++bad;
        }
        return bad;
    }

private:
    void fail(const char* what) { why_ = std::string(what) + " (" + root_ + ")"; }
    bool taken(int p) const {
        for (const auto& [k, v] : ports_)
            if (v == p) return true;
        return false;
    }
    int regionOf(int i) const { return shape_ == Tree ? i / (nodes_ / Regions) : 0; }
    int restNodes() const { return shape_ == Tree ? nodes_ - nodes_ / Regions : nodes_; }

    std::string log(int k) const {
        std::ifstream in(root_ + "/h" + std::to_string(k) + "/log/MasterLog");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void writeShared() {
        std::ofstream hosts(root_ + "/etc/hosts");
        hosts << "127.0.0.1 localhost\n" << hostAddress(0) << " cmhost\n";
        std::ostringstream admin;
        admin << "frame1: type = machine_group\n";
        auto machine = [&](const std::string& name, int region) {
            admin << name << ": type = machine\n  machine_group = frame1\n  schedd_runs_here = false\n"
                  << "  startd_runs_here = false\n";
            if (region >= 0) admin << "  region = cmr" << region << "\n";
        };
        const bool tree = shape_ == Tree;
        machine("cmhost", tree ? 0 : -1);
        if (!tree) {
            hosts << hostAddress(1) << " rmhost\n";
            machine("rmhost", -1);
        } else {
            for (int r = 0; r < Regions; ++r) {
                hosts << hostAddress(10 + r) << " cmrg" << r << "\n";
                machine("cmrg" + std::to_string(r), r);
                admin << "cmr" << r << ": type = region\n  region_mgr_list = cmrg" << r << "\n";
            }
        }
        for (int i = 0; i < nodes_; ++i) {
            hosts << nodeAddress(i) << " " << nodeName(i) << "\n";
            machine(nodeName(i), tree ? regionOf(i) : -1);
        }
        std::ofstream(root_ + "/etc/Quarv_admin") << admin.str();
        rm_list_ = tree ? "cmhost" : "rmhost";
    }

    bool startMaster(int k, const std::string& name) {
        const std::string home = root_ + "/h" + std::to_string(k);
        for (const char* sub : {"", "/log", "/comm", "/mail"}) std::filesystem::create_directories(home + sub);
        chmod((home + "/comm").c_str(), 01777);
        const std::string l = home + "/log/";
        std::map<std::string, std::string> kw = {
            {"ADMIN_FILE", root_ + "/etc/Quarv_admin"},
            {"COMM", home + "/comm"},
            {"MASTER", QV_MASTER_BIN},
            {"MASTER_LOG", l + "MasterLog"},
            {"MASTER_DEBUG", "0x20000"},
            {"QUARV_ADMIN", "root"},
            {"NEGOTIATOR", QV_FAKEDAEMON},
            {"NEGOTIATOR_LOG", l + "NegotiatorLog"},
            {"SCHEDD", QV_FAKEDAEMON},
            {"SCHEDD_LOG", l + "ScheddLog"},
            {"STARTD", QV_FAKEDAEMON},
            {"STARTD_LOG", l + "StartdLog"},
            {"STARTER", QV_FAKEDAEMON},
            {"STARTER_LOG", l + "StarterLog"},
            {"RESOURCE_MGR", QV_FAKEDAEMON},
            {"RESOURCE_MGR_LOG", l + "ResdLog"},
            {"REGION_MGR", QV_FAKEDAEMON},
            {"REGION_MGR_LOG", l + "RegionMgrLog"},
            {"KBDD", QV_FAKEDAEMON},
            {"KBDD_LOG", l + "KbddLog"},
            {"CENTRAL_MANAGER_LIST", "cmhost"},
            {"RESOURCE_MGR_LIST", rm_list_},
            {"RESTARTS_PER_HOUR", "12"},
        };
        // The receipt of the resource manager host's heartbeat is traced.
        if (k == 0) kw["MASTER_DEBUG"] = "0x20000020000";
        {
            std::ofstream c(home + "/Quarv_config");
            for (const auto& [key, v] : kw) c << key << " = " << v << "\n";
            for (const auto& [key, p] : ports_) c << key << " = " << p << "\n";
        }
        std::ofstream(home + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << home << "/Quarv_config\n";
        journals_.push_back(home + "/comm/Quarv_negotiator.journal");
        for (const char* dmn : {"Quarv_schedd", "Quarv_startd", "Quarv_kbdd", "Quarv_resource_mgr", "Quarv_region_mgr"})
            journals_.push_back(home + "/comm/" + dmn + ".journal");
        std::vector<std::string> words{QV_MASTER_BIN, "-f"};
        std::vector<std::string> env{"QV_MASTER_CFG=" + home + "/Quarv.cfg",
                                     "QV_HOSTS_FILE=" + root_ + "/etc/hosts",
                                     "QV_NODE_NAME=" + name,
                                     "QV_CLUSTER_SECRET_FILE=" + root_ + "/etc/secret",
                                     "QV_NO_RESOLVER=1",
                                     "PATH=/usr/bin:/bin",
                                     "QV_MAILDROP_DIR=" + home + "/mail",
                                     "QV_MAIL_PROGRAM=" QV_MAILDROP_PROGRAM};
        std::vector<char*> argv, envp;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = home + "/out";
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (pid < 0) return false;
        masters_[k] = pid;
        return true;
    }

    Shape shape_;
    int nodes_;
    bool stalled_;
    std::string root_, rm_list_;
    std::map<std::string, int> ports_;
    int port_ = 0;
    int stalled_fd_ = -1;
    std::vector<int> held_;
    std::map<int, pid_t> masters_;
    std::vector<std::string> journals_;
    // The nodes' masters, one peer per node's address.
    std::vector<std::unique_ptr<Peer>> sinks_;
    Peer rm_;
    int rounds_ = 0;
    double first_s_ = 0, median_s_ = 0, p90_s_ = 0;
    bool ready_ = false;
    std::string why_;
};

void runRounds(benchmark::State& state, Cluster& c, bool nine_only) {
    if (!c.ready()) {
        state.SkipWithError(("not ready: " + c.why()).c_str());
        return;
    }
    double total = 0;
    int n = 0;
    const double first_before = c.firstSeconds(), median_before = c.medianSeconds(), p90_before = c.p90Seconds();
    for (auto _ : state) {
        const double s = c.round(nine_only);
        if (s < 0) {
            state.SkipWithError("a round did not reach every node");
            return;
        }
        state.SetIterationTime(s);
        total += s;
        ++n;
    }
    state.counters["nodes"] = c.timedNodes(nine_only);
    state.counters["per_node_us"] = n ? total / n / c.timedNodes(nine_only) * 1e6 : 0;
    state.counters["round_ms"] = n ? total / n * 1e3 : 0;
    state.counters["first_ms"] = n ? (c.firstSeconds() - first_before) / n * 1e3 : 0;
    state.counters["median_ms"] = n ? (c.medianSeconds() - median_before) / n * 1e3 : 0;
    state.counters["p90_ms"] = n ? (c.p90Seconds() - p90_before) / n * 1e3 : 0;
    state.counters["missing"] = c.missing();
    if (c.stalled()) {
        const auto [connections, bytes] = c.stalledConnections();
        state.counters["stalled_connections"] = connections;
        state.counters["stalled_bytes"] = bytes;
    }
}

void BM_Direct(benchmark::State& state) {
    Cluster c(Cluster::Direct, static_cast<int>(state.range(0)), false);
    runRounds(state, c, false);
}
BENCHMARK(BM_Direct)->Arg(100)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Tree(benchmark::State& state) {
    Cluster c(Cluster::Tree, static_cast<int>(state.range(0)), false);
    runRounds(state, c, false);
}
BENCHMARK(BM_Tree)->Arg(100)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TreeStalled(benchmark::State& state) {
    const bool stalled = state.range(0) != 0;
    Cluster c(Cluster::Tree, 1000, stalled);
    runRounds(state, c, true);
}
BENCHMARK(BM_TreeStalled)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
