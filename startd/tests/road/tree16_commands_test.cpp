// Job commands of the test schedd fanned out over a tree of 16 real startds:
// the complete order after the first machine's COMPLETED, and the statuses
// that then come up the tree; the verify and the signal on a running step.
#include <gtest/gtest.h>

#include <set>

#include "StartdTree.h"

using namespace treetest;

namespace {

constexpr time_t Dispatched = 1700001000;

// The first machine ends on its own; every other one waits for the cue
// after its READY and RUNNING.
const char* const RootScript =
    "status READY 3000\nstatus RUNNING 3000\ntasks_ended 3000\nstatus COMPLETED 100\nexit 0 500\n";

std::vector<SentList> listsOf(const StartdTree& t, int cmd, const std::string& id) {
    std::vector<SentList> out;
    for (const SentList& l : t.lists(cmd))
        if (l.step == id) out.push_back(l);
    return out;
}

std::map<std::string, int> namedIn(const StartdTree& t, int cmd, const std::string& id, Status::state_code s) {
    std::map<std::string, int> out;
    for (const SentList& l : listsOf(t, cmd, id))
        for (const SentList::Entry& e : l.list)
            if (e.state == s) ++out[e.machine];
    return out;
}

class Tree16Commands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        StartdTree::Options o;
        o.script = scriptUntil("/nonexistent");
        o.config = "PENDING_TX_WAIT = 60\nACCT = A_ON A_DETAIL\n";
        o.prepare = [](int i, StartdNode& n) {
            if (i != 0) return;
            const std::string script = n.root + "/root-script";
            std::ofstream(script) << RootScript;
            for (std::string& e : n.extra_env)
                if (e.rfind("QV_STARTER_SCRIPT=", 0) == 0) e = "QV_STARTER_SCRIPT=" + script;
        };
        tree = new StartdTree(o);
    }
    static void TearDownTestSuite() {
        delete tree;
        tree = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(tree->started) << StartdNode::read(tree->nodes[0]->root + "/stderr"); }
    static StartdTree* tree;
};

StartdTree* Tree16Commands::tree = nullptr;

TEST_F(Tree16Commands, AfterTheFirstMachinesCompletedTheCompleteOrderBringsEveryNodesUpTheTree) {
    int n = 0;
    for (int fanout : {2, 4}) {
        SCOPED_TRACE("fan-out " + std::to_string(fanout));
        const std::string id = "schedd186.100." + std::to_string(n++);
        const std::string cue = tree->dir + "/cue." + id;
        tree->script(scriptUntil(cue));
        TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
        const std::map<std::string, Place> places = placesOf(tree->names, tree->schedd_name, fanout);
        const Place& root = places.at(tree->names[0]);
        const std::set<std::string> level1(root.all.begin() + 1, root.all.begin() + 1 + root.children);
        ASSERT_EQ(1, tree->start(t, fanout, tree->names)) << tree->logs();
        ASSERT_TRUE(eventually([&] { return namedIn(*tree, HierarchicalStatusCmd, id, Status::STATE_RUNNING).size() == 16; }))
            << tree->logs();
        // The first machine's COMPLETED goes straight to the schedd.
        ASSERT_TRUE(eventually([&] {
            for (auto& [from, st] : tree->statuses63(id))
                if (from == tree->names[0] && st == Status::STATE_COMPLETED) return true;
            return false;
        })) << tree->log(0);
        EXPECT_EQ(std::string::npos,
                  tree->log(0).find("The local Status::STATE_COMPLETED will be sent using Hierarchical Communication."));
        // The schedd's complete order goes to the machines that have not
        // ended, and reaches each one's starter.
        const std::vector<std::string> others(tree->names.begin() + 1, tree->names.end());
        EXPECT_EQ(1, tree->command(t, CompleteJobCmd, fanout, others)) << tree->logs();
        for (int i = 1; i < 16; ++i)
            ASSERT_TRUE(tree->starterLogHas(i, "connection on startd socket: command 89\n")) << tree->log(i);
        std::ofstream(cue) << "go\n";
        // Each level-1 node sends its part's COMPLETED to the schedd.
        ASSERT_TRUE(eventually([&] {
            return namedIn(*tree, HierarchicalStatusCmd, id, Status::STATE_COMPLETED).size() == 15;
        })) << tree->logs();
        for (int i = 0; i < 16; ++i) {
            SCOPED_TRACE(tree->names[i]);
            EXPECT_TRUE(eventually([&] { return !fs::exists(tree->statusFile(i, id)); })) << tree->log(i);
        }
        std::map<std::string, int> completed = namedIn(*tree, HierarchicalStatusCmd, id, Status::STATE_COMPLETED);
        for (auto& [from, st] : tree->statuses63(id)) {
            EXPECT_EQ(tree->names[0], from) << "a 63 from a node below the root";
            if (st == Status::STATE_COMPLETED) ++completed[from];
        }
        EXPECT_EQ(16u, completed.size());
        for (auto& [m, times] : completed) EXPECT_EQ(1, times) << m;
        for (const SentList& l : listsOf(*tree, HierarchicalStatusCmd, id)) {
            if (l.list.empty() || l.list[0].state != Status::STATE_COMPLETED) {
                EXPECT_EQ(tree->names[0], l.from);
                continue;
            }
            EXPECT_TRUE(level1.count(l.from)) << l.from << " sent a COMPLETED list";
            EXPECT_EQ(l.from, l.list[0].machine);
            std::set<std::string> names;
            for (const SentList::Entry& e : l.list) names.insert(e.machine);
            EXPECT_EQ(std::set<std::string>(places.at(l.from).all.begin(), places.at(l.from).all.end()), names);
        }
        // The final accounting of the nodes below the root, each with its usage.
        std::set<std::string> with_usage;
        for (const SentList& l : listsOf(*tree, HierarchicalAcctCmd, id))
            for (const SentList::Entry& e : l.list)
                if (e.usage && e.state == Status::STATE_COMPLETED) with_usage.insert(e.machine);
        std::set<std::string> below(tree->names.begin() + 1, tree->names.end());
        EXPECT_TRUE(std::includes(with_usage.begin(), with_usage.end(), below.begin(), below.end()))
            << with_usage.size() << " machines";
    }
}

TEST_F(Tree16Commands, AVerifyMakesEveryNodeReportAgainAndASignalReachesEveryStarter) {
    const std::string id = "schedd186.101.0";
    const std::string cue = tree->dir + "/cue." + id;
    tree->script(scriptUntil(cue));
    TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
    ASSERT_EQ(1, tree->start(t, 4, tree->names)) << tree->logs();
    auto runningLists = [&] {
        size_t n = 0;
        for (const SentList& l : listsOf(*tree, HierarchicalStatusCmd, id)) {
            if (l.list.size() != 16 || l.from != tree->names[0]) continue;
            bool all = true;
            for (const SentList::Entry& e : l.list) all = all && e.state == Status::STATE_RUNNING;
            n += all ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return runningLists() == 1; })) << tree->logs();
    // The first machine ends; the others run on. The verify goes to those.
    ASSERT_TRUE(eventually([&] { return !fs::exists(tree->statusFile(0, id)); })) << tree->log(0);
    const std::vector<std::string> others(tree->names.begin() + 1, tree->names.end());
    EXPECT_EQ(1, tree->command(t, VerifyJobCmd, 4, others)) << tree->logs();
    for (int i = 1; i < 16; ++i)
        EXPECT_TRUE(tree->logHas(i, "H_JOBCMD: Received transaction VerifyJobCmd from ")) << tree->log(i);
    // Every running node's status comes up again, each part from its level-1 node.
    ASSERT_TRUE(eventually([&] {
        std::map<std::string, int> again = namedIn(*tree, HierarchicalStatusCmd, id, Status::STATE_RUNNING);
        if (again.size() != 16) return false;
        for (const std::string& m : others)
            if (again[m] < 2) return false;
        return true;
    })) << tree->logs();

    // A signal to every node's starter (its step text is the command's own
    // number, and it may kill).
    EXPECT_EQ(1, tree->command(t, SignalJobCmd, 4, others, {}, SIGUSR2)) << tree->logs();
    for (int i = 1; i < 16; ++i) {
        EXPECT_TRUE(tree->starterLogHas(i, "219: signal " + std::to_string(SIGUSR2) + " for step ")) << tree->log(i);
        EXPECT_NE(std::string::npos, tree->starterLogs(i).find(", command 219, kill_OK 2, signal flag 1\n"));
    }
    std::ofstream(cue) << "go\n";
}

}  // namespace
