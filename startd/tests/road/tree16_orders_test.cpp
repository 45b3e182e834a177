// The schedd's orders on a running step, fanned out over a tree of 16 real
// startds whose starters act on them: remove, vacate, preempt and resume,
// the removal of the step without a status, the removal of the terminated
// files, and a verify that comes while the last one's cycle is still open.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "StartdTree.h"

using namespace treetest;

namespace {

constexpr time_t Dispatched = 1700002000;

// READY and RUNNING seconds apart, then the step runs until the cue, or
// until an order ends it.
std::string ordersScript(const std::string& cue) { return "orders\n" + scriptUntil(cue); }

class Tree16Orders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        StartdTree::Options o;
        o.script = ordersScript("/nonexistent");
        o.config = "PENDING_TX_WAIT = 60\nACCT = A_ON A_DETAIL\n";
        tree = new StartdTree(o);
    }
    static void TearDownTestSuite() {
        delete tree;
        tree = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(tree->started) << StartdNode::read(tree->nodes[0]->root + "/stderr"); }

    static std::vector<SentList> of(int cmd, const std::string& id) {
        std::vector<SentList> out;
        for (const SentList& l : tree->lists(cmd))
            if (l.step == id) out.push_back(l);
        return out;
    }
    // The root's lists of the step that name all 16 machines in state.
    static size_t wholeLists(const std::string& id, Status::state_code state) {
        size_t n = 0;
        for (const SentList& l : of(HierarchicalStatusCmd, id)) {
            if (l.from != tree->names[0] || l.list.size() != 16) continue;
            bool all = true;
            for (const SentList::Entry& e : l.list) all = all && e.state == state;
            n += all ? 1 : 0;
        }
        return n;
    }
    // The machines the step's lists name in state, with how often.
    static std::map<std::string, int> named(const std::string& id, Status::state_code state) {
        std::map<std::string, int> out;
        for (const SentList& l : of(HierarchicalStatusCmd, id))
            for (const SentList::Entry& e : l.list)
                if (e.state == state) ++out[e.machine];
        return out;
    }
    // Starts the step at the fan-out and waits for the root's RUNNING list.
    static void startRunning(TreeStep& t, int fanout) {
        tree->script(ordersScript(tree->dir + "/cue." + t.id));
        ASSERT_EQ(1, tree->start(t, fanout, tree->names)) << tree->logs();
        ASSERT_TRUE(eventually([&] { return wholeLists(t.id, Status::STATE_RUNNING) == 1; })) << tree->logs();
    }
    static void stepLeavesEveryNode(const std::string& id) {
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE(eventually([&] { return !fs::exists(tree->statusFile(i, id)); }))
                << tree->names[i] << "\n" << tree->log(i);
    }
    // An order that ends the step: every starter takes its signal, every
    // machine's end comes up the tree to the root and from it to the schedd.
    static void endsUpTheTree(const std::string& id, const std::string& signal_line, Status::state_code end) {
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE(tree->starterLogHas(i, signal_line)) << tree->names[i] << "\n" << tree->starterLogs(i);
        ASSERT_TRUE(eventually([&] { return named(id, end).size() == 16; })) << tree->logs();
        stepLeavesEveryNode(id);
        for (const SentList& l : of(HierarchicalStatusCmd, id)) EXPECT_EQ(tree->names[0], l.from);
        for (auto& [from, st] : tree->statuses63(id)) ADD_FAILURE() << "a 63 from " << from << " in state " << st;
    }
    static std::string terminatedFile(int i, const std::string& id) {
        return tree->execDir(i) + "/terminated/job_status." + id;
    }

    static StartdTree* tree;
};

StartdTree* Tree16Orders::tree = nullptr;

TEST_F(Tree16Orders, ARemoveOrderEndsEveryStarterAndTheFilesOrderRemovesWhatIsLeft) {
    const std::string id = "schedd186.200.0";
    TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
    ASSERT_NO_FATAL_FAILURE(startRunning(t, 2));
    EXPECT_EQ(1, tree->command(t, KillJobCmd, 2, tree->names)) << tree->logs();
    ASSERT_NO_FATAL_FAILURE(endsUpTheTree(id, "SIGNAL 2 ", Status::STATE_REMOVED));

    // The ended step's status file waits in the terminated directory of
    // every node until the schedd has it removed.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(fs::exists(terminatedFile(i, id))) << tree->names[i];
    EXPECT_EQ(1, tree->command(t, RmStartdFilesTx, 2, tree->names)) << tree->logs();
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(tree->logHas(i, "H_RM_STARTD_FILES: Received RmStartdFiles order for step " + id)) << tree->log(i);
        EXPECT_TRUE(eventually([&] { return !fs::exists(terminatedFile(i, id)); })) << tree->names[i];
    }
}

TEST_F(Tree16Orders, AVacateOrderBringsEveryNodesVacatedUpTheTree) {
    const std::string id = "schedd186.201.0";
    TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
    ASSERT_NO_FATAL_FAILURE(startRunning(t, 4));
    EXPECT_EQ(1, tree->command(t, VacateJobCmd, 4, tree->names)) << tree->logs();
    ASSERT_NO_FATAL_FAILURE(endsUpTheTree(id, "SIGNAL 20 ", Status::STATE_VACATED));
}

TEST_F(Tree16Orders, PreemptAndResumeStopAndContinueTheStepOnEveryNodeAndItsUsageRecordsBoth) {
    const std::string id = "schedd186.202.0";
    TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
    ASSERT_NO_FATAL_FAILURE(startRunning(t, 2));
    EXPECT_EQ(1, tree->command(t, JobPreemptCmd, 2, tree->names)) << tree->logs();
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(tree->starterLogHas(i, "95: preempt, adapter preemptable ")) << tree->starterLogs(i);
    ASSERT_TRUE(eventually([&] { return wholeLists(id, Status::STATE_PREEMPTED) == 1; })) << tree->logs();

    EXPECT_EQ(1, tree->command(t, JobResumeCmd, 2, tree->names)) << tree->logs();
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(tree->starterLogHas(i, "96: resume\n")) << tree->starterLogs(i);
    ASSERT_TRUE(eventually([&] { return wholeLists(id, Status::STATE_RUNNING) == 2; })) << tree->logs();

    // The end's accounting carries each node's dispatch usage with both.
    EXPECT_EQ(1, tree->command(t, KillJobCmd, 2, tree->names)) << tree->logs();
    ASSERT_NO_FATAL_FAILURE(endsUpTheTree(id, "SIGNAL 2 ", Status::STATE_REMOVED));
    auto withBoth = [&] {
        std::set<std::string> out;
        for (const SentList& l : of(HierarchicalAcctCmd, id))
            for (const SentList::Entry& e : l.list) {
                const bool start = std::find(e.events.begin(), e.events.end(), "preempt_start") != e.events.end();
                const bool end = std::find(e.events.begin(), e.events.end(), "preempt_end") != e.events.end();
                if (start && end) out.insert(e.machine);
            }
        return out;
    };
    EXPECT_TRUE(eventually([&] { return withBoth().size() == 16; })) << withBoth().size() << " machines\n"
                                                                     << tree->logs();
    EXPECT_EQ(std::set<std::string>(tree->names.begin(), tree->names.end()), withBoth());
}

TEST_F(Tree16Orders, TheRemoveStepOrderTakesTheStepAwayWithoutAStatus) {
    const std::string id = "schedd186.203.0";
    TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
    ASSERT_NO_FATAL_FAILURE(startRunning(t, 4));
    EXPECT_EQ(1, tree->command(t, HierarchicalRemoveStepCmd, 4, tree->names)) << tree->logs();
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(tree->names[i]);
        EXPECT_TRUE(tree->starterLogHas(i, "SIGNAL 3 ")) << tree->starterLogs(i);
        EXPECT_TRUE(tree->logHas(i, "Job step " + id + " is orphaned. It's status will not be transmitted.\n"))
            << tree->log(i);
    }
    stepLeavesEveryNode(id);
    for (const SentList& l : of(HierarchicalStatusCmd, id))
        for (const SentList::Entry& e : l.list)
            EXPECT_TRUE(e.state == Status::STATE_READY || e.state == Status::STATE_RUNNING)
                << e.machine << " in state " << e.state << " in a list from " << l.from;
    EXPECT_TRUE(tree->statuses63(id).empty());
}

TEST_F(Tree16Orders, ASecondVerifyWhileTheFirstOnesCycleIsOpenIsIgnoredThere) {
    const std::string id = "schedd186.204.0";
    TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
    ASSERT_NO_FATAL_FAILURE(startRunning(t, 4));
    // The first verify reaches the root only: its cycle opens and waits for
    // children that never had it.
    EXPECT_EQ(1, tree->command(t, VerifyJobCmd, 4, {tree->names[0]})) << tree->logs();
    ASSERT_TRUE(tree->logHas(0, "H_JOBCMD: Received transaction VerifyJobCmd from ")) << tree->log(0);
    EXPECT_EQ(1u, wholeLists(id, Status::STATE_RUNNING));
    // The second goes to every node: the root ignores it, the others report,
    // and their statuses complete the root's open cycle.
    EXPECT_EQ(1, tree->command(t, VerifyJobCmd, 4, tree->names)) << tree->logs();
    EXPECT_TRUE(tree->logHas(0, "H_VERIFY: Ignoring verify because a status update is already pending.\n"))
        << tree->log(0);
    ASSERT_TRUE(eventually([&] { return wholeLists(id, Status::STATE_RUNNING) == 2; })) << tree->logs();
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(std::string::npos, tree->log(i).find("H_VERIFY: Ignoring verify")) << tree->names[i];
    std::ofstream(tree->dir + "/cue." + id) << "go\n";
    stepLeavesEveryNode(id);
}

}  // namespace
