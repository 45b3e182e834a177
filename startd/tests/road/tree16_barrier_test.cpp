// The READY barrier on a tree of 16 real startds: every node tells the
// schedd that it is ready (16) and no READY list goes up until the schedd
// opens the barrier.
#include <gtest/gtest.h>

#include <set>

#include "StartdTree.h"

using namespace treetest;

namespace {

constexpr time_t Dispatched = 1700000900;

// The senders of the step's barrier notices (16), with how often each sent.
std::map<std::string, int> barriersOf(const StartdTree& t, const std::string& id) {
    std::map<std::string, int> out;
    for (const Received& r : t.schedd.received()) {
        if (r.command != BarrierCmd) continue;
        BodyReader b = r.reader();
        if (b.readString() == id) ++out[r.from];
    }
    return out;
}

TEST(Tree16Barrier, EveryNodesReadyNoticeReachesTheScheddAndNoReadyListGoesUp) {
    StartdTree::Options o;
    o.script = "status READY 2000\nstatus RUNNING 600000\n";
    o.config = "PENDING_TX_WAIT = 60\n";
    o.env = {"QV_BARRIER=ready_status"};
    StartdTree tree(o);
    ASSERT_TRUE(tree.started);
    int n = 0;
    for (int fanout : {2, 4}) {
        SCOPED_TRACE("fan-out " + std::to_string(fanout));
        const std::string id = "schedd186.90." + std::to_string(n++);
        TreeStep t(id, tree.names, tree.schedd_name, Dispatched);
        const std::map<std::string, Place> places = placesOf(tree.names, tree.schedd_name, fanout);
        ASSERT_EQ(1, tree.start(t, fanout, tree.names)) << tree.logs();
        for (int k = 0; k < 1200 && barriersOf(tree, id).size() < 16; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::map<std::string, int> got = barriersOf(tree, id);
        ASSERT_EQ(16u, got.size()) << tree.logs();
        for (auto& [from, times] : got) EXPECT_EQ(1, times) << from;
        // Every leaf waits for the barrier; nothing is sent up the tree.
        for (int i = 0; i < 16; ++i) {
            const Place& p = places.at(tree.names[i]);
            if (p.children != 0) continue;
            EXPECT_TRUE(tree.logHas(i, "BARRIER: This leaf node is waiting for all nodes to become ready to send READY "
                                       "status for Step " + id + ".\n"))
                << tree.log(i);
        }
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(std::string::npos, tree.log(i).find("H_STATUS_SEND: Status update to parent Startd at ("))
                << tree.names[i];
        for (const SentList& l : tree.lists(HierarchicalStatusCmd)) EXPECT_NE(id, l.step) << l.from;
    }
}

}  // namespace
