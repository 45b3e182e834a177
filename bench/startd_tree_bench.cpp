// A parallel step's tree over many real startds: N Quarv_startd programs,
// node i on its own loopback address 127.77.x.y, all named in one hosts
// file, one cluster secret and one startd port, each with its starter
// stand-in in script mode. The schedd is played by this process: it sends
// the start order and the job commands, built by the schedd's own
// ScheddJobStartOrder and ScheddJobCmd, with HierarchicalCommunique's
// rootSend, and times what comes back.
//
//   startd_tree_bench [nodes [fan-out ...]]
//
// The node count is the first argument, else QV_TREE_BENCH_NODES, else
// 1,000; the fan-outs default to 2, 8 and 32. Before it starts anything the
// benchmark reads the memory available and refuses a count that does not
// fit, naming the count that would. Measured, per fan-out: the start order
// until the schedd holds every node's READY (and RUNNING), the verify round
// trip (from the 55 until every node's status is back), the complete order
// (89, after the first machine's own COMPLETED) until every machine's
// COMPLETED is in, and until the final accounting (160) covers every
// machine; once: the time to bring the nodes up, and the resident memory
// and threads of a startd and of a starter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/DispatchUsage.h"
#include "job/HierarchicalCommunique.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/ScheddJobStartOrder.h"
#include "schedd/ScheddMachine.h"
#include "sdo/AttributedSetX.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Peer.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/testing/TestPort.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What a node holds with its step running (MB): a startd about 13 MB
// resident and its starter stand-in about 10 MB (Release), with room for
// the logs and the page cache they bring.
constexpr long NodeMegabytes = 24;

std::string address(int i) {
    return "127.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}
std::string nodeName(int i) { return "tnode" + std::to_string(i); }
const char* const ScheddAddress = "127.77.0.1";
const char* const ScheddName = "tschedd";

long memAvailableMb() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb / 1024;
    return -1;
}

// VmRSS (kB) and Threads of a process; false when it is gone.
bool rssAndThreads(pid_t pid, long& rss_kb, long& threads) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return false;
    std::string line;
    rss_kb = threads = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
    }
    return true;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool until(const std::function<bool()>& done, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

struct TreeNode {
    std::string root, addr, name;
    pid_t pid = -1;
};

// The schedd's side: what each list and 63 of a step said about each
// machine, per state.
class Recorder {
public:
    // Machines of step named in state so far (lists and 63s alike).
    size_t count(const std::string& step, Status::state_code state) {
        std::lock_guard<std::mutex> g(lock_);
        return seen_[{step, state}].size();
    }
    // How often each machine of step was named in state so far.
    std::map<std::string, int> snapshot(const std::string& step, Status::state_code state) {
        std::lock_guard<std::mutex> g(lock_);
        return seen_[{step, state}];
    }
    // Machines of step named in state more often than in before.
    size_t grown(const std::string& step, Status::state_code state, std::map<std::string, int>& before) {
        std::lock_guard<std::mutex> g(lock_);
        size_t n = 0;
        for (auto& [m, k] : seen_[{step, state}]) n += k > before[m] ? 1 : 0;
        return n;
    }
    size_t accounted(const std::string& step) {
        std::lock_guard<std::mutex> g(lock_);
        return acct_[step].size();
    }

    void list(Exchange& x, bool accounting) {
        BodyReader b = x.body();
        std::string step = b.readString();
        if (!accounting) b.readInt();  // dispatch time
        b.readInt();                   // version
        if (!accounting) b.readInt();  // accounting flag
        AttributedSetX<QvMachine, Status> set;
        const bool ok = b.ok() && b.read([&](QvStream& s) { return set.routeFastPath(s) != 0; });
        x.answer(1);
        if (!ok) return;
        std::lock_guard<std::mutex> g(lock_);
        UiLink<QvMachine>* c = nullptr;
        for (QvMachine* m = set.next(c); m != nullptr; m = set.next(c)) {
            Status* st = set.attribute(c);
            if (st == nullptr) continue;
            if (accounting) {
                if (st->isTerminated() && st->dispatchUsage() != nullptr) acct_[step].insert(m->name().data());
            } else {
                ++seen_[{step, st->state()}][m->name().data()];
            }
        }
    }
    void status(Exchange& x) {
        BodyReader b = x.body();
        std::string step = b.readString();
        b.readInt();
        const int version = b.readInt();
        b.readInt();
        Status fast;
        const bool ok = version >= 220 && b.read([&](QvStream& s) { return fast.routeFastPath(s) != 0; });
        x.answer(1);
        if (!ok) return;
        std::lock_guard<std::mutex> g(lock_);
        ++seen_[{step, fast.state()}][x.request().from];
    }

private:
    std::mutex lock_;
    std::map<std::pair<std::string, int>, std::map<std::string, int>> seen_;
    std::map<std::string, std::set<std::string>> acct_;
};

// One parallel step on the machines, one node each; the first holds the
// master task.
struct BenchStep {
    RkJob* job;
    RkStep* step;
    std::string id;
    time_t dispatched;
    BenchStep(const std::string& step_id, const std::vector<std::string>& machines, time_t when)
        : id(step_id), dispatched(when) {
        job = new RkJob();
        job->get_ref("bench");
        job->id(string(step_id.substr(0, step_id.rfind('.')).c_str()));
        job->scheddHost(string(ScheddName));
        auto* cred = new Credential;
        cred->uid(0);
        cred->userName(string("root"));
        job->credential(*cred);
        step = new RkStep();
        step->id(string(step_id.c_str()));
        job->addStep(step);
        step->dispatched(when);
        step->setAcctingBits(Step::ACCTING_ON | Step::ACCTING_DETAIL);
        step->getStepVars().jobClass = "small";
        int index = 0;
        for (const std::string& name : machines) {
            QvMachine* qm = QvMachine::get_machine(name.c_str());
            auto* st = new Status();
            st->state(Status::STATE_IDLE);
            UiLink<QvMachine>* c = nullptr;
            step->machineStatus().insert_first(*qm, st, c);
            auto* m = dynamic_cast<ScheddMachine*>(qm);
            if (m != nullptr) m->setVersion(238);
            auto* n = new Node;
            n->name(string(name.c_str()));
            n->setInitiatorCount(1);
            n->index(index);
            UiLink<QvMachine>* link = nullptr;
            n->addMachine(*qm, link);
            if (index == 0) {
                auto* master = new Task(Task::MASTER);
                master->addInstance(new TaskInstance(0));
                n->addTask(master);
            }
            auto* task = new Task(Task::OTHER);
            task->addInstance(new TaskInstance(index + 1));
            n->addTask(task);
            step->addNode(n);
            ++index;
        }
        step->updateOldestQVVersion();
    }
    ~BenchStep() { job->rel_ref("bench"); }
    BenchStep(const BenchStep&) = delete;
    BenchStep& operator=(const BenchStep&) = delete;
};

int rootSend(HierarchicalData* data, int fanout, const std::vector<std::string>& machines) {
    auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref("bench");
    hc->originator(string(ScheddName));
    hc->scheddHost(string(ScheddName));
    hc->fanout(fanout);
    for (const std::string& m : machines) hc->addDestination(string(m.c_str()));
    hc->data(data);
    const int rc = hc->rootSend();
    hc->rel_ref("bench");
    return rc;
}

int jobCommand(BenchStep& s, int cmd, int fanout, const std::vector<std::string>& machines) {
    auto* jc = new ScheddJobCmd(string(s.id.c_str()), cmd, s.dispatched);
    jc->get_ref("bench");
    const int rc = rootSend(jc, fanout, machines);
    jc->rel_ref("bench");
    return rc;
}

bool bindable(const std::string& addr, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool tcpListens(const std::string& addr, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out) {
    std::vector<char*> argv, envp;
    for (const std::string& w : args) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The daemons get the signals this process blocks.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return pid;
}

// The starters' pids on a node, from their log pieces.
std::vector<pid_t> starterPids(const TreeNode& n) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(n.root + "/log", ec)) {
        const std::string f = e.path().filename().string();
        if (f.rfind("StarterLog.", 0) == 0 && std::atoi(f.c_str() + 11) > 1) out.push_back(std::atoi(f.c_str() + 11));
    }
    return out;
}

void stopAll(std::vector<TreeNode>& nodes) {
    for (TreeNode& n : nodes)
        if (n.pid > 0) kill(n.pid, SIGKILL);
    for (TreeNode& n : nodes) {
        if (n.pid > 0) waitpid(n.pid, nullptr, 0);
        n.pid = -1;
        for (pid_t p : starterPids(n)) kill(p, SIGKILL);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1000;
    if (const char* e = getenv("QV_TREE_BENCH_NODES"); e && *e) count = std::atoi(e);
    if (argc > 1) count = std::atoi(argv[1]);
    std::vector<int> fanouts;
    for (int i = 2; i < argc; ++i) fanouts.push_back(std::atoi(argv[i]));
    if (fanouts.empty()) fanouts = {2, 8, 32};
    if (count < 2 || count > 250 * 250) {
        fprintf(stderr, "usage: startd_tree_bench [nodes (2..62500) [fan-out ...]]\n");
        return 2;
    }
    const long avail = memAvailableMb();
    const long fits = avail / NodeMegabytes / 2;  // half the machine's free memory at most
    if (avail < 0 || count > fits) {
        printf("startd_tree_bench: %d nodes need about %ld MB, %ld MB are available: at most %ld nodes fit\n",
               count, count * NodeMegabytes, avail, fits < 0 ? 0 : fits);
        return 1;
    }

    SignalThread::block_signals();
    Thread::init_origin_thread();
    char tmpl[] = "/tmp/startd-tree-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) return 1;
    const std::string dir = d;
    const std::string secret = dir + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) return 1;
    std::vector<std::string> names;
    std::string hosts;
    for (int i = 0; i < count; ++i) {
        names.push_back(nodeName(i));
        hosts += address(i) + " " + names.back() + "\n";
    }
    hosts += std::string(ScheddAddress) + " " + ScheddName + "\n";
    const std::string hosts_file = dir + "/hosts";
    std::ofstream(hosts_file) << hosts;
    setenv("QV_HOSTS_FILE", hosts_file.c_str(), 1);
    HostResolver::setLocalName(ScheddName);
    ScheddMachine::installCreator();

    Recorder rec;
    Peer schedd;
    const int stream_port = schedd.listenTcp(ScheddAddress);
    const int status_port = schedd.listenTcp(ScheddAddress);
    schedd.keepBodies(false);
    schedd.on(HierarchicalStatusCmd, [&](Exchange& x) { rec.list(x, false); });
    schedd.on(HierarchicalAcctCmd, [&](Exchange& x) { rec.list(x, true); });
    schedd.on(JobStatusCmd, [&](Exchange& x) { rec.status(x); });
    for (int cmd : {BarrierCmd, HierarchicalFailureCmd, AcctUpdateCmd}) schedd.on(cmd, [](Exchange& x) { x.answer(1); });

    int port = -1;
    for (int tries = 0; tries < 50 && port < 0; ++tries) {
        const int p = qvtest::freePortBelowEphemeral(address(0).c_str());
        bool all = true;
        for (int i = 0; all && i < count; ++i) all = bindable(address(i), p);
        if (all) port = p;
    }
    if (stream_port < 0 || status_port < 0 || port < 0) {
        fprintf(stderr, "startd_tree_bench: no ports\n");
        return 1;
    }
    HierarchicalCommunique::daemonPort(QV_XactStartd, port);

    // The starters: READY at once, RUNNING at a cue once every READY is in
    // (a status that comes while the last one's cycle is still open waits
    // for the timer there); the first machine ends at a second cue, every
    // other one with its complete order.
    const std::string script = dir + "/script";
    const std::string cue_base = dir + "/cue.";
    std::vector<TreeNode> nodes(count);
    const auto up_start = Clock::now();
    for (int i = 0; i < count; ++i) {
        TreeNode& n = nodes[i];
        n.root = dir + "/n" + std::to_string(i);
        n.addr = address(i);
        n.name = names[i];
        for (const char* sub : {"etc", "log", "comm", "spool", "execute/terminated"}) fs::create_directories(n.root + "/" + sub);
        std::ofstream(n.root + "/etc/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << n.root << "/etc/Quarv_config\n";
        std::ofstream(n.root + "/etc/Quarv_admin")
            << n.name << ": type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";
        std::ofstream(n.root + "/etc/Quarv_config")
            << "ADMIN_FILE = " << n.root << "/etc/Quarv_admin\nRELEASEDIR = " << n.root << "\nSTARTD_LOG = " << n.root
            << "/log/StartdLog\nSTARTD_STREAM_PORT = " << port << "\nEXECUTE_DIR = " << n.root
            << "/execute\nSTARTER_LOG = " << n.root << "/log/StarterLog\nSTARTER = " QV_STARTER_PROGRAM
            << "\nMAX_STARTERS = 4\nCLASS = small\nSCHEDD_STREAM_PORT = " << stream_port
            << "\nSCHEDD_STATUS_PORT = " << status_port << "\nPENDING_TX_WAIT = 60\nACCT = A_ON A_DETAIL\n";
        std::vector<std::string> env{"QV_MASTER_CFG=" + n.root + "/etc/Quarv.cfg", "QV_HOSTS_FILE=" + hosts_file,
                                     "QV_NODE_NAME=" + n.name, "QV_CLUSTER_SECRET_FILE=" + secret,
                                     "PATH=/usr/bin:/bin", "QV_STARTER_SCRIPT=" + script};
        if (const char* cat = getenv("QV_CATALOG")) env.push_back(std::string("QV_CATALOG=") + cat);
        n.pid = spawn({QV_STARTD_BIN, "-f", "-c", n.root + "/comm"}, env, n.root + "/stdout");
    }
    bool up = true;
    for (int i = 0; i < count && up; ++i) {
        up = until([&] { return tcpListens(nodes[i].addr, port); }, 600);
        if (!up) fprintf(stderr, "startd_tree_bench: %s did not come up\n", nodes[i].name.c_str());
    }
    const double up_seconds = secondsSince(up_start);
    printf("startd_tree_bench: %d nodes (startd port %d), fan-outs", count, port);
    for (int f : fanouts) printf(" %d", f);
    printf("\n  bring-up: %.2f s\n", up_seconds);
    fflush(stdout);
    if (!up) {
        stopAll(nodes);
        fs::remove_all(dir);
        return 1;
    }
    long idle_rss = 0, idle_threads = 0;
    for (TreeNode& n : nodes) {
        long r = 0, t = 0;
        rssAndThreads(n.pid, r, t);
        idle_rss += r;
        idle_threads += t;
    }
    printf("  idle startd: %.1f MB resident, %.1f threads (mean of %d)\n", idle_rss / 1024.0 / count,
           static_cast<double>(idle_threads) / count, count);

    const std::vector<std::string> below(names.begin() + 1, names.end());
    int k = 0;
    int rc = 0;
    for (int fanout : fanouts) {
        const std::string id = std::string(ScheddName) + "." + std::to_string(900 + k++) + ".0";
        const std::string cue = cue_base + id;
        const std::string run_cue = cue + ".run";
        std::ofstream(script, std::ios::trunc) << "status READY 0\nwait_file " << run_cue << "\nstatus RUNNING 0\nwait_file " << cue
                                               << "\nwait_89\nexit 0 200\n";
        BenchStep s(id, names, 1700100000 + k);
        const auto t0 = Clock::now();
        auto* order = new ScheddJobStartOrder(s.step, 0);
        order->get_ref("bench");
        const int sent = rootSend(order, fanout, names);
        order->rel_ref("bench");
        const double order_sent = secondsSince(t0);
        const bool ready = until([&] { return rec.count(id, Status::STATE_READY) == static_cast<size_t>(count); }, 900);
        const double t_ready = secondsSince(t0);
        const auto r0 = Clock::now();
        std::ofstream(run_cue) << "go\n";
        const bool running =
            ready && until([&] { return rec.count(id, Status::STATE_RUNNING) == static_cast<size_t>(count); }, 900);
        const double t_running = secondsSince(r0);
        printf("  fan-out %d: start order sent %s in %.3f s; every READY at %.3f s%s; from the cue every RUNNING at %.3f s%s\n",
               fanout, sent == 1 ? "whole" : "partly", order_sent, t_ready, ready ? "" : " (not all)", t_running,
               running ? "" : " (not all)");
        if (!running) {
            rc = 1;
            std::ofstream(cue) << "go\n";
            break;
        }
        // Resident memory and threads of the nodes with the step running.
        long srss = 0, sthreads = 0, nstarters = 0, rrss = 0, rthreads = 0;
        for (TreeNode& n : nodes) {
            long r = 0, t = 0;
            if (rssAndThreads(n.pid, r, t)) {
                srss += r;
                sthreads += t;
            }
            for (pid_t p : starterPids(n))
                if (rssAndThreads(p, r, t)) {
                    rrss += r;
                    rthreads += t;
                    ++nstarters;
                }
        }
        printf("    running: startd %.1f MB, %.1f threads; starter %.1f MB, %.1f threads (%ld starters)\n",
               srss / 1024.0 / count, static_cast<double>(sthreads) / count,
               nstarters ? rrss / 1024.0 / nstarters : 0.0, nstarters ? static_cast<double>(rthreads) / nstarters : 0.0,
               nstarters);

        // The verify round trip.
        for (int round = 0; round < 3; ++round) {
            std::map<std::string, int> before = rec.snapshot(id, Status::STATE_RUNNING);
            const auto v0 = Clock::now();
            jobCommand(s, VerifyJobCmd, fanout, names);
            const bool back =
                until([&] { return rec.grown(id, Status::STATE_RUNNING, before) == static_cast<size_t>(count); }, 900);
            printf("    verify round trip %d: %.3f s%s\n", round + 1, secondsSince(v0), back ? "" : " (not all back)");
            if (!back) rc = 1;
        }

        // The first machine ends; the complete order brings the others'.
        std::ofstream(cue) << "go\n";
        until([&] { return rec.count(id, Status::STATE_COMPLETED) >= 1; }, 900);
        const auto c0 = Clock::now();
        jobCommand(s, CompleteJobCmd, fanout, below);
        const bool done = until([&] { return rec.count(id, Status::STATE_COMPLETED) == static_cast<size_t>(count); }, 900);
        const double t_done = secondsSince(c0);
        const bool acct = until([&] { return rec.accounted(id) >= static_cast<size_t>(count - 1); }, 900);
        printf("    complete order to every COMPLETED: %.3f s%s; final accounting of %zu machines below the root at %.3f s%s\n", t_done,
               done ? "" : " (not all)", rec.accounted(id), secondsSince(c0), acct ? "" : " (not all)");
        fflush(stdout);
        if (!done) rc = 1;
        // The step leaves every node before the next one starts.
        for (TreeNode& n : nodes)
            until([&] { return !fs::exists(n.root + "/execute/job_status." + id); }, 300);
    }
    stopAll(nodes);
    schedd.stop();
    HierarchicalCommunique::daemonPort(QV_XactStartd, -1);
    StreamSecurity::reset();
    // QV_TREE_BENCH_KEEP keeps the nodes' directories and logs.
    if (const char* keep = getenv("QV_TREE_BENCH_KEEP"); keep && *keep) {
        printf("  the nodes' directories are kept in %s\n", dir.c_str());
        return rc;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
