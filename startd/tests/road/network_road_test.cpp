// A step with network usages on a real startd whose node has switch
// adapters (descriptions and interface states in a fixture tree under its
// system prefix) and the network-table loader stand-in: its local tables
// built from the node's windows, loaded before its READY goes out, its
// windows disabled and enabled by a preempt and a resume, and unloaded and
// freed at its end; a refused load, an end-point count the loader cannot
// serve, a restart of the startd while the step runs, and an unload that
// fails at the step's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "RoadNode.h"
#include "job/QvNetworkUsage.h"
#include "job/Task.h"
#include "job/TaskInstance.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700001500;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    fs::rename(tmp, path);
}

bool waitUntil(const std::function<bool()>& done, int seconds = 120) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string description(int logical, const std::string& state = "READY") {
    std::string d = "network_id 7\nlogical_id ";
    d += std::to_string(logical);
    d += "\nktb_type 32\ndriver ib_ipath\nwindow_size 4096 65536\nmemory 1048576\nwindows";
    for (int i = 0; i < 16; ++i) {
        d += " ";
        d += std::to_string(i);
    }
    d += "\nstate ";
    d += state;
    d += "\n";
    return d;
}

// One line of the loader's journal.
struct Call {
    std::string call, adapter, windows, step, table;
    int entries = -1;
    int rc = 0;
};

std::vector<Call> journalOf(const std::string& path) {
    std::vector<Call> out;
    std::istringstream in(readAll(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        Call c;
        w >> c.call;
        for (std::string f; w >> f;) {
            const size_t eq = f.find('=');
            if (eq == std::string::npos) continue;
            const std::string k = f.substr(0, eq), v = f.substr(eq + 1);
            if (k == "adapter") c.adapter = v;
            else if (k == "window") c.windows = v;
            else if (k == "step") c.step = v;
            else if (k == "table") c.table = v;
            else if (k == "entries") c.entries = std::atoi(v.c_str());
            else if (k == "rc") c.rc = std::atoi(v.c_str());
        }
        out.push_back(c);
    }
    return out;
}

std::vector<Call> callsOf(const std::vector<Call>& all, const std::string& call) {
    std::vector<Call> out;
    for (const Call& c : all)
        if (c.call == call) out.push_back(c);
    return out;
}

// How many comma-separated window ids.
int windowCount(const std::string& ids) {
    if (ids.empty() || ids == "-") return 0;
    return 1 + static_cast<int>(std::count(ids.begin(), ids.end(), ','));
}

// The step and state of a 63 (the fast path at version 238) and its
// messages.
struct SentStatus {
    std::string step;
    int state = -1;
    std::vector<std::string> messages;
};

std::optional<SentStatus> statusOf(const Received& got) {
    if (got.command != JobStatusCmd) return std::nullopt;
    BodyReader b = got.reader();
    SentStatus out;
    out.step = b.readString();
    b.readInt();
    b.readInt();
    b.readInt();
    Status st;
    if (!b.read([&](QvStream& s) { return st.routeFastPath(s) != 0; })) return std::nullopt;
    out.state = static_cast<int>(st.state());
    int cursor = 0;
    for (const string* m = st.firstMessage(cursor); m != nullptr; m = st.nextMessage(cursor))
        out.messages.emplace_back(m->data());
    return out;
}

// A node with eth0 up, the switch adapters ib0 and ib1 (network 7, logical
// ids 3 and 4, windows 0 to 15) grouped by agg0, the loader's directory,
// the fake resource manager for its reports and a mail drop.
struct NetRoad {
    std::string sys, ktb, mail_dir, cue, script;
    std::unique_ptr<Road> road;
    explicit NetRoad(const std::string& starter_script, const std::string& extra = "",
                     const std::function<void(const std::string& sys)>& fixture = {}) {
        char tmpl[] = "/tmp/qv-netroad-XXXXXX";
        const std::string work = mkdtemp(tmpl);
        mail_dir = work + "/mail";
        cue = work + "/cue";
        script = work + "/script";
        fs::create_directories(mail_dir);
        std::string text = starter_script;
        for (size_t at = text.find("CUE"); at != std::string::npos; at = text.find("CUE"))
            text.replace(at, 3, cue);
        std::ofstream(script) << text;
        std::vector<std::string> env{"QV_STARTER_SCRIPT=" + script, "QV_MAIL_PROGRAM=" QV_MAILDROP_PROGRAM,
                                     "QV_MAILDROP_DIR=" + mail_dir};
        road = std::make_unique<Road>(
            "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nQUARV_ADMIN = root\n" + extra, env,
            [&](StartdNode& node) {
                sys = node.root + "/sys";
                ktb = sys + "/var/run/quarv/ktb";
                fs::create_directories(ktb);
                // The measurements read the prefix's /proc and /dev: the real ones.
                fs::create_directory_symlink("/proc", sys + "/proc");
                fs::create_directory_symlink("/dev", sys + "/dev");
                for (const char* i : {"eth0", "ib0", "ib1"}) put(sys + "/sys/class/net/" + i + "/operstate", "up\n");
                put(sys + "/var/run/quarv/vnsd/ib0", description(3));
                put(sys + "/var/run/quarv/vnsd/ib1", description(4));
                if (fixture) fixture(sys);
                node.extra_env.push_back("QV_SYSROOT=" + sys);
                node.admin_text = node.name +
                                  ": type = machine\n  machine_group = frame1\n  adapters = eth0 agg0\n"
                                  "frame1: type = machine_group\n"
                                  "eth0: type = adapter\n  adapter_kind = ethernet\n  interface_name = eth0\n"
                                  "  network_type = ethernet\n"
                                  "agg0: type = adapter\n  adapter_kind = aggregate\n  managed_adapters = ib0 ib1\n"
                                  "ib0: type = adapter\n  adapter_kind = switch\n  interface_name = ib0\n"
                                  "ib1: type = adapter\n  adapter_kind = switch\n  interface_name = ib1\n";
                std::ofstream(node.root + "/etc/hosts", std::ios::app) << "127.0.0.24 rm24\n";
                node.startManager();
            });
        work_dir = work;
    }
    ~NetRoad() {
        road.reset();
        std::error_code ec;
        fs::remove_all(work_dir, ec);
    }
    Road& r() { return *road; }
    std::string journalPath() const { return ktb + "/journal"; }
    std::vector<Call> journal() const { return journalOf(journalPath()); }
    std::string manager() const { return StartdNode::read(road->node.manager()); }
    // The free windows of ib0 and ib1 in the first report that comes after
    // the manager's output had `after` bytes and satisfies want.
    bool reportShowsFree(size_t after, const std::string& free, int seconds = 120) {
        return waitUntil(
            [&] {
                const std::string m = manager();
                return m.size() > after && m.find(free, after) != std::string::npos;
            },
            seconds);
    }
    void go() { std::ofstream(cue) << "go"; }
    // The node has reported its switch adapters with their windows: a step
    // sent now finds them (as a schedd's would, which learns the node from
    // its reports).
    bool reported() { return reportShowsFree(0, "ib0:67:READY:16 ib1:67:READY:16"); }
    std::vector<std::string> mails() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mail_dir, ec)) out.push_back(readAll(e.path().string()));
        return out;
    }
    std::string work_dir;
};

// The step: on node31, a master and a task of two instances (ids 0 and 1),
// two end points, a user-space switch network of two instances and an IP
// ethernet network.
struct NetStep {
    TestStep t;
    explicit NetStep(const std::string& id, int endpoints = 2) : t(id, {"node31"}, 238, Dispatched, 3) {
        t.step->endpoints(endpoints);
        ContextList<Node>::cursor_t c = nullptr;
        Node* node = t.step->nodes().next(c);
        auto* master = new Task(Task::MASTER);
        auto* mi = new TaskInstance(0);
        mi->machineName(String("node31"));
        master->addInstance(mi);
        node->addTask(master);
        auto* task = new Task(Task::OTHER);
        task->numTasks(2);
        for (int i : {0, 1}) {
            auto* ti = new TaskInstance(i);
            ti->machineName(String("node31"));
            task->addInstance(ti);
        }
        node->addTask(task);
        auto* sw = new QvNetworkUsage;
        sw->setNetworkId(7);
        sw->setSubsystem(QvNetworkUsage::US);
        sw->setProtocols(string("MPI"));
        sw->setInstances(2);
        sw->setAdapterMemory(4096);
        sw->setNetworkType(QvNetworkUsage::SWITCH_NETWORK);
        sw->setContextId(0);
        t.step->addNetworkUsage(sw);
        auto* ip = new QvNetworkUsage;
        ip->setNetworkId(7);
        ip->setSubsystem(QvNetworkUsage::IP);
        ip->setProtocols(string("LAPI"));
        ip->setInstances(1);
        ip->setNetworkType(QvNetworkUsage::ETHERNET_NETWORK);
        ip->setContextId(1);
        t.step->addNetworkUsage(ip);
    }
    int send(Road& r) {
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        const int ack = r.send(order, {"node31"});
        order->rel_ref("test");
        return ack;
    }
};

// The first display of each complete table in a piece of the log: its
// kind, identity, network and step, and its entries.
std::map<std::string, std::vector<std::string>> tablesShown(const std::string& log) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(log);
    std::vector<std::string>* at = nullptr;
    bool ip = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("NTBL: QvSwitchTable", 0) == 0 && line.find(": 4 of 4 tasks") != std::string::npos) {
            // The saved records keep no protocol instance: it is not
            // compared.
            const std::string head = line.substr(0, line.find(" instance "));
            at = out.count(head) ? nullptr : &out[head];
            ip = head.find("QvSwitchTableIP") != std::string::npos;
        } else if (line.rfind("NTBL:   task", 0) == 0) {
            // An IP entry's record keeps no window index.
            if (ip) {
                const size_t i = line.find(" index "), l = line.find(" logical id ");
                if (i != std::string::npos && l != std::string::npos) line.erase(i, l - i);
            }
            if (at != nullptr) at->push_back(line);
        } else if (line.rfind("NTBL", 0) == 0) {
            // Lines of other threads may come between a table's lines.
            at = nullptr;
        }
    }
    return out;
}

// The statuses of the step seen so far at the schedd.
std::vector<SentStatus> statusesOf(Road& r, const std::string& id) {
    std::vector<SentStatus> out;
    for (const Received& got : r.schedd.received()) {
        auto st = statusOf(got);
        if (st && st->step == id) out.push_back(*st);
    }
    return out;
}

bool statusReaches(Road& r, const std::string& id, int state, int seconds = 120) {
    return waitUntil(
        [&] {
            for (const SentStatus& s : statusesOf(r, id))
                if (s.state == state) return true;
            return false;
        },
        seconds);
}

// One order for the step from the schedd's address (answered nothing).
void order(Road& r, int command, const std::string& id) {
    auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.32");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(command).from(QV_XactSchedd).to(QV_XactStartd).putString(id)));
    c->endOfTransmission();
}

// The windows of the calls, per adapter.
std::map<std::string, int> windowsPerAdapter(const std::vector<Call>& calls) {
    std::map<std::string, int> out;
    for (const Call& c : calls) out[c.adapter] += windowCount(c.windows);
    return out;
}

}  // namespace

TEST(NetworkRoad, TablesAreBuiltLoadedBeforeReadyPreemptedResumedAndFreedAtTheEnd) {
    NetRoad n("status READY 20\nstatus RUNNING 20\nwait_file CUE\nstatus COMPLETED 20\nexit 0 0\n");
    ASSERT_TRUE(n.r().started) << StartdNode::read(n.r().node.root + "/stderr");
    Road& r = n.r();
    // Before the step: all 16 windows of each member are free.
    ASSERT_TRUE(n.reportShowsFree(0, " free ib0=16 ib1=16")) << n.manager() << r.log();

    const std::string id = "schedd32.150.0";
    NetStep s(id);
    ASSERT_EQ(1, s.send(r));
    // The loads are all in the journal when READY reaches the schedd.
    std::vector<Call> at_ready;
    ASSERT_TRUE(waitUntil([&] {
        for (const SentStatus& st : statusesOf(r, id))
            if (st.state == Status::STATE_READY) {
                at_ready = n.journal();
                return true;
            }
        return false;
    })) << r.log();
    const std::vector<Call> loads = callsOf(at_ready, "load");
    // Two user-space tables: one load line per table and adapter, each with
    // the table's 4 entries. agg0 fills its first member before the next,
    // so both tables sit on ib0 alone here: one line each. The IP table
    // goes to eth0, a plain adapter that does not call the loader.
    ASSERT_EQ(2u, loads.size()) << readAll(n.journalPath()) << r.log();
    std::map<std::string, int> tables;
    for (const Call& c : loads) {
        EXPECT_EQ(c.step, id);
        EXPECT_EQ(c.entries, 4);
        EXPECT_EQ(c.rc, 0);
        ++tables[c.table];
    }
    EXPECT_EQ(tables, (std::map<std::string, int>{{"(0,0)", 1}, {"(0,1)", 1}}));
    // 8 windows, from agg0's members.
    const std::map<std::string, int> loaded = windowsPerAdapter(loads);
    EXPECT_EQ(loaded, (std::map<std::string, int>{{"ib0", 8}})) << readAll(n.journalPath());
    // Three local tables, saved with their 4 entries each: 3 headers and
    // 12 entry records in the status file.
    {
        StatusFile f(r.statusFile(id).c_str());
        int records = -1;
        EXPECT_EQ(0, f.restore(StatusFile::NETWORK_TABLES_SIZE, records));
        EXPECT_EQ(15, records);
    }
    // 8 distinct windows of ib0, none of ib1.
    {
        std::string all;
        for (const Call& c : loads) all += (all.empty() ? "" : ",") + c.windows;
        EXPECT_EQ(all, "0,2,4,6,1,3,5,7");
    }
    ASSERT_TRUE(statusReaches(r, id, Status::STATE_RUNNING)) << r.log();

    // 95 disables the windows and checks them; 96 enables them. On an
    // InfiniBand node the stop and the resume act through the step's first
    // table: a disable and a check until preempted (3), an enable and a
    // check until running (0), on (0,0).
    order(r, JobPreemptCmd, id);
    ASSERT_TRUE(waitUntil([&] { return callsOf(n.journal(), "check_for_disable").size() >= 1; }))
        << readAll(n.journalPath()) << r.log();
    ASSERT_TRUE(r.starterLogHas("95")) << r.starterLogs();
    order(r, JobResumeCmd, id);
    ASSERT_TRUE(waitUntil([&] { return callsOf(n.journal(), "check_for_disable").size() >= 2; }))
        << readAll(n.journalPath()) << r.log();
    {
        const std::vector<Call> j = n.journal();
        std::vector<std::string> acts;
        for (const Call& c : j)
            if (c.call == "disable" || c.call == "check_for_disable" || c.call == "enable")
                acts.push_back(c.call + " " + c.adapter + " " + c.windows + " " + c.table + " " + std::to_string(c.rc));
        EXPECT_EQ(acts, (std::vector<std::string>{"disable ib0 0,2,4,6 (0,0) 0", "check_for_disable ib0 0,2,4,6 (0,0) 3",
                                                  "enable ib0 0,2,4,6 (0,0) 0", "check_for_disable ib0 0,2,4,6 (0,0) 0"}))
            << readAll(n.journalPath());
    }
    // The stop went well (no suspension error reported).
    EXPECT_TRUE(r.logHas("stop: Suspended Starter ")) << r.log();
    EXPECT_EQ(r.log().find("Reporting job suspension error to administrators."), std::string::npos);

    // The end: one unload and one free per table and adapter, and the
    // windows are free again: the next step gets the same ones.
    n.go();
    ASSERT_TRUE(statusReaches(r, id, Status::STATE_COMPLETED)) << r.log();
    ASSERT_TRUE(waitUntil([&] { return callsOf(n.journal(), "free").size() >= loads.size(); }))
        << readAll(n.journalPath()) << r.log();
    const std::vector<Call> j = n.journal();
    EXPECT_EQ(callsOf(j, "unload").size(), loads.size()) << readAll(n.journalPath());
    EXPECT_EQ(callsOf(j, "free").size(), loads.size());
    EXPECT_EQ(windowsPerAdapter(callsOf(j, "unload")), loaded);
    EXPECT_EQ(windowsPerAdapter(callsOf(j, "free")), loaded);
    for (const Call& c : callsOf(j, "free")) EXPECT_EQ(c.rc, 0);

    const std::string next = "schedd32.151.0";
    NetStep again(next);
    ASSERT_EQ(1, again.send(r));
    ASSERT_TRUE(waitUntil([&] {
        size_t got = 0;
        for (const Call& c : callsOf(n.journal(), "load")) got += c.step == next;
        return got == loads.size();
    })) << readAll(n.journalPath()) << r.log();
    std::vector<std::string> windows;
    for (const Call& c : callsOf(n.journal(), "load"))
        if (c.step == next) windows.push_back(c.adapter + ":" + c.windows);
    EXPECT_EQ(windows, (std::vector<std::string>{"ib0:0,2,4,6", "ib0:1,3,5,7"}));
    ASSERT_TRUE(statusReaches(r, next, Status::STATE_COMPLETED)) << r.log();
}

// The startd hands the rejection to the step's starter (237) with code 10's
// text; the starter stand-in, once it has the 237, plays the starter's
// answer and reports REJECTED. The READY it sent before never reaches the
// schedd: the tables were not all loaded.
TEST(NetworkRoad, ARefusedLoadRejectsTheStepWithCode10) {
    const std::string reason = "windows are in use by the runtime";
    NetRoad n("status READY 20\nwait_file CUE\nstatus REJECTED 0\nexit 0 0\n", "",
              [&](const std::string& sys) { put(sys + "/var/run/quarv/ktb/faults", "refuse_load ib0 " + reason + "\n"); });
    ASSERT_TRUE(n.r().started) << StartdNode::read(n.r().node.root + "/stderr");
    Road& r = n.r();
    ASSERT_TRUE(n.reported()) << n.manager();
    const std::string id = "schedd32.152.0";
    NetStep s(id);
    ASSERT_EQ(1, s.send(r));
    ASSERT_TRUE(r.starterLogHas("reject message: node31: Startd could not load the adapter windows.\n"))
        << r.starterLogs() << r.log();
    EXPECT_TRUE(r.logHas("Load switch table failed for step " + id + ", reason " + reason + ".\n")) << r.log();
    // The heading and the reason are two log lines, and another thread's
    // line may come between them: each is looked for on its own.
    EXPECT_TRUE(r.logHas("Job step " + id + " is being rejected for the following reason:\n")) << r.log();
    EXPECT_TRUE(r.logHas("node31: Startd could not load the adapter windows.\n")) << r.log();
    // The starter's READY came in and was held.
    ASSERT_TRUE(r.logHas("@@@ JOB_STATUS: Status READY, received from Step id " + id + ".\n")) << r.log();
    n.go();
    ASSERT_TRUE(statusReaches(r, id, Status::STATE_REJECTED)) << r.log();
    for (const SentStatus& st : statusesOf(r, id)) EXPECT_NE(st.state, Status::STATE_READY);
    // The refused load is in the journal, with no window left loaded.
    const std::vector<Call> loads = callsOf(n.journal(), "load");
    ASSERT_FALSE(loads.empty()) << readAll(n.journalPath());
    for (const Call& c : loads) EXPECT_NE(c.rc, 0) << readAll(n.journalPath());
}

TEST(NetworkRoad, TwoEndPointsOnALoaderBelow1200AreRefusedAtAcceptance) {
    NetRoad n("status READY 20\nexit 0 0\n", "",
              [](const std::string& sys) { put(sys + "/var/run/quarv/ktb/version", "1100\n"); });
    ASSERT_TRUE(n.r().started) << StartdNode::read(n.r().node.root + "/stderr");
    Road& r = n.r();
    ASSERT_TRUE(n.reported()) << n.manager();
    const std::string id = "schedd32.153.0";
    NetStep s(id);
    ASSERT_EQ(1, s.send(r));
    ASSERT_TRUE(r.logHas(":Endpoints = 2 is not supported with KTB version = 1100. Step " + id +
                         " will be REJECTED.\n"))
        << r.log();
    // Nothing was built or loaded, and no starter ran for it.
    EXPECT_TRUE(callsOf(n.journal(), "load").empty()) << readAll(n.journalPath());
    EXPECT_EQ(r.log().find("JOB_START: Step " + id + ": Starting."), std::string::npos);
}

TEST(NetworkRoad, ARestartedStartdRestoresTheSavedTablesAndTheAdaptersConsumeThem) {
    NetRoad n("status READY 20\nstatus RUNNING 20\nwait_file CUE\nstatus COMPLETED 20\nexit 0 0\n");
    ASSERT_TRUE(n.r().started) << StartdNode::read(n.r().node.root + "/stderr");
    Road& r = n.r();
    ASSERT_TRUE(n.reported()) << n.manager();
    const std::string id = "schedd32.154.0";
    NetStep s(id);
    ASSERT_EQ(1, s.send(r));
    ASSERT_TRUE(statusReaches(r, id, Status::STATE_RUNNING)) << r.log();
    const std::vector<Call> loads = callsOf(n.journal(), "load");
    ASSERT_EQ(2u, loads.size()) << readAll(n.journalPath());
    // What the status file saved.
    {
        StatusFile f(r.statusFile(id).c_str());
        int records = -1;
        ASSERT_EQ(0, f.restore(StatusFile::NETWORK_TABLES_SIZE, records));
        ASSERT_EQ(15, records);
    }

    // SIGKILL while the step runs; the starter stays.
    ASSERT_EQ(r.node.stop(SIGKILL), 128 + SIGKILL);
    const size_t mark = r.log().size();
    r.node.start({"-f", "-c", r.node.comm()});
    ASSERT_TRUE(waitUntil([&] {
        const std::string l = r.log();
        return l.size() > mark && l.find("**          QUARV_STARTD STARTING UP          **", mark) != std::string::npos;
    })) << r.log();
    // One consume per table and adapter, of the windows the loads had.
    ASSERT_TRUE(waitUntil([&] { return callsOf(n.journal(), "consume").size() >= loads.size(); }))
        << readAll(n.journalPath()) << r.log().substr(mark);
    {
        std::vector<std::string> consumed, loaded;
        for (const Call& c : callsOf(n.journal(), "consume")) {
            EXPECT_EQ(c.step, id);
            consumed.push_back(c.adapter + ":" + c.windows + ":" + c.table);
        }
        for (const Call& c : loads) loaded.push_back(c.adapter + ":" + c.windows + ":" + c.table);
        EXPECT_EQ(consumed, loaded) << readAll(n.journalPath());
    }
    // The rebuilt step's tables are the built ones: kind, identity and
    // entries.
    {
        const std::string before = r.log().substr(0, mark), after = r.log().substr(mark);
        const auto built = tablesShown(before), restored = tablesShown(after);
        EXPECT_EQ(built.size(), 3u) << before;
        EXPECT_EQ(restored, built) << after;
    }

    // A new step gets other windows.
    ASSERT_TRUE(waitUntil([&] { return r.node.streamPortListens() && r.node.unixStreamListens(); }));
    const std::string other = "schedd32.155.0";
    NetStep t(other);
    ASSERT_EQ(1, t.send(r));
    ASSERT_TRUE(waitUntil([&] {
        size_t got = 0;
        for (const Call& c : callsOf(n.journal(), "load")) got += c.step == other;
        return got == 2;
    })) << readAll(n.journalPath()) << r.log().substr(mark);
    for (const Call& c : callsOf(n.journal(), "load")) {
        if (c.step != other) continue;
        EXPECT_EQ(c.rc, 0);
        std::istringstream ids(c.windows);
        for (std::string w; std::getline(ids, w, ',');) {
            if (c.adapter == "ib0") {
                EXPECT_GE(std::atoi(w.c_str()), 8) << c.windows;
            }
        }
    }

    // The first step's end unloads and frees its windows.
    n.go();
    ASSERT_TRUE(statusReaches(r, id, Status::STATE_COMPLETED)) << r.log().substr(mark);
    ASSERT_TRUE(waitUntil([&] {
        size_t got = 0;
        for (const Call& c : callsOf(n.journal(), "free")) got += c.step == id;
        return got == loads.size();
    })) << readAll(n.journalPath()) << r.log().substr(mark);
    std::vector<std::string> freed;
    for (const Call& c : callsOf(n.journal(), "unload"))
        if (c.step == id) freed.push_back("unload " + c.adapter + ":" + c.windows);
    for (const Call& c : callsOf(n.journal(), "free"))
        if (c.step == id) freed.push_back("free " + c.adapter + ":" + c.windows);
    EXPECT_EQ(freed, (std::vector<std::string>{"unload ib0:0,2,4,6", "unload ib0:1,3,5,7", "free ib0:0,2,4,6",
                                               "free ib0:1,3,5,7"}))
        << readAll(n.journalPath());
}

// The bad-adapter count itself is not visible from outside: the drain it
// causes and the resume once it is empty again are.
TEST(NetworkRoad, AFailedUnloadMailsRunsTheActionOnceDrainsAndResumesWhenTheAdapterIsReady) {
    char tmpl[] = "/tmp/qv-swtbl-action-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string action_file = dir + "/ran", action = dir + "/action.sh";
    std::ofstream(action) << "#!/bin/sh\necho ran >> " << action_file << "\n";
    chmod(action.c_str(), 0755);
    NetRoad n("status READY 20\nstatus RUNNING 20\nwait_file CUE\nstatus COMPLETED 20\nexit 0 0\n",
              "DRAIN_ON_SWITCH_TABLE_ERROR = true\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = true\n"
              "ACTION_ON_SWITCH_TABLE_ERROR = " + action + "\n");
    ASSERT_TRUE(n.r().started) << StartdNode::read(n.r().node.root + "/stderr");
    Road& r = n.r();
    ASSERT_TRUE(n.reported()) << n.manager();
    const std::string id = "schedd32.156.0";
    NetStep s(id);
    ASSERT_EQ(1, s.send(r));
    ASSERT_TRUE(statusReaches(r, id, Status::STATE_RUNNING)) << r.log();
    // The unload fails, and the services daemon tells the adapter's table
    // error until the test clears it.
    put(n.ktb + "/faults", "fail_unload ib0\n");
    put(n.sys + "/var/run/quarv/vnsd/ib0", description(3, "ErrNTBL"));
    const size_t before_end = r.log().size();
    n.go();
    ASSERT_TRUE(statusReaches(r, id, Status::STATE_COMPLETED)) << r.log();
    ASSERT_TRUE(waitUntil([&] {
        for (const Call& c : callsOf(n.journal(), "unload"))
            if (c.rc != 0) return true;
        return false;
    })) << readAll(n.journalPath());
    // The switch-table mail reaches the mail drop, the action runs once.
    ASSERT_TRUE(waitUntil([&] { return !n.mails().empty(); })) << r.log().substr(before_end);
    ASSERT_TRUE(r.logHas("Executing action_on_switch_table_error: \"" + action + "\"\n")) << r.log();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(action_file); }));
    // The drain shows in the next report.
    ASSERT_TRUE(waitUntil([&] { return r.log().find("set state to Drain", before_end) != std::string::npos; }))
        << r.log().substr(before_end);
    std::string all_mail;
    for (const std::string& m : n.mails()) all_mail += m;
    EXPECT_NE(all_mail.find("Error unloading the switch table on \"node31\""), std::string::npos) << all_mail;
    EXPECT_NE(all_mail.find("The Quarv_startd daemon on \"node31\" is being drained."), std::string::npos) << all_mail;

    // The description ready again: the node resumes, and the report after
    // it no longer says Drain.
    put(n.sys + "/var/run/quarv/ktb/faults", "");
    put(n.sys + "/var/run/quarv/vnsd/ib0", description(3, "READY"));
    ASSERT_TRUE(r.logHas("Resume Startd on Adapter Recovery.\n")) << r.log().substr(before_end);
    const size_t resumed_at = r.log().size();
    ASSERT_TRUE(waitUntil([&] {
        return r.log().find("void StartdMachine::evaluateConfig(): set state to", resumed_at) != std::string::npos;
    })) << r.log().substr(resumed_at);
    {
        const std::string later = r.log().substr(resumed_at);
        const size_t at = later.find("void StartdMachine::evaluateConfig(): set state to");
        EXPECT_EQ(later.substr(at).rfind("set state to Drain", 0), std::string::npos);
        EXPECT_EQ(later.substr(at, later.find('\n', at) - at).find("Drain"), std::string::npos) << later.substr(at, 200);
    }
    EXPECT_EQ(readAll(action_file), "ran\n");
    EXPECT_EQ(n.mails().size(), 1u);
    fs::remove_all(dir);
}
