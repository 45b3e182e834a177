// Central manager notices (67) beside rereads: each notice exchanges the
// configuration lock for the write lock around its switch while SIGHUPs
// reread the configuration under that same lock. Neither waits for the
// other forever: every notice finishes (the query after it on the same
// connection is answered), its 246 reaches the central manager, and SIGTERM
// still ends the program with code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ResMgrNode.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "util/testing/TestPort.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ResMgrCentralManagerNotice, NoticesBesideRereadsNeverDeadlock) {
    ResMgrNode node(77);
    // The node is its cluster's central manager; a peer plays it.
    Peer cm;
    const int cm_port = cm.listenTcp(node.address.c_str(), qvtest::freePortBelowEphemeral(node.address.c_str()));
    ASSERT_GT(cm_port, 0);
    node.config_extra = "CENTRAL_MANAGER_LIST = " + node.name + "\nCENTRAL_MANAGER_STREAM_PORT = " +
                        std::to_string(cm_port) + "\n";
    node.start(QV_RESMGR_BIN);
    ASSERT_TRUE(node.waitListening()) << ResMgrNode::read(node.err());

    constexpr int kMasters = 4;
    constexpr int kSignals = 100;
    std::atomic<int> signals_sent{0};
    std::atomic<int> notices{0}, refused{0}, wrong{0};
    std::vector<int> per_master(kMasters, 0);
    std::vector<std::thread> masters;
    for (int t = 0; t < kMasters; ++t)
        masters.emplace_back([&, t] {
            while (signals_sent.load() < kSignals || per_master[t] < 5) {
                auto c = PeerConnection::tcp(node.address.c_str(), node.port, node.address.c_str(), 20);
                // Every other notice names a host that is no central manager:
                // refused, under the same lock.
                const bool listed = per_master[t] % 2 == 0;
                const std::string host = listed ? node.name : "rmstray77";
                if (!c || !c->send(Outgoing(CMnotifyCmd).from(QV_XactMaster).to(QV_XactResd).putString(host)) ||
                    !c->send(Outgoing(QueryJobsCmd).from(QV_XactCommand).to(QV_XactResd)) || !c->readRecord()) {
                    ++wrong;
                    return;
                }
                ++(listed ? notices : refused);
                ++per_master[t];
            }
        });
    // Each SIGHUP is taken before the next goes, so none merges into another;
    // one that is not taken means the reread before it never ended.
    for (int i = 0; i < kSignals && !node.exited(); ++i) {
        if (kill(node.pid, SIGHUP) != 0) {
            ADD_FAILURE() << "SIGHUP " << i << " could not be sent";
            break;
        }
        ++signals_sent;
        for (int w = 0; w < 6000 && node.signalPending(SIGHUP); ++w) usleep(1000);
        if (node.signalPending(SIGHUP)) {
            ADD_FAILURE() << "SIGHUP " << i << " was not taken";
            break;
        }
    }
    signals_sent = kSignals;
    for (std::thread& th : masters) th.join();
    EXPECT_EQ(wrong.load(), 0) << ResMgrNode::read(node.err());
    EXPECT_FALSE(node.exited());
    // Every notice's 246 came through (the rereads send theirs too).
    EXPECT_TRUE(cm.waitForCount(static_cast<size_t>(notices.load() + refused.load()), 246, 60000))
        << cm.received().size();
    node.stop();
    EXPECT_EQ(node.status, 0) << ResMgrNode::read(node.err());
    const std::string err = ResMgrNode::read(node.err());
    EXPECT_EQ(count(err, "Killed by SIGHUP\n"), static_cast<size_t>(kSignals));
    EXPECT_EQ(count(err, "CM_NOTIFY: Received new central manager "), static_cast<size_t>(notices + refused));
    EXPECT_EQ(count(err, "CM_NOTIFY: rmstray77 is not a central manager of this cluster"),
              static_cast<size_t>(refused.load()));
}

}  // namespace
