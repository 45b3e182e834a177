// The resource manager program with the power command's stand-in under its
// system prefix: it probes the command, reads its nodes' power states at
// start-up and asks itself to wake the suspended one, which ends when the
// node's startd reports back. A node the power command suspends and a
// reconfiguration then takes off S3 management is woken and reported to the
// central manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ResMgrNode.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "standins/peer/BodyReader.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Until the file holds the text; false when the bound passed.
bool waitFor(const std::string& file, const std::string& what, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (has(ResMgrNode::read(file), what)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string admin(const char* policy2) {
    return std::string("pwgroup: type = machine_group\n") +
           "pwnet1: type = machine\n  machine_group = pwgroup\n  power_management_policy = all\n" +
           "pwnet2: type = machine\n  machine_group = pwgroup\n  power_management_policy = " + policy2 + "\n";
}

// A node of the program's own cluster, with the stand-in under its prefix
// and pwnet2 suspended; a central manager peer takes its 259s.
struct PowerNode {
    ResMgrNode node{78};
    std::filesystem::path sysroot = std::filesystem::path(node.root) / "sysroot";
    Peer cm;
    std::string log = node.root + "/log/ResdLog";
    std::string journal = (sysroot / "var/lib/voltnode/journal").string();
    // pwnet2's startd speaks from its own address.
    std::string pwnet2 = "127.0.0.79";

    void start() {
        std::filesystem::create_directories(sysroot / "opt/vantor/bin");
        std::filesystem::create_directories(sysroot / "var/lib/voltnode/state");
        std::filesystem::copy_file(QV_VOLTNODE_BIN, sysroot / "opt/vantor/bin/voltnode");
        std::ofstream(sysroot / "var/lib/voltnode/state/pwnet2") << "suspend\n";
        node.extra_env.push_back("QV_SYSROOT=" + sysroot.string());
        node.extra_hosts = pwnet2 + " pwnet2\n";
        const int cm_port = cm.listenTcp(node.address.c_str(), qvtest::freePortBelowEphemeral(node.address.c_str()));
        ASSERT_GT(cm_port, 0);
        node.config_extra = "CENTRAL_MANAGER_LIST = " + node.name + "\nCENTRAL_MANAGER_STREAM_PORT = " +
                            std::to_string(cm_port) + "\nRESOURCE_MGR_DEBUG = 0x20000\nRESOURCE_MGR_LOG = " + log + "\n";
        node.admin_text = admin("all");
        node.start(QV_RESMGR_BIN);
        ASSERT_TRUE(node.waitListening()) << ResMgrNode::read(node.err());
        // The probe, the state query and the wake request to itself.
        ASSERT_TRUE(waitFor(log, ": need wake up 1 nodes\n")) << ResMgrNode::read(log);
        const std::string err = ResMgrNode::read(log);
        EXPECT_TRUE(has(err, ": Energy: S3 function is enabled on this cluster.\n")) << err;
        EXPECT_TRUE(has(err, "/opt/vantor/bin/voltnode pwnet1,pwnet2 state -w 120.\n")) << err;
        EXPECT_TRUE(has(err, "[EA]: pwnet2: suspend\n")) << err;
    }
    void stop() {
        node.stop();
        EXPECT_EQ(node.status, 0) << ResMgrNode::read(node.err());
    }
};

// The wake request the daemon sends itself at start-up is served: the power
// command wakes pwnet2, and its startd's report (257) ends the wake.
TEST(ResMgrPowerProgram, TheStartUpWakeEndsWithTheNodesReport) {
    PowerNode p;
    p.start();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(waitFor(p.journal, "op=wake nodes=pwnet2 option= exit=0\n")) << ResMgrNode::read(p.log);
    EXPECT_TRUE(has(ResMgrNode::read(p.log), "ChangePowerModeCmdInboundTransaction: from = 12, step id = .\n"));
    {
        auto c = PeerConnection::tcp(p.node.address.c_str(), p.node.port, p.pwnet2.c_str(), 20);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(SendPowerModeCmd).from(QV_XactStartd).to(QV_XactResd).putString("pwnet2")));
        c->endOfTransmission();
    }
    ASSERT_TRUE(waitFor(p.log, "ChangePowerModeCmdInboundTransaction: end.\n")) << ResMgrNode::read(p.log);
    EXPECT_EQ(ResMgrNode::read(p.journal), "op=wake nodes=pwnet2 option= exit=0\n");
    p.stop();
}

// A start-up wake the power command fails whole leaves pwnet2 suspended;
// after a reconfiguration that takes it off S3 management it is woken and
// reported to the central manager.
TEST(ResMgrPowerProgram, AWakeAfterAPolicyChange) {
    PowerNode p;
    std::filesystem::create_directories(p.sysroot / "var/lib/voltnode");
    std::ofstream(p.sysroot / "var/lib/voltnode/fail.wake") << "no route to the node controller\n";
    p.start();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(waitFor(p.log, "Update CM with the nodes' previous state as calling voltnode failed.\n"))
        << ResMgrNode::read(p.log);
    EXPECT_EQ(ResMgrNode::read(p.journal), "op=wake nodes=pwnet2 option= exit=1\n");
    std::filesystem::remove(p.sysroot / "var/lib/voltnode/fail.wake");

    // The central manager speaks first, so that its version is known.
    {
        auto c = PeerConnection::tcp(p.node.address.c_str(), p.node.port, p.node.address.c_str(), 20);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(QueryJobsCmd).from(QV_XactCM).to(QV_XactResd)));
        ASSERT_TRUE(c->readRecord());
        c->endOfTransmission();
    }

    // pwnet2 leaves S3 management: it is woken and reported.
    const size_t before = p.cm.received().size();
    std::ofstream(p.node.root + "/etc/Quarv_admin", std::ios::trunc) << admin("off");
    ASSERT_EQ(kill(p.node.pid, SIGHUP), 0);
    // The report after the central manager spoke: pwnet2 in PowerUnknown.
    bool reported = false;
    for (size_t n = before + 1; !reported && p.cm.waitForCount(n, -1, 60000); ++n) {
        const std::vector<Received> all = p.cm.received();
        const Received& r = all[n - 1];
        if (r.command != SendChgPowerStateRetCodeCmd) continue;
        BodyReader b = r.reader();
        reported = b.readInt() == 1 && b.readString() == "pwnet2" && b.readInt() == 128 && b.ok() && b.atEnd();
    }
    EXPECT_TRUE(reported) << ResMgrNode::read(p.log);
    EXPECT_EQ(ResMgrNode::read(p.journal),
              "op=wake nodes=pwnet2 option= exit=1\nop=wake nodes=pwnet2 option= exit=0\n");
    p.stop();
}

}  // namespace
