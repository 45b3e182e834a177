// A parallel step on a tree of 16 real startds at fan-out 2 and 4: where the
// start order places each node, and the statuses and accounting that come
// up the tree to the test schedd.
#include <gtest/gtest.h>

#include <set>

#include "StartdTree.h"

using namespace treetest;

namespace {

constexpr time_t Dispatched = 1700000700;

// READY, RUNNING and COMPLETED seconds apart; the accounting pass runs while
// the step runs.
const char* const Script =
    "status READY 3000\nstatus RUNNING 3000\ntasks_ended 6000\nstatus COMPLETED 100\nexit 0 500\n";

int64_t intRecord(const std::string& file, StatusFile::status_data key) {
    StatusFile f(file.c_str());
    int v = -1;
    return f.restore(key, v) == 0 ? v : -1;
}

std::string textRecord(const std::string& file, StatusFile::status_data key) {
    StatusFile f(file.c_str());
    string v;
    return f.restore(key, v) == 0 ? std::string(v.data()) : std::string("?");
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& w : v) {
        if (!s.empty()) s += " ";
        s += w;
    }
    return s;
}

class Tree16 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        StartdTree::Options o;
        o.script = Script;
        o.config = "PENDING_TX_WAIT = 60\nACCT = A_ON A_DETAIL\nJOB_ACCT_Q_POLICY = 1\n";
        tree = new StartdTree(o);
    }
    static void TearDownTestSuite() {
        delete tree;
        tree = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(tree->started) << StartdNode::read(tree->nodes[0]->root + "/stderr"); }

    // The lists of cmd that name this step.
    static std::vector<SentList> of(int cmd, const std::string& id) {
        std::vector<SentList> out;
        for (const SentList& l : tree->lists(cmd))
            if (l.step == id) out.push_back(l);
        return out;
    }
    // The machines named in state by the step's lists of cmd, with how often.
    static std::map<std::string, int> named(int cmd, const std::string& id, Status::state_code state) {
        std::map<std::string, int> out;
        for (const SentList& l : of(cmd, id))
            for (const SentList::Entry& e : l.list)
                if (e.state == state) ++out[e.machine];
        return out;
    }
    // The 63s of the step: (sender, state).
    static std::vector<std::pair<std::string, int>> statuses63(const std::string& id) {
        return tree->statuses63(id);
    }
    static std::string logs() { return tree->logs(); }

    static StartdTree* tree;
};

StartdTree* Tree16::tree = nullptr;

TEST_F(Tree16, TheStartOrderAndABatchStepsStatusesAndAccountingGoUpTheTree) {
    int n = 0;
    for (int fanout : {2, 4}) {
        SCOPED_TRACE("fan-out " + std::to_string(fanout));
        const std::string id = "schedd186.70." + std::to_string(n);
        TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
        ASSERT_EQ(1, tree->start(t, fanout, tree->names)) << logs();
        // Every node took its part, at its place in the tree.
        const std::map<std::string, Place> places = placesOf(tree->names, tree->schedd_name, fanout);
        for (int i = 0; i < 16; ++i) {
            SCOPED_TRACE(tree->names[i]);
            const Place& p = places.at(tree->names[i]);
            ASSERT_TRUE(tree->starterLogHas(
                i, "88: found 1, level " + std::to_string(p.level) + ", job schedd186.70, step " + id + "\n"))
                << tree->starterLogs(i);
            const std::string file = tree->statusFile(i, id);
            EXPECT_EQ(p.level, intRecord(file, StatusFile::STEP_HLEVEL));
            EXPECT_EQ(p.children, intRecord(file, StatusFile::STEP_CHILDREN));
            EXPECT_EQ(p.parent, textRecord(file, StatusFile::PARENT_NODE_NAME));
            EXPECT_EQ(joined(p.all), textRecord(file, StatusFile::CHILDREN_LIST));
            // The schedd connects to the root only.
            const size_t from_schedd = count(tree->log(i), "Connection from schedd186 accepted.");
            if (i == 0)
                EXPECT_LE(1u + n, from_schedd);
            else
                EXPECT_EQ(0u, from_schedd);
            // Only the root keeps the master task.
            EXPECT_EQ(i == 0 ? 1u + n : 0u,
                      count(tree->log(i), "JOB_START_ORDER: Master Task is sent to root Node.\n"));
        }

        // READY, then RUNNING: one list each, from the root, naming all 16.
        for (Status::state_code s : {Status::STATE_READY, Status::STATE_RUNNING}) {
            SCOPED_TRACE(s);
            ASSERT_TRUE(tree->waitLists(HierarchicalStatusCmd, [&](const std::vector<SentList>&) {
                return named(HierarchicalStatusCmd, id, s).size() == 16;
            })) << logs();
        }
        std::vector<SentList> up;
        // Accounting of the running step goes up while it runs.
        ASSERT_TRUE(tree->waitLists(HierarchicalAcctCmd, [&](const std::vector<SentList>&) {
            return named(HierarchicalAcctCmd, id, Status::STATE_RUNNING).size() > 0;
        })) << logs();

        // COMPLETED without a job command that expects it: no cycle is open
        // on any node, so each node's status goes straight to the schedd.
        auto completedOnce = [&] {
            std::map<std::string, int> done = named(HierarchicalStatusCmd, id, Status::STATE_COMPLETED);
            for (auto& [from, st] : statuses63(id))
                if (st == Status::STATE_COMPLETED) ++done[from];
            return done;
        };
        for (int k = 0; k < 1200 && completedOnce().size() < 16; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(16u, completedOnce().size()) << logs();
        // The step leaves every node.
        for (int i = 0; i < 16; ++i) {
            SCOPED_TRACE(tree->names[i]);
            bool gone = false;
            for (int k = 0; k < 1200 && !gone; ++k) {
                gone = !fs::exists(tree->statusFile(i, id));
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_TRUE(gone) << tree->log(i);
        }

        // What came up, once everything has.
        for (Status::state_code s : {Status::STATE_READY, Status::STATE_RUNNING}) {
            std::vector<SentList> with;
            for (const SentList& l : of(HierarchicalStatusCmd, id))
                if (!l.list.empty() && l.list[0].state == s) with.push_back(l);
            ASSERT_EQ(1u, with.size()) << s;
            EXPECT_EQ(tree->names[0], with[0].from);
            EXPECT_EQ(16u, with[0].list.size());
            for (const SentList::Entry& e : with[0].list) EXPECT_EQ(s, e.state) << e.machine;
        }
        for (auto& [m, times] : completedOnce()) EXPECT_EQ(1, times) << m;
        // Up the tree only the root sends to the schedd.
        for (const SentList& l : of(HierarchicalStatusCmd, id)) EXPECT_EQ(tree->names[0], l.from);
        for (const SentList& l : of(HierarchicalAcctCmd, id))
            EXPECT_EQ(tree->names[0], l.from) << "accounting from a node below the root";
        ++n;
    }
}

TEST_F(Tree16, AnInteractiveStepsListsComeFromTheRootAndTheScheddAsksForTheNetworks) {
    const std::string id = "schedd186.71.0";
    TreeStep t(id, tree->names, tree->schedd_name, Dispatched, true);
    // The schedd asks for the node's networks after each list.
    tree->answer(HierarchicalStatusCmd, Answer::NetworksAsked);
    ASSERT_EQ(1, tree->start(t, 4, tree->names)) << logs();
    ASSERT_TRUE(tree->waitLists(HierarchicalStatusCmd, [&](const std::vector<SentList>&) {
        return named(HierarchicalStatusCmd, id, Status::STATE_RUNNING).size() == 16;
    })) << logs();
    auto completed = [&] {
        std::map<std::string, int> done;
        for (auto& [from, st] : statuses63(id))
            if (st == Status::STATE_COMPLETED) ++done[from];
        return done;
    };
    for (int k = 0; k < 1200 && completed().size() < 16; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 16; ++i) {
        bool gone = false;
        for (int k = 0; k < 1200 && !gone; ++k) {
            gone = !fs::exists(tree->statusFile(i, id));
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(gone) << tree->log(i);
    }
    EXPECT_EQ(16u, completed().size());
    for (auto& [m, times] : completed()) EXPECT_EQ(1, times) << m;
    std::vector<SentList> lists = of(HierarchicalStatusCmd, id);
    ASSERT_EQ(2u, lists.size());
    for (const SentList& l : lists) {
        EXPECT_EQ(tree->names[0], l.from);
        EXPECT_EQ(16u, l.list.size());
    }
    // Each list was followed by the networks int.
    EXPECT_EQ(2u, tree->networks().size());
    EXPECT_NE(std::string::npos,
              tree->log(0).find("H_STATUS_SEND: Acknowledgement(99) received from schedd186 for step(" + id + ")"));
    tree->answer(HierarchicalStatusCmd, Answer::One);
}

TEST_F(Tree16, AStepTheScheddDoesNotKnowIsRemovedFromTheRoot) {
    const std::string id = "schedd186.72.0";
    TreeStep t(id, tree->names, tree->schedd_name, Dispatched);
    // The schedd answers every list of the step -1.
    tree->answer(HierarchicalStatusCmd, Answer::Unknown);
    ASSERT_EQ(1, tree->start(t, 2, tree->names)) << logs();
    EXPECT_TRUE(tree->logHas(0, "H_STATUS_SEND: Schedd(schedd186) does not recognize step(" + id +
                                    ").  The job step will be removed from this node.\n"))
        << tree->log(0);
    bool gone = false;
    for (int k = 0; k < 1200 && !gone; ++k) {
        gone = !fs::exists(tree->statusFile(0, id));
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << tree->log(0);
    // The list the schedd refused was the root's READY.
    std::vector<SentList> lists = of(HierarchicalStatusCmd, id);
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(tree->names[0], lists[0].from);
    EXPECT_EQ(16u, lists[0].list.size());
    tree->answer(HierarchicalStatusCmd, Answer::One);
}

TEST_F(Tree16, AfterTheStepsEveryNodeShutsDownAtOnce) {
    // Every count a step held was given back: the startds end on SIGTERM.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0, tree->terminate(i)) << tree->log(i);
}

}  // namespace
