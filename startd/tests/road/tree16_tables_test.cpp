// The network tables of a parallel step on a tree of 16 real startds: every
// node's prefix holds eth0, the switch adapters ib0 and ib1 (windows 0 to 15)
// grouped by agg0 and the loader's directory; the startds exchange their
// partial tables along the tree, every node loads its complete tables once,
// and only then do the READY lists go up. The same with each connection mode
// and without the tables' own threads, and a node whose loader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "StartdTree.h"
#include "job/QvNetworkUsage.h"
#include "job/Task.h"
#include "job/TaskInstance.h"

using namespace treetest;

namespace {

constexpr time_t Dispatched = 1700002500;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

std::string description(int logical) {
    std::string d = "network_id 7\nlogical_id " + std::to_string(logical) +
                    "\nktb_type 32\ndriver ib_ipath\nwindow_size 4096 65536\nmemory 1048576\nwindows";
    for (int i = 0; i < 16; ++i) d += " " + std::to_string(i);
    return d + "\nstate READY\n";
}

// The loader's journal lines of one call kind: "call key=value ...".
std::vector<std::map<std::string, std::string>> calls(const std::string& journal, const std::string& call) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(journal);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string c;
        w >> c;
        if (c != call) continue;
        std::map<std::string, std::string> f;
        for (std::string kv; w >> kv;)
            if (size_t eq = kv.find('='); eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
        out.push_back(f);
    }
    return out;
}

// The sequence numbers a node's log shows for the tables it sent, per target.
std::map<std::string, std::vector<int>> sentNumbers(const std::string& log) {
    std::map<std::string, std::vector<int>> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("is sent to host (") == std::string::npos || line.find("Network Table") == std::string::npos)
            continue;
        const size_t a = line.rfind("is sent to host (") + 17;
        const size_t b = line.find(")(", a);
        const size_t e = line.find(')', b + 2);
        if (b == std::string::npos || e == std::string::npos) continue;
        out[line.substr(a, b - a)].push_back(std::atoi(line.substr(b + 2, e - b - 2).c_str()));
    }
    return out;
}

StartdTree::Options treeOptions(const std::vector<std::string>& env, int refusing = -1) {
    StartdTree::Options o;
    o.base = 120;
    o.script = "status READY 3000\nstatus RUNNING 3000\nwait_file CUE\ntasks_ended 100\nstatus COMPLETED 100\n"
               "exit 0 500\n";
    o.config = "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
    o.env = env;
    o.prepare = [refusing](int i, StartdNode& node) {
        const std::string sys = node.root + "/sys";
        fs::create_directories(sys + "/var/run/quarv/ktb");
        fs::create_directory_symlink("/proc", sys + "/proc");
        fs::create_directory_symlink("/dev", sys + "/dev");
        for (const char* a : {"eth0", "ib0", "ib1"}) put(sys + "/sys/class/net/" + a + "/operstate", "up\n");
        put(sys + "/var/run/quarv/vnsd/ib0", description(3));
        put(sys + "/var/run/quarv/vnsd/ib1", description(4));
        if (i == refusing) put(sys + "/var/run/quarv/ktb/faults", "refuse_load ib0 window busy\n");
        node.extra_env.push_back("QV_SYSROOT=" + sys);
        node.admin_text = node.name +
                          ": type = machine\n  machine_group = frame1\n  adapters = eth0 agg0\n"
                          "frame1: type = machine_group\n"
                          "eth0: type = adapter\n  adapter_kind = ethernet\n  interface_name = eth0\n"
                          "  network_type = ethernet\n"
                          "agg0: type = adapter\n  adapter_kind = aggregate\n  managed_adapters = ib0 ib1\n"
                          "ib0: type = adapter\n  adapter_kind = switch\n  interface_name = ib0\n"
                          "ib1: type = adapter\n  adapter_kind = switch\n  interface_name = ib1\n";
    };
    return o;
}

// The step: two tasks on every node (ids 1 to 32), the master on the first,
// two end points, a user-space switch network of two instances and an IP
// ethernet network.
void addNetworks(TreeStep& t) {
    t.step->endpoints(2);
    t.step->totalTaskInstances(33);
    ContextList<Node>::cursor_t c = nullptr;
    int i = 0;
    for (Node* n = t.step->nodes().next(c); n != nullptr; n = t.step->nodes().next(c), ++i)
        for (Task* task : n->tasks())
            if (task->taskType() != Task::MASTER) {
                task->addInstance(new TaskInstance(17 + i));
                task->numTasks(2);
            }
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

std::string journalOf(StartdTree& tree, int i) {
    return readAll(tree.nodes[i]->root + "/sys/var/run/quarv/ktb/journal");
}

void runStep(const std::vector<std::string>& env, int fanout, const std::string& id) {
    StartdTree tree(treeOptions(env));
    ASSERT_TRUE(tree.started);
    const std::string cue = tree.dir + "/cue";
    {
        std::string s = readAll(tree.script_file);
        s.replace(s.find("CUE"), 3, cue);
        tree.script(s);
    }
    TreeStep t(id, tree.names, tree.schedd_name, Dispatched);
    addNetworks(t);
    ASSERT_EQ(1, tree.start(t, fanout, tree.names)) << tree.logs();
    // When the schedd first sees a node READY, that node has loaded both
    // user-space tables, each holding the step's 64 entries ((33 tasks less
    // the master) x 2); the IP table goes to eth0, which needs no loader.
    // Each node holds back only its own READY, so each node's journal is
    // read when its own READY is first seen.
    std::vector<std::string> at_ready(16);
    std::vector<bool> seen_ready(16, false);
    ASSERT_TRUE(eventually(
        [&] {
            const std::map<std::string, int> ready = tree.named(HierarchicalStatusCmd, Status::STATE_READY);
            bool all = true;
            for (int i = 0; i < 16; ++i) {
                if (!seen_ready[i] && ready.count(tree.names[i]) != 0) {
                    at_ready[i] = journalOf(tree, i);
                    seen_ready[i] = true;
                }
                all = all && seen_ready[i];
            }
            return all;
        },
        300))
        << tree.logs();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(calls(at_ready[i], "load").size(), 2u) << tree.names[i];
    ASSERT_TRUE(eventually(
        [&] {
            for (int i = 0; i < 16; ++i)
                if (calls(journalOf(tree, i), "load").size() < 2) return false;
            return true;
        },
        300))
        << tree.logs();
    ASSERT_TRUE(tree.waitLists(
        HierarchicalStatusCmd,
        [&](const std::vector<SentList>&) { return tree.named(HierarchicalStatusCmd, Status::STATE_READY).size() == 16; },
        300))
        << tree.logs();
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(tree.names[i]);
        const std::string log = tree.log(i);
        const auto loads = calls(journalOf(tree, i), "load");
        ASSERT_EQ(loads.size(), 2u) << journalOf(tree, i);
        std::set<std::string> tables;
        for (const auto& l : loads) {
            EXPECT_EQ(l.at("entries"), "64");
            EXPECT_EQ(l.at("step"), id);
            tables.insert(l.at("table"));
        }
        EXPECT_EQ(tables, (std::set<std::string>{"(0,0)", "(0,1)"}));
        // All three complete tables, and the READY held until then.
        EXPECT_NE(log.find("All network tables are loaded for step " + id + ".\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Load switch table failed"), std::string::npos);
    }
    // The end: every node unloads and frees each table.
    std::ofstream(cue) << "go";
    ASSERT_TRUE(eventually(
        [&] {
            for (int i = 0; i < 16; ++i)
                if (calls(journalOf(tree, i), "free").size() < 2) return false;
            return true;
        },
        300))
        << tree.logs();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(calls(journalOf(tree, i), "unload").size(), 2u) << tree.names[i];
        EXPECT_EQ(calls(journalOf(tree, i), "load").size(), 2u) << tree.names[i];
    }
    // The sends are counted once the step has ended: a late table may still
    // be passed on while it runs, and two sends numbered on two threads may
    // log in either order. To each neighbour the numbers run 0, 1, 2, ...
    // without gap or repeat.
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(tree.names[i]);
        const std::string log = tree.log(i);
        for (auto& [host, seqs] : sentNumbers(log)) {
            SCOPED_TRACE(host);
            std::vector<int> sorted = seqs;
            std::sort(sorted.begin(), sorted.end());
            for (size_t k = 0; k < sorted.size(); ++k) EXPECT_EQ(sorted[k], static_cast<int>(k));
        }
        EXPECT_EQ(log.find("reject the job due to sequence check failure"), std::string::npos);
    }
}

// One node's loader refuses its load: that node rejects the step with 10 and
// the reason.
TEST(Tree16Tables, ARefusedLoadRejectsTheStep) {
    StartdTree tree(treeOptions({}, 5));
    ASSERT_TRUE(tree.started);
    const std::string id = "schedd136.44.0";
    TreeStep t(id, tree.names, tree.schedd_name, Dispatched);
    addNetworks(t);
    ASSERT_EQ(1, tree.start(t, 2, tree.names)) << tree.logs();
    ASSERT_TRUE(tree.logHas(5, "Load switch table failed for step " + id + ", reason ", 300)) << tree.log(5);
    EXPECT_TRUE(tree.logHas(5, "window busy")) << tree.log(5);
    // The heading and the reason are two log lines, and another thread's
    // line may come between them: each is looked for on its own.
    EXPECT_TRUE(tree.logHas(5, "Job step " + id + " is being rejected for the following reason:\n")) << tree.log(5);
    EXPECT_TRUE(tree.logHas(5, tree.names[5] + ": Startd could not load the adapter windows.\n")) << tree.log(5);
}

TEST(Tree16Tables, FanOutTwoByTable) { runStep({}, 2, "schedd136.40.0"); }

TEST(Tree16Tables, FanOutFourPerTransaction) { runStep({"QV_NTBL_TX_CONNECTIONS=per_transaction"}, 4, "schedd136.41.0"); }

TEST(Tree16Tables, FanOutTwoPerNode) { runStep({"QV_NTBL_TX_CONNECTIONS=per_node"}, 2, "schedd136.42.0"); }

TEST(Tree16Tables, FanOutFourWithoutTableThreads) { runStep({"QV_PROCESS_NTBL_THREAD=no"}, 4, "schedd136.43.0"); }

}  // namespace
