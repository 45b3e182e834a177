// qvrctl -g drain over a cluster of N hosts (QV_DRAIN_BENCH_HOSTS, 1,000):
// the real Quarv_resource_mgr configured with the N machines, a peer playing
// each host's master on its own loopback address (127.20.x.y, named in the
// hosts file), each in a process of its own under the host's name, and this
// process playing the local node's master with its credential service. The
// cluster query also names the resource manager's, the central manager's and
// the command's hosts, which have masters too: N + 3 hosts. The command runs as an administrator of its own (a
// user made for the run, so that each connection carries a credential) and,
// for comparison, as root with the cluster secret (sealed parameters, the
// daemons' handshake).
//
// BM_DrainAllHosts/0 (user) and /1 (root). Counters:
//   hosts, sent, rc        hosts answered, "Sent" lines printed, exit code
//   hosts_per_s            hosts over the command's run, exec to exit
//   loop_hosts_per_s       hosts over the send loop, first accept to last answer
//   credential_us          one credential from the credential service, alone
//                          (the same user, N destinations; median)
//   connect_handshake_us   accept until the master admitted the transaction,
//                          less the credential (median)
//   exchange_us            admitted until the master's answer went (median)
//   between_us             one master's answer until the next accept: the
//                          command reads the answer, prints, connects (median)
// BM_ClusterMachineNames: getClusterMachineNamesFromResd in a process of the
// user's, QV_DRAIN_BENCH_NAMES (20) calls: names, first_ms, median_ms, min_ms.
// The programs are started without a shell; only their own pids are signalled.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <memory>
#include <numeric>

#include "BenchEnv.h"
// The header's startd swarm is not run here.
#ifndef QV_SWARM_PROGRAM
#define QV_SWARM_PROGRAM "/bin/false"
#endif
#include "ResMgrCluster.h"
#include "api/common/QvrControl.h"
#include "commands/cmdutil/CmdFrame.h"
#include "fwork/HostResolver.h"
#include "security/CredentialService.h"
#include "security/UserCredential.h"

namespace {
using namespace rmbench;

constexpr const char* kCtlAddress = "127.0.0.93";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs words as uid (0: as we are) with its standard output and error in
// out; the exit code, or -1.
int runAs(uid_t uid, gid_t gid, const std::vector<std::string>& words, const std::vector<std::string>& extra_env,
          const std::string& out) {
    std::vector<std::string> w(words), env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (std::string& s : w) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (uid != 0 && fchown(fd, uid, gid) != 0) {
        close(fd);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(fd, 1);
        dup2(fd, 2);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fd);
    return pid > 0 ? waitProgram(pid) : -1;
}

// A user of its own for the run, removed at the end.
struct BenchUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    BenchUser() {
        name = "qvdrain" + std::to_string(getpid());
        const pid_t p = spawnProgram({"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", name}, {}, "/dev/null");
        if (p > 0 && waitProgram(p) == 0)
            if (const passwd* pw = getpwnam(name.c_str())) {
                uid = pw->pw_uid;
                gid = pw->pw_gid;
            }
    }
    ~BenchUser() {
        if (uid == 0) return;
        const pid_t p = spawnProgram({"/usr/sbin/userdel", name}, {}, "/dev/null");
        if (p > 0) waitProgram(p);
    }
};

// One host's 71 as its master saw it, in memory the masters' processes
// share with this one: steady-clock nanoseconds (the clock is the machine's).
struct Slot {
    std::atomic<int64_t> accepted{0}, admitted{0}, answered{0};
    std::atomic<int> got{0};
};
struct Seen {
    Clock::time_point accepted, admitted, answered;
};

int64_t ns(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
Clock::time_point at(int64_t n) { return Clock::time_point(std::chrono::nanoseconds(n)); }

// A host's master: a peer in a process of its own, under the host's name
// (a user's credential names the host it is for), until the pipe closes.
pid_t forkMaster(const std::string& name, const std::string& address, int port, Slot* slot, int pipe_read,
                 int pipe_write) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(pipe_write);
    HostResolver::setLocalName(name.c_str());
    int rc = 0;
    {
        Peer p;
        p.keepBodies(false);
        p.on(ControlCmd, [slot](Exchange& x) {
            const Received& q = x.request();
            x.answer(0);
            const int64_t done = ns(Clock::now());
            slot->accepted = ns(q.accepted);
            slot->admitted = ns(q.admitted);
            slot->answered = done;
            slot->got = 1;
        });
        if (p.listenTcp(address.c_str(), port) != port) {
            std::fprintf(stderr, "no master port %d on %s\n", port, address.c_str());
            rc = 1;
        } else {
            char c;
            while (::read(pipe_read, &c, 1) < 0 && errno == EINTR) {
            }
        }
        p.stop();
    }
    _exit(rc);
}

class DrainCluster {
public:
    explicit DrainCluster(int hosts) : hosts_(hosts) {
        char tmpl[] = "/tmp/qvrctl-drain-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root_ = d ? d : "";
        chmod(root_.c_str(), 0755);
        for (const char* sub : {"etc", "log", "spool", "comm"}) {
            std::filesystem::create_directories(root_ + "/" + sub);
            chmod((root_ + "/" + sub).c_str(), 0755);
        }
        chmod((root_ + "/log").c_str(), 01777);
        resmgr_port_ = qvtest::freePortBelowEphemeral(kResmgrAddress);
        cm_port_ = qvtest::freePortBelowEphemeral(kCmAddress);
        master_port_ = qvtest::freePortBelowEphemeral(swarmAddress(0).c_str());
        write();
        // The cluster query also lists the service hosts the resource manager
        // knows (its own, the central manager's, the command's node): each
        // has its master too.
        std::vector<std::string> addresses;
        for (int i = 0; i < hosts_; ++i) addresses.push_back(swarmAddress(i));
        for (const char* a : {kResmgrAddress, kCmAddress, kCtlAddress}) addresses.emplace_back(a);
        // Before any thread of ours starts: the masters are forked.
        slots_count_ = addresses.size();
        void* m = mmap(nullptr, sizeof(Slot) * slots_count_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            listening_ = false;
            return;
        }
        slots_ = new (m) Slot[slots_count_];
        if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
            listening_ = false;
            return;
        }
        for (size_t i = 0; i < addresses.size(); ++i) {
            const std::string name = i < static_cast<size_t>(hosts_) ? "host" + std::to_string(i)
                                     : i == static_cast<size_t>(hosts_)     ? "rmhost"
                                     : i == static_cast<size_t>(hosts_) + 1 ? "rmcm"
                                                                            : "ctlhost";
            const pid_t pid = forkMaster(name, addresses[i], master_port_, &slots_[i], stop_pipe_[0], stop_pipe_[1]);
            if (pid < 0) listening_ = false;
            else masters_.push_back(pid);
        }
        ::close(stop_pipe_[0]);
        stop_pipe_[0] = -1;
        // Each master listens before the command runs.
        for (const std::string& a : addresses) {
            bool up = false;
            for (int t = 0; t < 500 && !up; ++t) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(static_cast<uint16_t>(master_port_));
                inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
                up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
                ::close(fd);
                if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!up) listening_ = false;
        }
        cm_.listenTcp(kCmAddress, cm_port_);
        service_ = std::make_unique<CredentialService>(ClusterSecret::process(), "ctlhost", credentialPath());
        if (service_->start() != 0) listening_ = false;
    }
    ~DrainCluster() {
        stopResmgr();
        if (service_) service_->stop();
        if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);
        for (pid_t p : masters_) waitProgram(p);
        cm_.stop();
        if (slots_) munmap(slots_, sizeof(Slot) * slots_count_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    bool ready() const { return listening_ && user_.uid != 0; }
    const BenchUser& user() const { return user_; }
    std::string root() const { return root_; }
    std::string credentialPath() const { return root_ + "/comm/" + StreamSecurity::CredentialServiceName; }
    std::vector<std::string> env() const {
        return {"QV_MASTER_CFG=" + root_ + "/etc/Quarv.cfg", "QV_NODE_NAME=ctlhost"};
    }

    bool startResmgr() {
        pid_ = spawnProgram({QV_RESMGR_BIN, "-f", "-c", root_ + "/comm", "-C", root_ + "/log"},
                            {"QV_MASTER_CFG=" + root_ + "/etc/Quarv.cfg", "QV_NODE_NAME=rmhost"},
                            root_ + "/log/resd.err");
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < end) {
            if (auto c = PeerConnection::tcp(kResmgrAddress, resmgr_port_, nullptr, 5, 200)) return true;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void stopResmgr() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitProgram(pid_);
        pid_ = -1;
    }

    void clearSeen() {
        for (size_t i = 0; i < slots_count_; ++i) slots_[i].got = 0;
    }
    // The hosts whose master answered; waits a little for the last ones'
    // records, written just after their answers.
    std::vector<Seen> seen(size_t expected) {
        std::vector<Seen> out;
        const auto end = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            out.clear();
            for (size_t i = 0; i < slots_count_; ++i)
                if (slots_[i].got) out.push_back(Seen{at(slots_[i].accepted), at(slots_[i].admitted), at(slots_[i].answered)});
            if (out.size() >= expected || Clock::now() > end) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void write() {
        const std::string etc = root_ + "/etc";
        std::ostringstream hosts, admin;
        hosts << "127.0.0.1 localhost\n" << kResmgrAddress << " rmhost\n" << kCmAddress << " rmcm\n" << kCtlAddress << " ctlhost\n";
        admin << "frame0: type = machine_group\n";
        for (int i = 0; i < hosts_; ++i) {
            hosts << swarmAddress(i) << " host" << i << "\n";
            admin << "host" << i << ": type = machine\n  machine_group = frame0\n  startd_runs_here = true\n";
        }
        std::ofstream(etc + "/hosts") << hosts.str();
        settle(etc + "/hosts");
        std::ofstream(etc + "/Quarv_admin") << admin.str();
        std::ofstream(etc + "/Quarv_config")
            << "ADMIN_FILE = " << etc << "/Quarv_admin\nSPOOL = " << root_ << "/spool\nLOG = " << root_
            << "/log\nCOMM = " << root_ << "/comm\nRESOURCE_MGR_HOST = rmhost\nRESOURCE_MGR_STREAM_PORT = "
            << resmgr_port_ << "\nRESOURCE_MGR_LOG = " << root_
            << "/log/ResourceMgrLog\nCENTRAL_MANAGER_HOST = rmcm\nCENTRAL_MANAGER_STREAM_PORT = " << cm_port_
            << "\nCOLLECTOR_STREAM_PORT = " << cm_port_ << "\nMASTER_STREAM_PORT = " << master_port_
            << "\nQUARV_ADMIN = root " << user_.name << "\nMASTER = " << QV_QVRCTL_BIN << "\n";
        std::ofstream(etc + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << etc << "/Quarv_config\n";
        for (const char* f : {"/hosts", "/Quarv_admin", "/Quarv_config", "/Quarv.cfg"})
            chmod((etc + f).c_str(), 0644);
        setenv("QV_HOSTS_FILE", (etc + "/hosts").c_str(), 1);
    }

    int hosts_;
    BenchUser user_;
    std::string root_;
    int resmgr_port_ = 0, cm_port_ = 0, master_port_ = 0;
    pid_t pid_ = -1;
    bool listening_ = true;
    Peer cm_;
    std::vector<pid_t> masters_;
    Slot* slots_ = nullptr;
    size_t slots_count_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::unique_ptr<CredentialService> service_;
};

DrainCluster* g_cluster = nullptr;

DrainCluster* cluster(benchmark::State& state) {
    if (g_cluster == nullptr) {
        g_cluster = new DrainCluster(envCount("QV_DRAIN_BENCH_HOSTS", 1000));
        if (!g_cluster->ready() || !g_cluster->startResmgr()) {
            state.SkipWithError("the cluster did not come up");
            return nullptr;
        }
    }
    return g_cluster;
}

// The child's key=value lines.
std::map<std::string, double> child(uid_t uid, gid_t gid, const std::vector<std::string>& words,
                                     const std::string& out, int& rc) {
    std::vector<std::string> w{"/proc/self/exe"};
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) w[0].assign(self, static_cast<size_t>(n));
    w.insert(w.end(), words.begin(), words.end());
    rc = runAs(uid, gid, w, g_cluster->env(), out);
    return keyValues(readFile(out));
}

void BM_DrainAllHosts(benchmark::State& state) {
    DrainCluster* c = cluster(state);
    if (c == nullptr) return;
    const bool as_root = state.range(0) == 1;
    const uid_t uid = as_root ? 0 : c->user().uid;
    const gid_t gid = as_root ? 0 : c->user().gid;
    const std::string out = c->root() + "/log/qvrctl.out";
    int rc = -1;
    double wall = 0;
    for (auto _ : state) {
        c->clearSeen();
        const auto t0 = Clock::now();
        rc = runAs(uid, gid, {QV_QVRCTL_BIN, "-g", "drain"}, c->env(), out);
        wall = seconds(Clock::now() - t0);
        state.SetIterationTime(wall);
    }
    const std::string text = readFile(out);
    size_t sent = 0;
    for (size_t at = text.find("Sent drain"); at != std::string::npos; at = text.find("Sent drain", at + 1)) ++sent;
    std::vector<Seen> seen = c->seen(sent);
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.accepted < b.accepted; });
    std::vector<double> handshake, exchange, between;
    for (size_t i = 0; i < seen.size(); ++i) {
        handshake.push_back(micros(seen[i].admitted - seen[i].accepted));
        exchange.push_back(micros(seen[i].answered - seen[i].admitted));
        if (i > 0) between.push_back(micros(seen[i].accepted - seen[i - 1].answered));
    }
    // The credential alone, in a process of the same user.
    double credential = 0;
    if (!as_root) {
        int crc = -1;
        auto kv = child(uid, gid, {"--credentials", std::to_string(seen.size()), c->credentialPath()},
                        c->root() + "/log/cred.out", crc);
        credential = kv.count("median_us") ? kv["median_us"] : -1;
    }
    state.counters["hosts"] = static_cast<double>(seen.size());
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["rc"] = rc;
    state.counters["hosts_per_s"] = wall > 0 ? static_cast<double>(seen.size()) / wall : 0;
    if (seen.size() > 1)
        state.counters["loop_hosts_per_s"] =
            static_cast<double>(seen.size()) / seconds(seen.back().answered - seen.front().accepted);
    state.counters["credential_us"] = credential;
    state.counters["connect_handshake_us"] = median(handshake) - credential;
    state.counters["exchange_us"] = median(exchange);
    state.counters["between_us"] = median(between);
    if (sent != seen.size() || rc != 0) std::fprintf(stderr, "qvrctl rc %d:\n%.2000s\n", rc, text.c_str());
}
BENCHMARK(BM_DrainAllHosts)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ClusterMachineNames(benchmark::State& state) {
    DrainCluster* c = cluster(state);
    if (c == nullptr) return;
    std::map<std::string, double> kv;
    int rc = -1;
    for (auto _ : state) {
        kv = child(c->user().uid, c->user().gid, {"--names", std::to_string(envCount("QV_DRAIN_BENCH_NAMES", 20))},
                   c->root() + "/log/names.out", rc);
        state.SetIterationTime(kv.count("median_ms") ? kv["median_ms"] / 1000.0 : 0);
    }
    if (rc != 0) std::fprintf(stderr, "names child rc %d:\n%s\n", rc, readFile(c->root() + "/log/names.out").c_str());
    for (const char* k : {"names", "first_ms", "median_ms", "min_ms"}) state.counters[k] = kv.count(k) ? kv[k] : -1;
}
BENCHMARK(BM_ClusterMachineNames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The child modes, run as the user.
int credentials(int count, const char* path) {
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        UserCredential cred;
        const auto t0 = Clock::now();
        if (CredentialService::request(path, ("host" + std::to_string(i)).c_str(), cred) != 0) return 1;
        us.push_back(micros(Clock::now() - t0));
    }
    std::printf("median_us=%.1f\n", median(us));
    return 0;
}

int names(int argc, char** argv, int reps) {
    if (CmdFrame::start(argc, argv, "qvrctl", false) >= 0) return 1;
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
    if (CmdFrame::initLibrary(false) >= 0) return 1;
    std::vector<double> ms;
    size_t count = 0;
    for (int i = 0; i < reps; ++i) {
        std::vector<string> list;
        const auto t0 = Clock::now();
        const int rc = getClusterMachineNamesFromResd(list);
        ms.push_back(seconds(Clock::now() - t0) * 1000.0);
        if (rc < 0) return 2;
        count = list.size();
    }
    std::printf("names=%zu\nfirst_ms=%.3f\nmedian_ms=%.3f\nmin_ms=%.3f\n", count, ms.front(), median(ms),
                *std::min_element(ms.begin(), ms.end()));
    std::fflush(stdout);
    return CmdFrame::end(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--credentials") == 0) return credentials(std::atoi(argv[2]), argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--names") == 0) return names(argc, argv, std::max(1, std::atoi(argv[2])));
    char tmpl[] = "/tmp/qvrctl-drain-secret-XXXXXX";
    const int rc = rmbench::runWithClusterSecret(argc, argv, tmpl);
    delete g_cluster;
    return rc;
}
