// The master's command table over the wire: numbers it does not serve, the
// stubs that answer nothing, the configuration statistics request that runs
// while another transaction holds the control token (answered -1 at once
// with the files as the source), and what a peer
// authenticated as a user may have dispatched.
#include <gtest/gtest.h>

#include <cstdlib>

#include "MasterNode.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/PeerConnection.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct Node {
    MasterNode node{121};
    const std::string peer_address = "127.0.0.122";
    Node() {
        node.hosts_extra = peer_address + " peerhost\n";
        node.keywords["MASTER_DEBUG"] = "0x20000100000";  // D_FULLDEBUG | D_DAEMON
        node.writeConfiguration();
        setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
        node.start({"-f"});
    }
    ~Node() { StreamSecurity::reset(); }
    // From the peer's host, or (a user of the node) from the node's own.
    std::unique_ptr<PeerConnection> connect(int timeout = 0, bool from_node = false) {
        return PeerConnection::tcp(node.name.c_str(), node.port("MASTER_STREAM_PORT"),
                                   from_node ? node.address.c_str() : peer_address.c_str(), timeout);
    }
};

TEST(MasterCommands, DaemonPeer) {
    Node n;
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !n.node.startedPids("Quarv_resource_mgr").empty(); }));
    ASSERT_EQ(StreamSecurity::setupDaemon((n.node.root + "/etc/secret").c_str()), 0);

    // Numbers the other daemons serve find no handler: logged, closed.
    for (int cmd : {111, 112, 170, 229}) {
        SCOPED_TRACE(cmd);
        auto c = n.connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(cmd).from(QV_XactCommand).to(QV_XactMaster).putInt(1)));
        EXPECT_FALSE(c->readAck());
        EXPECT_TRUE(c->waitClosed(20000));
        EXPECT_TRUE(MasterNode::waitUntil([&] {
            return has(n.node.log(), "Received unknown command " + std::to_string(cmd) + " ");
        })) << n.node.log();
    }

    // A stub (239, the migration update) answers no integer: it fails, and
    // the connection closes without one.
    {
        auto c = n.connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(239).from(QV_XactCommand).to(QV_XactMaster).putInt(4).putInt(0)));
        EXPECT_FALSE(c->readAck());
        EXPECT_TRUE(c->waitClosed(20000));
        EXPECT_TRUE(MasterNode::waitUntil([&] { return has(n.node.log(), "MigrateUpdate (239) from peerhost"); }))
            << n.node.log();
    }

    // The checkpoint order from a daemon is read; parameters that cannot
    // be read name no step, so only the log hears of them.
    {
        auto c = n.connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(94).from(QV_XactCommand).to(QV_XactMaster).putInt(0)));
        EXPECT_FALSE(c->readAck());
        EXPECT_TRUE(MasterNode::waitUntil([&] {
            return has(n.node.log(), "(\"Unable to receive CkptParms object.\"");
        })) << n.node.log();
    }

    // The migration order reaches its stub from a daemon, which says it
    // takes it only from daemons.
    for (auto [cmd, name] : std::vector<std::pair<int, std::string>>{{238, "MigrateOrder"}}) {
        auto c = n.connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(cmd).from(QV_XactCommand).to(QV_XactMaster).putInt(0)));
        EXPECT_FALSE(c->readAck());
        std::string line = name;
        ((line += " (") += std::to_string(cmd)) +=
            ") from peerhost is not served by this master (it is accepted only from daemons); the request is dropped.\n";
        EXPECT_TRUE(MasterNode::waitUntil([&] { return has(n.node.log(), line); })) << line << n.node.log();
    }

    // 13 runs while another transaction holds the control token: a 239
    // whose record never ends keeps its stub (and the token) waiting.
    {
        auto stalled = n.connect(30);
        ASSERT_TRUE(stalled);
        std::vector<unsigned char> big(200000, 0);
        ASSERT_TRUE(stalled->sendAllButLastFragment(Outgoing(239).from(QV_XactCommand).to(QV_XactMaster).putRaw(big)));
        ASSERT_TRUE(MasterNode::waitUntil([&] {
            const std::string l = n.node.log();
            size_t k = 0;
            for (size_t p = l.find("@@@ Received MigrateUpdate (239)"); p != std::string::npos;
                 p = l.find("@@@ Received MigrateUpdate (239)", p + 1))
                ++k;
            return k == 2;
        })) << n.node.log();
        // With the files as its source the master answers -1 at once.
        auto c = n.connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(13).from(QV_XactCommand).to(QV_XactMaster).putInt(0)));
        EXPECT_EQ(c->readAck(), -1) << n.node.log();
    }
}

TEST(MasterCommands, UserPeer) {
    Node n;
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !n.node.startedPids("Quarv_resource_mgr").empty(); }));
    ASSERT_EQ(StreamSecurity::setupUser((n.node.root + "/comm/qv_credential_service").c_str()), 0);
    // A user on the node: its credential names the node, so it connects
    // from there. Dispatched from a user: 13 (answered -1: the files are
    // the source), 15 (answers its list) and 71 (the control test shows a
    // user's 71 answered).
    {
        auto c = n.connect(0, true);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(13).from(QV_XactCommand).to(QV_XactMaster).putInt(0)));
        EXPECT_EQ(c->readAck(), -1) << n.node.log();
    }
    {
        auto c = n.connect(0, true);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(15).from(QV_XactCommand).to(QV_XactMaster)));
        EXPECT_TRUE(c->readRecord());
        EXPECT_TRUE(MasterNode::waitUntil([&] { return has(n.node.log(), "@@@ GetScheddListTx\n"); })) << n.node.log();
    }
    // Refused before dispatch: the checkpoint and migration orders, the
    // central roles' commands and the configurator's 79 and 224.
    for (int cmd : {94, 238, 66, 193, 79, 224}) {
        auto c = n.connect(0, true);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(cmd).from(QV_XactCommand).to(QV_XactMaster).putInt(0)));
        EXPECT_FALSE(c->readAck());
        std::string refused = "command ";
        refused += std::to_string(cmd);
        refused += " is for daemons only and user root sent it";
        EXPECT_TRUE(MasterNode::waitUntil([&] { return has(n.node.log(), refused); })) << n.node.log();
        std::string not_served = "(";
        ((not_served += std::to_string(cmd)) += ") from ") += n.node.name;
        not_served += " is not served";
        EXPECT_FALSE(has(n.node.log(), not_served));
    }
}

}  // namespace
