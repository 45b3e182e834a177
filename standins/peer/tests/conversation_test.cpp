// The test daemon driven by peers: a startd registers in two steps and the
// daemon passes the machine on to a central manager the test plays; startds
// send heartbeats as datagrams, and what is not a transaction is dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Nodes.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "standins/peer/PeerDatagram.h"

namespace {

class Conversation : public Nodes {};

TEST_F(Conversation, AStartdRegistersInTwoStepsAndTheMachineIsPassedOn) {
    // The central manager, played by a peer on its own node, takes the machine.
    Peer cm;
    int cm_port = cm.listenTcp("127.0.0.4");
    ASSERT_GT(cm_port, 0);
    cm.on(StartdInfoTransaction, [](Exchange& x) { x.answer(1); });

    ChildProgram daemon({QV_PEER_TEST_DAEMON, "-p", "0", "-n", "nodeb", "-f", "cm:" + std::to_string(cm_port)});
    std::string port = announced(daemon, "port");
    ASSERT_FALSE(port.empty()) << daemon.errorOutput();

    // The startd on nodea gives its name and CPUs and is handed a ticket...
    auto startd = PeerConnection::tcp("nodeb", std::stoi(port), "127.0.0.2");
    ASSERT_TRUE(startd);
    ASSERT_TRUE(startd->send(
        Outgoing(StartdInfoTransaction).from(QV_XactStartd).to(QV_XactResd).putString("nodea").putInt(8)));
    std::optional<int> ticket = startd->readAck();
    ASSERT_TRUE(ticket);
    EXPECT_GT(*ticket, 1000);
    // ... and confirms it in a second record of the same transaction.
    ASSERT_TRUE(startd->send(Outgoing::record().putInt(*ticket)));
    EXPECT_EQ(startd->readAck(), 1);
    ASSERT_TRUE(startd->endOfTransmission());
    EXPECT_TRUE(startd->waitClosed(20000)) << "command 0 ends the connection";

    // The machine reaches the central manager from the daemon's node.
    std::optional<Received> got = cm.next(StartdInfoTransaction);
    ASSERT_TRUE(got) << daemon.errorOutput();
    EXPECT_EQ(got->route, 0xC3000014u);
    EXPECT_EQ(got->version, 238);
    EXPECT_EQ(got->security, StreamSecurity::handshakeBuilt() ? SEC_QUARV : SEC_NOT_SET);
    EXPECT_EQ(got->from, "nodeb.test");
    EXPECT_EQ(got->address, "127.0.0.3");
    EXPECT_FALSE(got->datagram);
    BodyReader body = got->reader();
    EXPECT_EQ(body.readString(), "nodea");
    EXPECT_EQ(body.readInt(), 8);
    EXPECT_TRUE(body.ok() && body.atEnd());
    EXPECT_FALSE(cm.next(-1, 0)) << "one transaction only";

    std::string line;
    ASSERT_TRUE(daemon.readLine(line));
    EXPECT_EQ(line, "registered nodea cpus 8 from nodea.test");
    ASSERT_TRUE(daemon.readLine(line));
    EXPECT_EQ(line, "forwarded nodea ack 1");
    std::vector<std::string> rest = stop(daemon);
    EXPECT_TRUE(has(rest, "counters nodea.test connections 1 failed-connections 0 in 1 failed-in 0"))
        << testing::PrintToString(rest);
}

TEST_F(Conversation, AWrongTicketIsNotConfirmedAndNothingIsPassedOn) {
    Peer cm;
    int cm_port = cm.listenTcp("127.0.0.4");
    ASSERT_GT(cm_port, 0);
    ChildProgram daemon({QV_PEER_TEST_DAEMON, "-p", "0", "-n", "nodeb", "-f", "cm:" + std::to_string(cm_port)});
    std::string port = announced(daemon, "port");
    ASSERT_FALSE(port.empty()) << daemon.errorOutput();

    auto startd = PeerConnection::tcp("nodeb", std::stoi(port), "127.0.0.2");
    ASSERT_TRUE(startd);
    ASSERT_TRUE(startd->send(Outgoing(StartdInfoTransaction).putString("nodea").putInt(8)));
    std::optional<int> ticket = startd->readAck();
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(startd->send(Outgoing::record().putInt(*ticket + 1)));
    EXPECT_EQ(startd->readAck(), 0);
    startd->endOfTransmission();

    std::string line;
    ASSERT_TRUE(daemon.readLine(line));
    EXPECT_EQ(line, "registered nodea cpus 8 from nodea.test unconfirmed");
    stop(daemon);
    EXPECT_TRUE(cm.received().empty());
}

TEST_F(Conversation, HeartbeatsComeAsDatagramsAndWhatIsNotATransactionIsDropped) {
    struct Case {
        const char* what;
        bool unix_domain;
    } cases[] = {{"UDP", false}, {"Unix-domain", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir_ + "/startd.dgram";
        std::vector<std::string> args = {QV_PEER_TEST_DAEMON, "-n", "nodeb"};
        if (c.unix_domain) {
            args.insert(args.end(), {"-x", path});
        } else {
            args.insert(args.end(), {"-g", "0"});
        }
        ChildProgram daemon(args);
        std::string where = announced(daemon, c.unix_domain ? "dgram path" : "dgram port");
        ASSERT_FALSE(where.empty()) << daemon.errorOutput();
        // On its Unix-domain socket the sender is the daemon's own node.
        std::string sender = c.unix_domain ? "nodeb" : "nodea.test";
        auto send = [&](const Outgoing& t) {
            return c.unix_domain ? PeerDatagram::sendUnix(path, t)
                                 : PeerDatagram::sendUdp("nodeb", std::stoi(where), t, "127.0.0.2");
        };
        auto sendRaw = [&](const std::vector<unsigned char>& b) {
            return c.unix_domain ? PeerDatagram::sendRawUnix(path, b)
                                 : PeerDatagram::sendRawUdp("nodeb", std::stoi(where), b, "127.0.0.2");
        };

        ASSERT_TRUE(send(Outgoing(CMheartbeatCmd).from(QV_XactMaster).to(QV_XactMaster)));
        std::string line;
        ASSERT_TRUE(daemon.readLine(line));
        EXPECT_EQ(line, "heartbeat from " + sender + " by datagram");
        // Text where a record should be, then a command the daemon does not serve.
        std::string text = "QV_HB\nadapter up\n";
        ASSERT_TRUE(sendRaw(std::vector<unsigned char>(text.begin(), text.end())));
        ASSERT_TRUE(send(Outgoing(JobStartCmd).putInt(1)));
        ASSERT_TRUE(send(Outgoing(CMheartbeatCmd)));
        ASSERT_TRUE(daemon.readLine(line));
        EXPECT_EQ(line, "heartbeat from " + sender + " by datagram") << "the daemon goes on";

        std::vector<std::string> rest = stop(daemon);
        EXPECT_TRUE(has(rest, "counters " + sender + " connections 4 failed-connections 2 in 2 failed-in 0"))
            << testing::PrintToString(rest);
        std::string log = daemon.errorOutput();
        EXPECT_NE(log.find("bytes) from " + sender + ": not one whole record."), std::string::npos) << log;
        EXPECT_NE(log.find("Received unknown command 3 (route word 0x00000003) in a datagram from " + sender +
                           "; dropped."),
                  std::string::npos)
            << log;
    }
}

}  // namespace
