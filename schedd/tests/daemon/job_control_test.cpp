// Quarv_schedd itself serving the job commands: a peer on the central
// manager's address changes a step, a peer elsewhere is filtered, and the
// job control client stand-in asks as a daemon speaking for the owner and
// for another user.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScheddNode.h"
#include "fwork/AllCommands.h"
#include "schedd/QueryInboundTransaction.h"
#include "standins/jobctl/JobCtlClient.h"
#include "standins/peer/PeerConnection.h"
#include "standins/submit/SubmitClient.h"

namespace {

struct Running {
    ScheddNode node;
    Running() {
        node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
        node.cm.on(ScheddInfoTransaction, [](Exchange& x) { x.answer(0); });
        node.cm.on(JobNewCmd, [](Exchange& x) { x.answer(1); });
        // Steps the schedd does not have, and removed ones.
        node.cm.on(JobRemovedCmd, [](Exchange& x) { x.answer(1); });
        node.startManagers();
        node.config_text += "SCHEDD_INTERVAL = 300\nSCHEDD_DEBUG = 0x100008\n";
    }
    SubmitClient submit() const { return SubmitClient::tcp(node.port, "127.0.0.61"); }
    JobCtlClient jobctl() const { return JobCtlClient::tcp(node.port, "127.0.0.61"); }
    // One order from the given address (the central manager's is .62).
    std::optional<int> order(const char* from, const Outgoing& t) const {
        auto c = PeerConnection::tcp("127.0.0.61", node.port, from, 30, 5000);
        if (!c || !c->send(t)) return std::nullopt;
        auto a = c->readAck();
        c->endOfTransmission();
        return a;
    }
    // Unset when the query is not answered (a schedd stuck on a step lock).
    std::optional<bool> holds(const std::string& jobId) {
        auto all = submit().query(QueryInboundTransaction::QUERY_ALL);
        if (!all) return std::nullopt;
        for (const QueriedJob& j : *all)
            if (j.id == jobId) return true;
        return false;
    }
};

}  // namespace

TEST(ScheddJobControl, CentralManagerOrdersAndInterfaceRequests) {
    Running r;
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    SubmitSpec spec;
    spec.steps = 2;
    SubmitResult job = r.submit().submit(spec);
    ASSERT_TRUE(job.accepted()) << ScheddNode::read(r.node.log());
    const std::string s0 = job.jobId + ".0";
    const std::string owner = currentUserName();

    // The central manager's priority is taken; the same order from another
    // address is not even answered.
    EXPECT_EQ(r.order("127.0.0.62", Outgoing(JobPrioCmd).putString(s0).putInt(42)), 1);
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "PRIO: Step " + s0 + " new priority 42.\n"));
    {
        const int filtered = r.node.count("Filter prevented transaction from executing.");
        auto other = PeerConnection::tcp("127.0.0.61", r.node.port, "127.0.0.1", 30, 5000);
        ASSERT_TRUE(other && other->send(Outgoing(JobPrioCmd).putString(s0).putInt(43)));
        EXPECT_TRUE(r.node.waitForCount("Filter prevented transaction from executing.", filtered + 1));
        EXPECT_EQ(r.node.count("new priority 43"), 0);
    }
    // Preempt answers before it looks: a step it does not have is answered 1.
    EXPECT_EQ(r.order("127.0.0.62", Outgoing(JobPreemptCmd).putString(job.jobId + ".9").putString("x.1.0").putInt(0)),
              1);

    JobCtlClient c = r.jobctl();
    // Idle steps: not preempted, not preemptable, not held.
    EXPECT_EQ(c.resume(s0, owner), std::vector<int>{-4});
    EXPECT_EQ(c.resume(s0, owner + "x"), std::vector<int>{-3});
    EXPECT_EQ(c.idle(job.jobId, owner), std::vector<int>{-3});
    EXPECT_EQ(c.preempt("not..an.id", "x.1.0", 0), std::vector<int>{-2});
    EXPECT_EQ(c.signal(job.jobId, owner, 4, owner, 0, 0, 2), (std::vector<int>{-4, -4}));
    EXPECT_EQ(c.signal(job.jobId, owner, 1, owner + "x", 0, 0, 2), std::vector<int>{-3});
    EXPECT_EQ(c.completeJob(job.jobId + "9", 0), std::vector<int>{-1});
    EXPECT_EQ(c.deleteJob(job.jobId, owner + "x"), std::vector<int>{2});
    EXPECT_EQ(r.holds(job.jobId), std::optional<bool>(true));
    EXPECT_EQ(c.deleteJob(job.jobId + "9", owner), std::vector<int>{1});
    // The owner's removal of both steps ends the job, the two steps' ends
    // storing it at once; the queries meanwhile are answered.
    EXPECT_EQ(c.signal(job.jobId, owner, 0, owner, 0, 0, 2), (std::vector<int>{1, 1}));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::optional<bool> held;
    while ((held = r.holds(job.jobId)) == std::optional<bool>(true) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held, std::optional<bool>(false));
    if (HasFailure()) ADD_FAILURE() << ScheddNode::read(r.node.log()) << ScheddNode::read(r.node.root + "/stderr");
}
