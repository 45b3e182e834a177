// The central roles move between the masters of three nodes, each in
// namespaces of its own: central manager candidates node1 node2 node3,
// resource manager candidates node1 node2, heartbeats every 2 s and a role
// silent after 4 s. node1 runs the central manager stand-in and the resource
// manager, node2 the schedd and a startd, node3 a startd.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kNode1 = 0, kNode2 = 1, kNode3 = 2;

bool eventually(const std::function<bool()>& cond, int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct FailoverCluster {
    E2eCluster c{E2eCluster::Mode::Namespaces, E2eCluster::threeNodes(), programs()};
    FailoverCluster() {
        c.config_extra = "CENTRAL_MANAGER_LIST = node1 node2 node3\nRESOURCE_MGR_LIST = node1 node2\n"
                         "FAILOVER_HEARTBEAT_INTERVAL = 2\nFAILOVER_HEARTBEAT_RETRIES = 2\n"
                         "MASTER_DEBUG = 0x20000020000\nPOLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\n";
        setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    }
    ~FailoverCluster() {
        c.stopAll();
        if (testing::Test::HasFailure()) {
            c.keep();
            ADD_FAILURE() << "kept " << c.root();
        }
    }
    std::string masterLog(size_t i) const { return E2eCluster::read(c.nodeLog(i, "MasterLog")); }
    // The pids the node's master started the daemon with (its trace of the
    // start may run into the line).
    std::vector<pid_t> started(size_t i, const std::string& daemon) const {
        std::vector<pid_t> out;
        const std::string mark = daemon + " started, pid = ", log = masterLog(i);
        for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1))
            out.push_back(static_cast<pid_t>(std::atoi(log.c_str() + p + mark.size())));
        return out;
    }
    bool logged(size_t i, const std::string& text, int seconds = 120) const {
        return eventually([&] { return has(masterLog(i), text); }, seconds);
    }
    bool mailed(const std::string& text) const {
        return eventually([&] {
            for (const std::string& m : c.mails())
                if (has(m, text)) return true;
            return false;
        });
    }
    // A job of the user from inside node2, run to its completion.
    bool runJob(const TestUser& u, const std::string& name) {
        RoadJob job(c, u, "#!/bin/sh\nhostname\n");
        job.spec.output = name + ".out";
        SubmitResult r;
        if (!c.inNode(kNode2, [&] {
                r = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode2)).submit(job.spec);
            }) ||
            !r.accepted())
            return false;
        return eventually([&] {
            for (const auto& h : E2eCluster::historyRecords(c.nodeHistory(kNode2)))
                if (h.job == r.jobId && h.steps.size() == 1 && h.steps[0].state == "COMPLETED") return true;
            return false;
        }, 180);
    }
    // The schedd's status reports (19) the central manager stand-in of the
    // node journaled.
    size_t scheddReports(size_t i) const {
        size_t n = 0;
        for (auto& m : journal(c.nodeJournal(i)))
            if (m["dir"] == "in" && m["cmd"] == "19") ++n;
        return n;
    }
};

#define SKIP_WITHOUT_NAMESPACES(n)                                                        \
    do {                                                                                  \
        if (geteuid() != 0) GTEST_SKIP() << "runs masters in namespaces: needs root";     \
        if (!(n).c.nodesReady()) GTEST_SKIP() << (n).c.why();                             \
    } while (0)

void lostAndBack(const std::function<bool(E2eCluster&)>& lose, const std::function<bool(E2eCluster&)>& restore) {
    FailoverCluster n;
    SKIP_WITHOUT_NAMESPACES(n);
    TestUser u;
    ASSERT_TRUE(u.made);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << n.masterLog(kNode1);
    // node1's stand-in announced itself; its master told node2 and node3.
    ASSERT_TRUE(n.logged(kNode1, "Notification received from local CM. Forwarding notifications to the cluster.\n"))
        << n.masterLog(kNode1);
    ASSERT_TRUE(n.logged(kNode3, "Received CM_NOTIFY. CM machine = node1\n")) << n.masterLog(kNode3);

    ASSERT_TRUE(lose(c)) << c.why();
    ASSERT_TRUE(n.logged(kNode2, "NOT receiving heartbeat from central manager node1\n", 60)) << n.masterLog(kNode2);
    ASSERT_TRUE(n.logged(kNode2, "Alternate central manager node2 will become an active central manager\n", 60));
    ASSERT_TRUE(n.mailed("Central manager recovery took place"));
    ASSERT_TRUE(eventually([&] { return !n.started(kNode2, "Quarv_negotiator").empty(); }));
    // node2's stand-in announces itself: node3, which watches node2 since
    // node1 fell silent, takes the 67 as redundant and stays in stand-by.
    ASSERT_TRUE(n.logged(kNode2, "Notification received from local CM. Forwarding notifications to the cluster.\n"));
    ASSERT_TRUE(n.logged(kNode3, "Received CM_NOTIFY. CM machine = node2\n")) << n.masterLog(kNode3);
    EXPECT_FALSE(has(n.masterLog(kNode3), "will become an active central manager")) << n.masterLog(kNode3);
    EXPECT_EQ(E2eCluster::read(c.nodeDir(kNode2) + "/log/central_manager.rec"), "node2\n");
    // The resource manager role moves too.
    ASSERT_TRUE(n.logged(kNode2, "Alternate resource manager node2 will become an active resource manager\n"));
    // The schedd follows its 67: its reports reach node2's stand-in.
    ASSERT_TRUE(eventually([&] { return n.scheddReports(kNode2) > 0; }, 180)) << E2eCluster::read(c.nodeJournal(kNode2));
    // node1 never heard of it: it holds both roles still.
    EXPECT_FALSE(has(n.masterLog(kNode1), "will return to stand-by state"));

    const std::vector<pid_t> node2_standins = n.started(kNode2, "Quarv_negotiator");
    ASSERT_TRUE(restore(c)) << c.why();
    ASSERT_TRUE(n.logged(kNode2, "Alternate central manager node2 will return to stand-by state\n", 60))
        << n.masterLog(kNode2);
    ASSERT_TRUE(n.logged(kNode1, "Received CM_retiring from machine = node2\n", 60)) << n.masterLog(kNode1);
    EXPECT_TRUE(n.logged(kNode1, " due to retiring alternate central manager node2\n"));
    ASSERT_TRUE(n.mailed("Alternate central manager returned to stand-by state"));
    EXPECT_TRUE(n.logged(kNode2, "Switching central manager to node1\n"));
    // node2's master started no stand-in after it stepped down, and the
    // schedd's next job runs through node1's.
    EXPECT_EQ(n.started(kNode2, "Quarv_negotiator"), node2_standins);
    ASSERT_TRUE(n.runJob(u, "after")) << E2eCluster::read(c.nodeJournal(kNode1));
}

}  // namespace


// node1 lost, in two ways: cut off at the switch (its processes run on)
// and its master stopped by SIGSTOP. node2 takes both its roles over, the
// cluster follows node2, and node1 keeps them (a partition leaves two
// holders). node1 back: node2 hears node1's heartbeat, steps down and tells
// node1, which recycles its stand-in; the schedd's next job runs through it.
TEST(FailoverCluster, Node1LostAndBack) {
    struct Way {
        const char* what;
        std::function<bool(E2eCluster&)> lose, restore;
    } ways[] = {
        {"partition", [](E2eCluster& c) { return c.cutOffNode(kNode1); },
         [](E2eCluster& c) { return c.reconnectNode(kNode1); }},
        {"hang", [](E2eCluster& c) { return kill(c.nodeMaster(kNode1), SIGSTOP) == 0; },
         [](E2eCluster& c) { return kill(c.nodeMaster(kNode1), SIGCONT) == 0; }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        lostAndBack(way.lose, way.restore);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// A reconfiguration of node2 while it holds the central manager role: the
// 70 to node1 first, its stand-in stopped, then the lists rebuilt with node2
// in stand-by.
TEST(FailoverCluster, ReconfigurationOfTheActiveAlternate) {
    FailoverCluster n;
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << n.masterLog(kNode1);
    ASSERT_TRUE(n.logged(kNode3, "Received CM_NOTIFY. CM machine = node1\n")) << n.masterLog(kNode3);
    const pid_t node1 = c.nodeMaster(kNode1);
    ASSERT_EQ(kill(node1, SIGSTOP), 0);
    ASSERT_TRUE(n.logged(kNode2, "Alternate central manager node2 will become an active central manager\n", 60))
        << n.masterLog(kNode2);
    ASSERT_TRUE(eventually([&] { return !n.started(kNode2, "Quarv_negotiator").empty(); }));
    const size_t before = n.masterLog(kNode2).size();
    ASSERT_EQ(kill(c.nodeMaster(kNode2), SIGHUP), 0);
    ASSERT_TRUE(n.logged(kNode2, "node2 is an alternate CM machine \n")) << n.masterLog(kNode2);
    ASSERT_TRUE(eventually([&] {
        return has(n.masterLog(kNode2).substr(before), "node2 is an alternate CM machine \n");
    })) << n.masterLog(kNode2);
    const std::string after = n.masterLog(kNode2).substr(before);
    const size_t retiring = after.find("Master::exit_CM_state - about to send CM_RETIRING to node1\n");
    const size_t standby = after.find("Alternate central manager node2 will return to stand-by state\n");
    const size_t rebuilt = after.find("node2 is an alternate CM machine \n");
    ASSERT_NE(retiring, std::string::npos) << after;
    ASSERT_NE(standby, std::string::npos) << after;
    EXPECT_LT(standby, retiring);
    EXPECT_LT(retiring, rebuilt);
    // Its next expiry finds it in stand-by.
    EXPECT_TRUE(eventually([&] {
        const std::string log = n.masterLog(kNode2).substr(before);
        return log.find("In stand-by state, Last heartbeat check was at ", rebuilt) != std::string::npos;
    })) << n.masterLog(kNode2).substr(before);
    ASSERT_EQ(kill(node1, SIGCONT), 0);
    // node1 reads the 70 queued for it meanwhile.
    EXPECT_TRUE(n.logged(kNode1, "Received CM_retiring from machine = node2\n", 60)) << n.masterLog(kNode1);
}
