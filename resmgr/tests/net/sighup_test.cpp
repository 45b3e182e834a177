// Reconfiguration under load: SIGHUPs while schedd clients ask for their job
// key range and send a query. Every request is answered, nothing hangs,
// SIGTERM still ends the program with code 0.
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
#include "standins/peer/PeerConnection.h"

namespace {

TEST(ResMgrSighup, TwoHundredRereadsWhileEightClientsAskForKeyRanges) {
    ResMgrNode node(76);
    node.start(QV_RESMGR_BIN);
    ASSERT_TRUE(node.waitListening()) << ResMgrNode::read(node.err());

    constexpr int kClients = 8;
    constexpr int kSignals = 200;
    std::atomic<int> signalsSent{0};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<int> perClient(kClients, 0);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            // Until every signal went out, and at least a few requests each.
            while (signalsSent.load() < kSignals || perClient[t] < 5) {
                auto c = PeerConnection::tcp(node.address.c_str(), node.port, node.address.c_str());
                if (!c || !c->send(Outgoing(ScheddResetCmd).from(QV_XactSchedd).to(QV_XactResd))) {
                    ++wrong;
                    return;
                }
                // The node's one schedd: always the first range.
                if (c->readAck() != std::optional<int>(0x10000)) {
                    ++wrong;
                    return;
                }
                // A query's stub, on the same connection: its ending record.
                if (!c->send(Outgoing(QueryJobsCmd).from(QV_XactCommand).to(QV_XactResd)) || !c->readRecord()) {
                    ++wrong;
                    return;
                }
                ++answered;
                ++perClient[t];
            }
        });
    // Each SIGHUP is taken before the next goes, so none merges into another.
    for (int i = 0; i < kSignals && !node.exited(); ++i) {
        ASSERT_EQ(kill(node.pid, SIGHUP), 0);
        ++signalsSent;
        for (int w = 0; w < 6000 && node.signalPending(SIGHUP); ++w) usleep(1000);
    }
    signalsSent = kSignals;
    for (std::thread& th : clients) th.join();
    EXPECT_EQ(wrong.load(), 0) << ResMgrNode::read(node.err());
    EXPECT_GE(answered.load(), 5 * kClients);
    EXPECT_FALSE(node.exited());
    node.stop();
    EXPECT_EQ(node.status, 0) << ResMgrNode::read(node.err());
    // Every signal was taken as a reread of its own.
    const std::string err = ResMgrNode::read(node.err());
    int rereads = 0;
    for (size_t at = err.find("Killed by SIGHUP\n"); at != std::string::npos; at = err.find("Killed by SIGHUP\n", at + 1))
        ++rereads;
    EXPECT_EQ(rereads, kSignals);
}

}  // namespace
