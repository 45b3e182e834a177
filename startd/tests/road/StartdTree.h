#pragma once
// A tree of real startds: N Quarv_startd programs, node i on 127.0.0.(base + i),
// each with its own directories and its own starter stand-in in script mode,
// one hosts file that names every node and the test schedd, one cluster
// secret (the test process's) and one startd port that every node binds on
// its own address. The test schedd runs in this process: it builds a step's
// start order and job commands with the schedd's own ScheddJobStartOrder and
// ScheddJobCmd, sends them as one HierarchicalCommunique to the first machine
// with rootSend, and records what comes back on its stream and status ports
// (158, 160, 63, 16, 102), answered as the test says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Fixtures.h"
#include "StartdNode.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/DispatchUsage.h"
#include "job/HierarchicalCommunique.h"
#include "job/Node.h"
#include "job/StatusFile.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/ScheddJobStartOrder.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "sdo/AttributedSetX.h"

namespace treetest {

namespace fs = std::filesystem;

// "prefix" followed by n: the sum of two strings looks like an overlapping
// copy to GCC at -O3.
inline std::string numbered(const char* prefix, int n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

// How the test schedd answers a command.
enum class Answer { One, NetworksAsked, Unknown, Close, Silence };

// A list (158 or 160) as the schedd reads it: who sent it, the step, and
// each machine with its state and whether it carries a dispatch usage.
struct SentList {
    std::string from;
    std::string step;
    int version = 0;
    int acct = 0;
    struct Entry {
        std::string machine;
        Status::state_code state = Status::STATE_IDLE;
        bool usage = false;
        std::vector<std::string> events;
    };
    std::vector<Entry> list;
    bool names(const std::string& m) const {
        for (const Entry& e : list)
            if (e.machine == m) return true;
        return false;
    }
};

// A 158 (accounting false) or 160 to a schedd at the current version.
inline std::optional<SentList> readList(const Received& r, bool accounting) {
    SentList s;
    s.from = r.from;
    BodyReader b = r.reader();
    s.step = b.readString();
    if (!accounting) b.readInt();  // dispatch time
    s.version = b.readInt();
    if (!accounting) s.acct = b.readInt();
    AttributedSetX<QvMachine, Status> list;
    if (!b.ok() || !b.read([&](QvStream& st) { return list.routeFastPath(st) != 0; })) return std::nullopt;
    UiLink<QvMachine>* c = nullptr;
    for (QvMachine* m = list.next(c); m != nullptr; m = list.next(c)) {
        Status* st = list.attribute(c);
        SentList::Entry e;
        e.machine = m->name().data();
        if (st != nullptr) {
            e.state = st->state();
            if (DispatchUsage* du = st->dispatchUsage()) {
                e.usage = true;
                for (int i = 0; i < du->eventCount(); ++i) e.events.emplace_back(du->event(i)->name().data());
            }
        }
        s.list.push_back(e);
    }
    return s;
}

// One parallel step of the test schedd on the named machines, one node each;
// the first node holds the master task.
struct TreeStep {
    RkJob* job;
    RkStep* step;
    std::string id;
    time_t dispatched;
    TreeStep(const std::string& step_id, const std::vector<std::string>& machines, const std::string& schedd,
             time_t when, bool interactive = false, int version = 238)
        : id(step_id), dispatched(when) {
        job = new RkJob();
        job->get_ref("test");
        job->id(string(step_id.substr(0, step_id.rfind('.')).c_str()));
        job->scheddHost(string(schedd.c_str()));
        if (interactive) job->stepType(Job::INTERACTIVE);
        auto* cred = new Credential;
        cred->uid(0);
        cred->userName(string("root"));
        job->credential(*cred);
        step = new RkStep();
        step->id(string(step_id.c_str()));
        job->addStep(step);
        step->dispatched(when);
        // Accounting in detail: the periodic pass goes up the tree too.
        step->setAcctingBits(Step::ACCTING_ON | Step::ACCTING_DETAIL);
        step->getStepVars().jobClass = "small";
        step->getStepVars().stepCpuLimit.hard = step->getStepVars().stepCpuLimit.soft = 100;
        ScheddMachine::installCreator();
        int index = 0;
        for (const std::string& name : machines) {
            ScheddMachine* m = scheddtest::addMachine(step, name.c_str(), Status::STATE_IDLE);
            m->setVersion(version);
            auto* n = new Node;
            n->name(string(name.c_str()));
            n->setInitiatorCount(1);
            n->index(index);
            UiLink<QvMachine>* link = nullptr;
            n->addMachine(*m, link);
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
    ~TreeStep() { job->rel_ref("test"); }
    TreeStep(const TreeStep&) = delete;
    TreeStep& operator=(const TreeStep&) = delete;
};

// A node's place in a tree: the fields its status file records.
struct Place {
    int level = -1;
    std::string parent;
    int children = 0;
    std::vector<std::string> all;  // the node, then its part of the tree
};

// Every node's place when the originator sends list (the machines, in order)
// to the first one with this fan-out.
inline std::map<std::string, Place> placesOf(const std::vector<std::string>& machines, const std::string& schedd,
                                             int fanout) {
    std::map<std::string, Place> out;
    std::function<void(const Vector<string>&, int, const std::string&)> walk =
        [&](const Vector<string>& list, int level, const std::string& parent) {
            Place p;
            p.level = level;
            p.parent = parent;
            p.children = std::min(fanout, list.size() - 1);
            for (int i = 0; i < list.size(); ++i) p.all.emplace_back(list[i].data());
            out[list[0].data()] = p;
            for (int k = 1; k <= p.children; ++k)
                walk(HierarchicalCommunique::subtree(list, k, fanout), level + 1, list[0].data());
        };
    Vector<string> root(0, 5);
    for (const std::string& m : machines) root.insert(string(m.c_str()));
    if (root.size() > 0) walk(root, 0, schedd);
    return out;
}

// A starter script: READY and RUNNING seconds apart, then the step runs
// until the cue file appears and ends COMPLETED.
inline std::string scriptUntil(const std::string& cue) {
    std::string s = "status READY 3000\nstatus RUNNING 3000\nwait_file ";
    s += cue;
    s += "\ntasks_ended 100\nstatus COMPLETED 100\nexit 0 500\n";
    return s;
}

// Polls until done, at most seconds.
inline bool eventually(const std::function<bool()>& done, int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

class StartdTree {
public:
    struct Options {
        int nodes = 16;
        // Node i is on 127.0.0.(base + i); the schedd on the address after the last.
        int base = 170;
        // Added to every node's configuration.
        std::string config;
        // Every node's environment (QV_BARRIER, say).
        std::vector<std::string> env;
        // The starters' script (every node's, unless prepare changes it).
        std::string script;
        // Changes node i before it starts.
        std::function<void(int, StartdNode&)> prepare;
    };

    explicit StartdTree(Options o) : opt_(std::move(o)) {
        ScheddMachine::installCreator();
        char tmpl[] = "/tmp/startd-tree-XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d ? d : "";
        schedd_address = numbered("127.0.0.", opt_.base + opt_.nodes);
        schedd_name = numbered("schedd", opt_.base + opt_.nodes);
        for (int i = 0; i < opt_.nodes; ++i) names.push_back(numbered("node", opt_.base + i));
        std::string hosts;
        for (int i = 0; i < opt_.nodes; ++i) hosts += numbered("127.0.0.", opt_.base + i) + " " + names[i] + "\n";
        hosts += schedd_address + " " + schedd_name + "\n";
        hosts_file = dir + "/hosts";
        std::ofstream(hosts_file) << hosts;
        setenv("QV_HOSTS_FILE", hosts_file.c_str(), 1);
        HostResolver::setLocalName(schedd_name.c_str());
        if (!opt_.script.empty()) {
            script_file = dir + "/script";
            std::ofstream(script_file) << opt_.script;
        }
        stream_port = schedd.listenTcp(schedd_address.c_str());
        status_port = schedd.listenTcp(schedd_address.c_str());
        for (int cmd : {HierarchicalStatusCmd, HierarchicalAcctCmd, JobStatusCmd, BarrierCmd, HierarchicalFailureCmd,
                        AcctUpdateCmd})
            schedd.on(cmd, [this, cmd](Exchange& x) { serve(cmd, x); });
        for (int attempt = 0; attempt < 4 && !started; ++attempt) started = bringUp();
    }

    ~StartdTree() {
        {
            std::lock_guard<std::mutex> g(lock_);
            ending_ = true;
        }
        silent_.notify_all();
        for (auto& n : nodes) stopNode(*n, SIGKILL);
        schedd.stop();
        HierarchicalCommunique::daemonPort(QV_XactStartd, -1);
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    StartdTree(const StartdTree&) = delete;
    StartdTree& operator=(const StartdTree&) = delete;

    // How the schedd answers cmd from now on (1 by default).
    void answer(int cmd, Answer a) {
        std::lock_guard<std::mutex> g(lock_);
        answers_[cmd] = a;
    }
    // The networks ints read after a 99.
    std::vector<int> networks() const {
        std::lock_guard<std::mutex> g(lock_);
        return networks_;
    }

    // The start order of step, sent to its first machine with the fan-out;
    // rootSend's result.
    int start(TreeStep& t, int fanout, const std::vector<std::string>& machines) {
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        const int rc = send(order, fanout, machines);
        order->rel_ref("test");
        return rc;
    }
    // A job command on the step, fanned out the same way: failed names the
    // nodes it reports as failed, sig the signal it carries (0: none).
    int command(TreeStep& t, int cmd, int fanout, const std::vector<std::string>& machines,
                const std::vector<std::string>& failed = {}, int sig = 0) {
        auto* jc = new ScheddJobCmd(string(t.id.c_str()), cmd, t.dispatched);
        jc->get_ref("test");
        for (const std::string& f : failed) jc->failNodes().insert(string(f.c_str()));
        if (sig != 0) jc->signal(sig, 1);
        const int rc = send(jc, fanout, machines);
        jc->rel_ref("test");
        return rc;
    }
    // Rewrites the starters' script (for the steps started from now on).
    void script(const std::string& text) const { std::ofstream(script_file, std::ios::trunc) << text; }

    // Every list of that command received so far, decoded.
    std::vector<SentList> lists(int cmd) const {
        std::vector<SentList> out;
        for (const Received& r : schedd.received())
            if (r.command == cmd)
                if (auto l = readList(r, cmd == HierarchicalAcctCmd)) out.push_back(*l);
        return out;
    }
    // Waits until done holds over the lists of cmd (bounded).
    bool waitLists(int cmd, const std::function<bool(const std::vector<SentList>&)>& done, int seconds = 120) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done(lists(cmd))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done(lists(cmd));
    }
    // The machines named in state by the lists of cmd, each as often as named.
    std::map<std::string, int> named(int cmd, Status::state_code state) const {
        std::map<std::string, int> out;
        for (const SentList& l : lists(cmd))
            for (const SentList::Entry& e : l.list)
                if (e.state == state) ++out[e.machine];
        return out;
    }
    size_t count(int cmd) const {
        size_t n = 0;
        for (const Received& r : schedd.received()) n += r.command == cmd ? 1 : 0;
        return n;
    }

    // A node's log, and a wait for a text in it.
    std::string log(int i) const { return StartdNode::read(nodes[i]->log()); }
    // Every node's log, each under its name.
    std::string logs() const {
        std::string all;
        for (size_t i = 0; i < nodes.size(); ++i) all += "---- " + names[i] + "\n" + log(static_cast<int>(i));
        return all;
    }
    // The step's 63s at the schedd: (sender, state).
    std::vector<std::pair<std::string, int>> statuses63(const std::string& id) const {
        std::vector<std::pair<std::string, int>> out;
        for (const Received& r : schedd.received()) {
            if (r.command != JobStatusCmd) continue;
            BodyReader b = r.reader();
            if (b.readString() != id) continue;
            b.readInt();
            const int version = b.readInt();
            b.readInt();
            Status fast;
            if (version >= 220 && b.read([&](QvStream& s) { return fast.routeFastPath(s) != 0; }))
                out.emplace_back(r.from, fast.state());
        }
        return out;
    }
    bool logHas(int i, const std::string& text, int seconds = 120) const {
        return nodes[i]->waitFor(nodes[i]->log(), text, seconds);
    }
    // Waits until text is in the log of every node.
    bool allLogsHave(const std::string& text, int seconds = 120) const {
        for (int i = 0; i < opt_.nodes; ++i)
            if (!logHas(i, text, seconds)) return false;
        return true;
    }
    // Every starter piece's text on node i.
    std::string starterLogs(int i) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(nodes[i]->root + "/log", ec))
            if (e.path().filename().string().rfind("StarterLog.", 0) == 0) all += StartdNode::read(e.path().string());
        return all;
    }
    bool starterLogHas(int i, const std::string& text, int seconds = 120) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (starterLogs(i).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string execDir(int i) const { return nodes[i]->root + "/execute"; }
    std::string statusFile(int i, const std::string& id) const { return execDir(i) + "/job_status." + id; }
    int index(const std::string& name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i);
        return -1;
    }

    // Kills node i's startd (its starters live on) / starts it again on its
    // directories; true when it listens again.
    void kill(int i) { nodes[i]->stop(SIGKILL); }
    bool restart(int i) {
        nodes[i]->start({"-f", "-c", nodes[i]->comm()});
        return listening(i, 120);
    }
    // Stops node i with SIGTERM: its exit code (-2 when it did not end in time).
    int terminate(int i, int seconds = 120) { return nodes[i]->stop(SIGTERM, seconds); }

    std::vector<std::unique_ptr<StartdNode>> nodes;
    std::vector<std::string> names;
    std::string dir, hosts_file, script_file, schedd_name, schedd_address;
    Peer schedd;
    int stream_port = -1, status_port = -1;
    // The startd port every node binds.
    int port = -1;
    bool started = false;

private:
    int send(HierarchicalData* data, int fanout, const std::vector<std::string>& machines) {
        auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        hc->get_ref("test");
        hc->originator(string(schedd_name.c_str()));
        hc->scheddHost(string(schedd_name.c_str()));
        hc->fanout(fanout);
        for (const std::string& m : machines) hc->addDestination(string(m.c_str()));
        hc->data(data);
        const int rc = hc->rootSend();
        hc->rel_ref("test");
        return rc;
    }

    void serve(int cmd, Exchange& x) {
        Answer a = Answer::One;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = answers_.find(cmd);
            if (it != answers_.end()) a = it->second;
        }
        switch (a) {
        case Answer::One: x.answer(1); break;
        case Answer::NetworksAsked: {
            if (!x.answer(99)) break;
            std::optional<BodyReader> more = x.nextRecord();
            if (more) {
                const int n = more->readInt();
                std::lock_guard<std::mutex> g(lock_);
                networks_.push_back(n);
            }
            break;
        }
        case Answer::Unknown: x.answer(-1); break;
        case Answer::Close: x.hangUp(); break;
        case Answer::Silence: {
            std::unique_lock<std::mutex> lk(lock_);
            silent_.wait_for(lk, std::chrono::seconds(300), [this] { return ending_; });
            break;
        }
        }
    }

    static bool bindable(const std::string& address, int p) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    // One port free on every node's address.
    int pickPort() const {
        for (int tries = 0; tries < 50; ++tries) {
            const int p = qvtest::freePortBelowEphemeral(numbered("127.0.0.", opt_.base).c_str());
            bool all = true;
            for (int i = 0; all && i < opt_.nodes; ++i) all = bindable(numbered("127.0.0.", opt_.base + i), p);
            if (all) return p;
        }
        return -1;
    }

    bool listening(int i, int seconds) const {
        StartdNode& n = *nodes[i];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (n.streamPortListens() && n.unixStreamListens()) return true;
            int st = 0;
            if (n.pid > 0 && waitpid(n.pid, &st, WNOHANG) == n.pid) {
                n.pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Makes and starts every node on one port; false (every node stopped)
    // when one of them does not come up, another process may hold the port.
    bool bringUp() {
        for (auto& n : nodes) stopNode(*n, SIGKILL);
        nodes.clear();
        port = pickPort();
        if (port < 0) return false;
        HierarchicalCommunique::daemonPort(QV_XactStartd, port);
        const char* secret = getenv(StreamSecurity::SecretFileVariable);
        for (int i = 0; i < opt_.nodes; ++i) {
            auto n = std::make_unique<StartdNode>(opt_.base + i);
            n->port = port;
            const std::string exec = n->root + "/execute";
            fs::create_directories(exec + "/terminated");
            n->config_text = "ADMIN_FILE = " + n->root + "/etc/Quarv_admin\nRELEASEDIR = " + n->root +
                             "\nSTARTD_LOG = " + n->log() + "\nSTARTD_STREAM_PORT = " + std::to_string(port) +
                             "\nEXECUTE_DIR = " + exec + "\nSTARTD_DEBUG = 0x20000320040\nSTARTER_LOG = " + n->root +
                             "/log/StarterLog\nSTARTER = " QV_STARTER_PROGRAM "\nMAX_STARTERS = 4\nCLASS = small\n" +
                             "SCHEDD_STREAM_PORT = " + std::to_string(stream_port) +
                             "\nSCHEDD_STATUS_PORT = " + std::to_string(status_port) + "\n" + opt_.config;
            fs::copy_file(hosts_file, n->root + "/etc/hosts", fs::copy_options::overwrite_existing);
            if (secret != nullptr) fs::copy_file(secret, n->root + "/etc/secret", fs::copy_options::overwrite_existing);
            n->extra_env = opt_.env;
            if (!script_file.empty()) n->extra_env.push_back("QV_STARTER_SCRIPT=" + script_file);
            if (opt_.prepare) opt_.prepare(i, *n);
            nodes.push_back(std::move(n));
        }
        for (auto& n : nodes) n->start({"-f", "-c", n->comm()});
        for (int i = 0; i < opt_.nodes; ++i)
            if (!listening(i, 180)) {
                for (auto& n : nodes) stopNode(*n, SIGKILL);
                return false;
            }
        return true;
    }

    // Stops the startd and the starters it left.
    static void stopNode(StartdNode& n, int sig) {
        n.stop(sig);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(n.root + "/log", ec)) {
            const std::string f = e.path().filename().string();
            if (f.rfind("StarterLog.", 0) == 0) {
                const int pid = std::atoi(f.c_str() + 11);
                if (pid > 1) ::kill(pid, SIGKILL);
            }
        }
    }

    Options opt_;
    mutable std::mutex lock_;
    std::condition_variable silent_;
    bool ending_ = false;
    std::map<int, Answer> answers_;
    std::vector<int> networks_;
};

}  // namespace treetest
