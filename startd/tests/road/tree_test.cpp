// The start order in a tree of startds: the real startd forwards to a peer
// playing its child and keeps only its own node, or sits below a parent;
// the master port of a started step; a status file that cannot be made.
#include <gtest/gtest.h>

#include "RoadNode.h"
#include "schedd/ScheddMasterPort.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000100;

int64_t recordOf(const std::string& file, StatusFile::status_data key) {
    StatusFile f(file.c_str());
    int v = -1;
    return f.restore(key, v) == 0 ? v : -1;
}

std::string textRecord(const std::string& file, StatusFile::status_data key) {
    StatusFile f(file.c_str());
    string v;
    return f.restore(key, v) == 0 ? std::string(v.data()) : std::string("?");
}

}  // namespace

TEST(StartTree, TheTopNodeForwardsToItsChildAndKeepsOnlyItsOwnNode) {
    Road r;
    ASSERT_TRUE(r.started);
    // The child startd listens at the startd port on its own address.
    Peer child;
    ASSERT_EQ(r.node.port, child.listenTcp("127.0.0.33", r.node.port));
    child.on(HierarchicalMessageCmd, [](Exchange& x) { x.answer(1); });
    const std::string id = "schedd32.20.0";
    TestStep t(id, {"node31", "node33"}, 238, Dispatched);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    EXPECT_EQ(1, r.send(order, {"node31", "node33"}));
    // The child got its copy: level 1, from node31, itself first.
    auto fwd = child.next(HierarchicalMessageCmd);
    ASSERT_TRUE(fwd);
    HierarchicalCommunique hc(QV_XactIgnore, QV_XactIgnore, 0);
    BodyReader b = fwd->reader();
    ASSERT_TRUE(b.read([&](QvStream& s) { return hc.routeHeader(s) && hc.routeTree(s); }));
    EXPECT_EQ("node31", std::string(hc.cameFrom().data()));
    EXPECT_EQ(1, hc.level());
    ASSERT_EQ(1, hc.destinations().size());
    EXPECT_EQ("node33", std::string(hc.destinations()[0].data()));
    ASSERT_TRUE(r.starterLogHas("88: found 1, level 0, job schedd32.20, step " + id + "\n")) << r.log();
    const std::string log = r.log();
    EXPECT_NE(std::string::npos, log.find("The count of node objects in full Job Step " + id + " is 2.\n")) << log;
    EXPECT_NE(std::string::npos, log.find("The count of node objects in trimmed Job Step " + id + " is 1.\n"));
    EXPECT_NE(std::string::npos,
              log.find("JOB_START: Local machine is node31, the first machine in the node object is node33.\n"));
    EXPECT_NE(std::string::npos, log.find("JOB_START: Node type is not received.\n"));
    EXPECT_NE(std::string::npos, log.find("The Job is sent to  (1) children  Hierarchically.\n"));
    EXPECT_NE(std::string::npos, log.find("My current level in Hierarchical Tree is (0).\n"));
    // Its place in the tree went into the status file.
    const std::string file = r.statusFile(id);
    EXPECT_EQ(0, recordOf(file, StatusFile::STEP_HLEVEL));
    EXPECT_EQ(1, recordOf(file, StatusFile::STEP_CHILDREN));
    EXPECT_EQ("node31 node33", textRecord(file, StatusFile::CHILDREN_LIST));
    EXPECT_EQ("schedd32", textRecord(file, StatusFile::PARENT_NODE_NAME));
    // The top node has no parent to open a stream to.
    EXPECT_FALSE(child.next(PingCmd, 1000));
    order->rel_ref("test");
}

TEST(StartTree, ANodeBelowItsParentTakesItsLevelAndParentFromTheCommunique) {
    // The parent: its name, whether it resolves, the order's version; whether
    // the step opens a stream to it (75) and asks for reusable streams.
    struct Case {
        const char* parent;
        int version;
        bool opens;
    } cases[] = {{"node33", 238, true}, {"node33", 219, false}, {"nowhere99.invalid", 238, false}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.parent) + " " + std::to_string(k.version));
        Road r;
        ASSERT_TRUE(r.started);
        // The parent startd listens at the startd port on its own address.
        Peer parent;
        ASSERT_EQ(r.node.port, parent.listenTcp("127.0.0.33", r.node.port));
        const std::string id = "schedd32.21." + std::to_string(n++);
        TestStep t(id, {k.parent, "node31"}, k.version, Dispatched);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        EXPECT_EQ(1, r.send(order, {"node31"}, 1, k.parent));
        ASSERT_TRUE(r.starterLogHas("88: found 1, level 1, job schedd32.21, step " + id + "\n")) << r.log();
        const std::string file = r.statusFile(id);
        EXPECT_EQ(1, recordOf(file, StatusFile::STEP_HLEVEL));
        EXPECT_EQ(0, recordOf(file, StatusFile::STEP_CHILDREN));
        EXPECT_EQ(k.parent, textRecord(file, StatusFile::PARENT_NODE_NAME));
        if (k.opens) {
            // The header alone, on one connection, and nothing answered.
            auto got = parent.next(PingCmd, 20000);
            ASSERT_TRUE(got) << r.log();
            EXPECT_TRUE(got->reader().atEnd());
            EXPECT_EQ("node31", got->from);
            EXPECT_TRUE(r.logHas("@@@ Send OpenStream to node33.\n"));
            EXPECT_EQ(1, parent.connectionCount());
        } else {
            EXPECT_FALSE(parent.next(PingCmd, 1500));
            EXPECT_EQ(0, parent.connectionCount());
        }
        // Reusable streams to a parent that resolves are requested once.
        EXPECT_EQ(k.opens ? 1u : 0u, Road::count(r.log(), "requests re-usable streams for port " +
                                                              std::to_string(r.node.port) + " on machine "));
        order->rel_ref("test");
    }
}

TEST(StartTree, TheMasterPortGoesToTheStepsStarterOrIsLoggedForAnUnknownStep) {
    Road r;
    ASSERT_TRUE(r.started);
    const std::string id = "schedd32.22.0";
    TestStep t(id, {"node31"}, 238, Dispatched);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    EXPECT_EQ(1, r.send(order, {"node31"}));
    ASSERT_TRUE(r.starterLogHas("88: found 1, level 0"));
    for (const std::string& step : {id, std::string("schedd32.23.0")}) {
        auto* port = new ScheddMasterPort();
        port->get_ref("test");
        port->stepId(string(step.c_str()));
        port->masterPort(4711);
        port->masterHost(string("node31"));
        auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.32");
        ASSERT_TRUE(c);
        Outgoing out(HierarchicalMessageCmd);
        out.from(QV_XactSchedd).to(QV_XactStartd).put([&](QvStream& s) {
            int src = QV_XactSchedd, dst = QV_XactStartd, flag = 0, fan = 2, lvl = 0;
            string orig("schedd32"), host("schedd32"), from("schedd32");
            Vector<string> dests(0, 5);
            dests.insert(string("node31"));
            Element* e = port;
            return s.route(src) && s.route(dst) && s.route(flag) && s.route(orig) && s.route(host) &&
                   s.route(from) && s.route(fan) && s.route(lvl) && route_vector(s, dests) && s.route(e);
        });
        ASSERT_TRUE(c->send(out));
        EXPECT_EQ(1, c->readAck().value_or(-1));
        c->endOfTransmission();
        port->rel_ref("test");
    }
    EXPECT_TRUE(r.starterLogHas("163: master port 4711, host node31\n")) << r.starterLogs();
    EXPECT_TRUE(r.logHas("H_SENDPORT: Unable to locate job data for step schedd32.23.0. Can't contact starter.\n"));
    // Status 3 is not a failure: nothing comes back.
    EXPECT_FALSE(r.schedd.next(HierarchicalFailureCmd, 1500));
    order->rel_ref("test");
}

TEST(StartFaults, AStatusFileThatCannotBeMadeDrainsTheNodeWithOneMail) {
    const std::string mail_dir = "/tmp/startd-road-mail-" + std::to_string(getpid());
    fs::create_directories(mail_dir);
    setenv("QV_MAILDROP_DIR", mail_dir.c_str(), 1);
    {
        Road r("QUARV_ADMIN = root\n", {"QV_MAIL_PROGRAM=" QV_MAILDROP_PROGRAM, "QV_MAILDROP_DIR=" + mail_dir});
        ASSERT_TRUE(r.started);
        // A regular file where the execute directory was.
        fs::remove_all(r.exec);
        std::ofstream(r.exec) << "not a directory";
        for (const std::string& id : {std::string("schedd32.30.0"), std::string("schedd32.31.0")}) {
            TestStep t(id, {"node31"}, 238, Dispatched);
            auto* order = new ScheddJobStartOrder(t.step, 0);
            order->get_ref("test");
            EXPECT_EQ(1, r.send(order, {"node31"}));
            auto got = r.schedd.next(HierarchicalFailureCmd, 20000);
            ASSERT_TRUE(got) << r.log();
            auto f = failuresOf(*got);
            ASSERT_EQ(1u, f.size());
            EXPECT_EQ(HierarchicalData::HIC_UNABLE_TO_START_STEP, f[0].second);
            order->rel_ref("test");
        }
        // The node drains; after the repair an order is refused by the drained node.
        ASSERT_TRUE(r.logHas("Got DRAIN command, type = 0.\n"));
        EXPECT_TRUE(r.logHas("Already drained. DRAIN command ignored.\n"));
        fs::remove(r.exec);
        fs::create_directories(r.exec + "/terminated");
        TestStep t("schedd32.32.0", {"node31"}, 238, Dispatched);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        EXPECT_EQ(1, r.send(order, {"node31"}));
        EXPECT_TRUE(r.logHas("JOB_START: Machine is Drained. Job refused.\n")) << r.log();
        EXPECT_EQ(std::string::npos, r.starterLogs().find("88: found 1"));
        order->rel_ref("test");
    }
    // Two errors, one mail.
    int mails = 0;
    for (const auto& e : fs::directory_iterator(mail_dir)) {
        (void)e;
        ++mails;
    }
    EXPECT_EQ(1, mails);
    unsetenv("QV_MAILDROP_DIR");
    fs::remove_all(mail_dir);
}
