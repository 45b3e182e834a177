// A terminated step on an interior node of a tree of 16 real startds waits
// for its children's termination: the node's own COMPLETED first, then its
// children's lists, the last one marked terminating.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "StartdTree.h"

using namespace treetest;

namespace {

constexpr time_t Dispatched = 1700001100;

TEST(Tree16Termination, AParentWhoseCompletedComesFirstKeepsTheStepUntilItsLastChildTerminated) {
    StartdTree::Options o;
    o.config = "PENDING_TX_WAIT = 60\n";
    // Each node has a script of its own, written for the step.
    o.prepare = [](int, StartdNode& n) { n.extra_env.push_back("QV_STARTER_SCRIPT=" + n.root + "/script"); };
    StartdTree tree(o);
    ASSERT_TRUE(tree.started);
    const int fanout = 2;
    const std::map<std::string, Place> places = placesOf(tree.names, tree.schedd_name, fanout);
    // A node at level 2 with children of its own.
    const std::string parent = tree.names[3];
    const Place& p = places.at(parent);
    ASSERT_EQ(2, p.level);
    ASSERT_EQ(2, p.children);
    const std::string first = tree.dir + "/cue.parent", rest = tree.dir + "/cue.rest";
    for (int i = 0; i < 16; ++i) {
        const std::string text = i == 0 ? std::string("status READY 3000\nstatus RUNNING 3000\ntasks_ended 2000\n"
                                                      "status COMPLETED 100\nexit 0 500\n")
                                        : scriptUntil(tree.names[i] == parent ? first : rest);
        std::ofstream(tree.nodes[i]->root + "/script") << text;
    }
    const std::string id = "schedd186.110.0";
    TreeStep t(id, tree.names, tree.schedd_name, Dispatched);
    ASSERT_EQ(1, tree.start(t, fanout, tree.names)) << tree.logs();
    const int at = tree.index(parent);
    // Every node runs, then the first machine ends on its own.
    ASSERT_TRUE(tree.waitLists(HierarchicalStatusCmd, [&](const std::vector<SentList>& all) {
        for (const SentList& l : all)
            if (l.step == id && l.list.size() == 16 && l.list[0].state == Status::STATE_RUNNING) return true;
        return false;
    })) << tree.logs();
    ASSERT_TRUE(eventually([&] { return !fs::exists(tree.statusFile(0, id)); })) << tree.log(0);
    const std::vector<std::string> others(tree.names.begin() + 1, tree.names.end());
    EXPECT_EQ(1, tree.command(t, CompleteJobCmd, fanout, others)) << tree.logs();
    for (int i = 1; i < 16; ++i)
        ASSERT_TRUE(tree.starterLogHas(i, "connection on startd socket: command 89\n")) << tree.log(i);
    // The parent's own COMPLETED: it keeps the step and waits.
    std::ofstream(first) << "go\n";
    ASSERT_TRUE(tree.logHas(at, "H_STATUS_UPDATE: Step " + id + " is terminated, but only 0 of 2 children have "
                                "completed terminating the step. Enabling pending transaction timer to wakeup in 60 "
                                "seconds\n"))
        << tree.log(at);
    EXPECT_TRUE(fs::exists(tree.statusFile(at, id)));
    // The others end: the last child's list ends the parent's wait.
    std::ofstream(rest) << "go\n";
    ASSERT_TRUE(tree.logHas(at, "All children have terminated step " + id + ", reporting termination to parent.\n"))
        << tree.log(at);
    EXPECT_TRUE(eventually([&] { return !fs::exists(tree.statusFile(at, id)); })) << tree.log(at);
    // Its whole part reached the schedd COMPLETED.
    const std::set<std::string> part(p.all.begin(), p.all.end());
    std::set<std::string> done;
    EXPECT_TRUE(eventually([&] {
        for (const SentList& l : tree.lists(HierarchicalStatusCmd))
            if (l.step == id)
                for (const SentList::Entry& e : l.list)
                    if (e.state == Status::STATE_COMPLETED) done.insert(e.machine);
        return std::includes(done.begin(), done.end(), part.begin(), part.end());
    })) << tree.logs();
}

}  // namespace
