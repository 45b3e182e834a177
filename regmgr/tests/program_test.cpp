// The program itself, started as the master starts it (its own child, no
// shell): it announces itself to the master's and the resource manager's
// peers, takes a startd's report, ends with 0 on SIGTERM and writes the
// cluster secret into no log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "../../resmgr/tests/net/ResMgrNode.h"
#include "fwork/AllCommands.h"
#include "standins/peer/Peer.h"

namespace {

TEST(RegMgrProgram, StartsUnderTheMastersCommandLineAndEndsOnSigterm) {
    ResMgrNode node(2);
    const int regmgr_port = qvtest::freePortBelowEphemeral(node.address.c_str());
    const int hb_port = qvtest::freePortBelowEphemeral(node.address.c_str());
    const std::string log = node.root + "/log/RegionMgrLog";
    node.config_extra = "REGION_MGR_STREAM_PORT = " + std::to_string(regmgr_port) +
                        "\nADAPTER_HEARTBEAT_PORT = " + std::to_string(hb_port) + "\nLOG = " + node.root +
                        "/log\nREGION_MGR_LOG = " + log + "\nREGION_MGR_DEBUG = 0x20000\n";
    node.admin_text = node.name + ": type = machine\n  region = north\n  machine_group = gn\n" +
                      "gn: type = machine_group\n  region = north\n" + "north: type = region\n  region_mgr_list = " +
                      node.name + "\n";
    Peer master, rm;
    ASSERT_EQ(master.listenTcp(node.address.c_str(), node.master_port), node.master_port);
    ASSERT_EQ(rm.listenTcp(node.address.c_str(), node.port), node.port);
    rm.on(RegmgrInfoTransaction, [](Exchange& x) { x.answer(1); });
    node.start(QV_REGMGR_BIN);
    ASSERT_TRUE(master.waitForCount(1, RegMgrNotifyCmd)) << ResMgrNode::read(node.err()) << ResMgrNode::read(log);
    ASSERT_TRUE(rm.waitForCount(1, RegmgrInfoTransaction)) << ResMgrNode::read(log);
    EXPECT_EQ(master.received()[0].route, 0xB90000BDu);
    EXPECT_EQ(master.received()[0].address, node.address);
    EXPECT_EQ(rm.received()[0].command, RegMgrNotifyCmd);
    EXPECT_EQ(rm.received()[0].route, 0xBC0000BDu);

    ASSERT_EQ(kill(node.pid, SIGTERM), 0);
    EXPECT_EQ(node.waitExit(60), 0);
    const std::string text = ResMgrNode::read(log);
    EXPECT_NE(text.find("Killed by SIGTERM\n"), std::string::npos) << text;
    EXPECT_NE(text.find("***       QUARV_REGION_MANAGER_DAEMON STARTING UP        ***\n"), std::string::npos);
    // The cluster secret is in no log of the daemon.
    const char* secret_file = std::getenv("QV_CLUSTER_SECRET_FILE");
    ASSERT_NE(secret_file, nullptr);
    std::ifstream in(secret_file, std::ios::binary);
    std::string secret((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(secret.size(), 16u);
    for (const std::string& f : {log, node.err()}) {
        const std::string t = ResMgrNode::read(f);
        EXPECT_EQ(t.find(secret.substr(0, 16)), std::string::npos) << f;
    }
}

}  // namespace
