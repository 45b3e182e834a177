// The original wall-clock limits of a step in Quarv_schedd itself: set from
// the limits the job arrives with, changed by the central manager's modify
// (35), and kept in the spool over a restart.
#include <gtest/gtest.h>

#include <string>

#include "ScheddNode.h"
#include "api/common/QvModifyParms.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "schedd/QueryInboundTransaction.h"
#include "sdo/Element.h"
#include "standins/peer/PeerConnection.h"
#include "standins/submit/SubmitClient.h"

namespace {

using M = QvModifyParms;

struct Running {
    ScheddNode node;
    Running() {
        node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
        node.cm.on(ScheddInfoTransaction, [](Exchange& x) { x.answer(0); });
        node.cm.on(JobNewCmd, [](Exchange& x) { x.answer(1); });
        node.startManagers();
        // Full debug for the modify's lines, reference counts for the end of
        // its spool write.
        node.config_text += "SCHEDD_INTERVAL = 300\nSCHEDD_DEBUG = 0x200020000\n";
    }
    SubmitClient client() const { return SubmitClient::tcp(node.port, "127.0.0.61"); }
};

// The central manager's modify of one step: minutes added to both limits.
bool addMinutes(ScheddNode& node, const std::string& step, int64_t minutes) {
    auto c = PeerConnection::tcp("127.0.0.61", node.port, "127.0.0.62");
    if (!c) return false;
    QvModifyParms* p = new QvModifyParms(CMD_FROM_CM);
    p->get_ref("test");
    p->stepList.insert(String(step.c_str()));
    p->addItem(M::WCLIMIT_ADD_MIN | M::FLAG_HARD_WALL_CLOCK | M::FLAG_SOFT_WALL_CLOCK,
               Element::allocate_int64(minutes));
    const bool sent = c->send(Outgoing(JobModifyCmd).from(QV_XactCM).to(QV_XactSchedd).put([p](QvStream& s) {
        Element* e = p;
        return s.route(e) != 0;
    }));
    p->rel_ref("test");
    c->endOfTransmission();
    return sent;
}

// The last line of the spool write a modify starts: the thread lets its
// step go once the step is stored.
std::string stored(const std::string& step) {
    return "static void RkDaemon::preserveStepThread(void*): Step " + step + " stepRef count decremented";
}

std::string line(const char* which, int64_t before, int64_t after) {
    return std::string(which) + " Wall Clock Limit: old:  " + std::to_string(before) +
           " sec. new: " + std::to_string(after) + " sec.\n";
}

}  // namespace

TEST(ScheddWallClockOriginals, SetAtArrivalChangedByModifyAndKeptOverARestart) {
    Running r;
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    SubmitSpec spec;
    spec.wallClockHard = 300;
    spec.wallClockSoft = 200;
    SubmitResult sub = r.client().submit(spec);
    ASSERT_TRUE(sub.accepted()) << ScheddNode::read(r.node.log());
    auto all = r.client().query(QueryInboundTransaction::QUERY_ALL);
    ASSERT_TRUE(all && all->size() == 1 && (*all)[0].steps.size() == 1) << ScheddNode::read(r.node.log());
    const std::string step = (*all)[0].steps[0];

    // The originals start where the job's own limits are.
    const int writes = r.node.count(stored(step));
    ASSERT_TRUE(addMinutes(r.node, step, 1));
    EXPECT_TRUE(r.node.waitFor(r.node.log(), line("Original Soft", 200, 260), 120)) << ScheddNode::read(r.node.log());
    EXPECT_TRUE(r.node.waitFor(r.node.log(), line("Original Hard", 300, 360), 120));
    EXPECT_TRUE(r.node.waitFor(r.node.log(), line("Current Hard", 300, 360), 120));
    ASSERT_TRUE(r.node.waitForCount(stored(step), writes + 1, 120)) << ScheddNode::read(r.node.log());

    // The modified originals come back from the spool.
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    ASSERT_TRUE(addMinutes(r.node, step, 2));
    EXPECT_TRUE(r.node.waitFor(r.node.log(), line("Original Soft", 260, 380), 120)) << ScheddNode::read(r.node.log());
    EXPECT_TRUE(r.node.waitFor(r.node.log(), line("Original Hard", 360, 480), 120));
    EXPECT_TRUE(r.node.waitFor(r.node.log(), line("Current Soft", 260, 380), 120));
}
