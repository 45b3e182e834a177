// The peer library on its own: a peer records what reaches each kind of
// listener and who sent it, answers through its handlers, and leaves a
// command without a handler unanswered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "Nodes.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "standins/peer/PeerDatagram.h"

namespace {

class PeerLibrary : public Nodes {};

TEST_F(PeerLibrary, EveryListenerRecordsTheTransactionAndItsSender) {
    enum Kind { Tcp, Udp, UnixStream, UnixDgram };
    struct Case {
        const char* what;
        Kind kind;
    } cases[] = {{"TCP", Tcp}, {"UDP", Udp}, {"Unix-domain stream", UnixStream}, {"Unix-domain datagram", UnixDgram}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer master;
        std::string path = dir_ + "/master.sock";
        int port = 0;
        switch (c.kind) {
        case Tcp: port = master.listenTcp("127.0.0.3"); break;
        case Udp: port = master.listenUdp("127.0.0.3"); break;
        case UnixStream: ASSERT_TRUE(master.listenUnix(path)); break;
        case UnixDgram: ASSERT_TRUE(master.listenUnixDgram(path)); break;
        }
        ASSERT_GE(port, 0);
        master.on(RESDheartbeatCmd, [](Exchange& x) { x.answer(x.isDatagram() ? -1 : x.body().readInt() * 2); });

        Outgoing beat = Outgoing(RESDheartbeatCmd).from(QV_XactMaster).to(QV_XactMaster).putInt(21).putString("up");
        bool stream = c.kind == Tcp || c.kind == UnixStream;
        if (stream) {
            auto conn =
                c.kind == Tcp ? PeerConnection::tcp("nodeb", port, "127.0.0.2") : PeerConnection::unixPath(path);
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->send(beat));
            EXPECT_EQ(conn->readAck(), 42);
            conn->endOfTransmission();
        } else {
            ASSERT_TRUE(c.kind == Udp ? PeerDatagram::sendUdp("nodeb", port, beat, "127.0.0.2")
                                      : PeerDatagram::sendUnix(path, beat));
        }

        std::optional<Received> got = master.next(RESDheartbeatCmd);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->route, 0x990000C2u);
        EXPECT_EQ(got->version, 238);
        EXPECT_EQ(got->datagram, !stream);
        EXPECT_TRUE(got->complete);
        bool local = c.kind == UnixStream || c.kind == UnixDgram;
        EXPECT_EQ(got->from, local ? std::string(HostResolver::localName().data()) : "nodea.test");
        EXPECT_EQ(got->address, local ? "local" : "127.0.0.2");
        EXPECT_EQ(got->uid, c.kind == UnixStream ? static_cast<int>(getuid()) : -1);
        BodyReader body = got->reader();
        EXPECT_EQ(body.readInt(), 21);
        EXPECT_EQ(body.readString(), "up");
        EXPECT_TRUE(body.ok() && body.atEnd());
        EXPECT_FALSE(body.readInt() || body.ok()) << "reading past the end fails";
        master.stop();
        EXPECT_EQ(master.received().size(), 1u);
    }
}

TEST_F(PeerLibrary, UnansweredCommandsAndHangUps) {
    Peer schedd;
    int port = schedd.listenTcp("127.0.0.3");
    ASSERT_GT(port, 0);
    schedd.setTimeout(20);
    schedd.on(ScheddShutdownCmd, [](Exchange& x) { x.hangUp(); });

    // No handler: recorded, nothing answered, the connection goes on.
    auto conn = PeerConnection::tcp("nodeb", port, "127.0.0.2", 1);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(Outgoing(JobStartCmd).putInt(5)));
    ASSERT_TRUE(schedd.next(JobStartCmd));
    EXPECT_FALSE(conn->readAck()) << "no answer within the client's time-out";
    EXPECT_FALSE(conn->waitClosed(0));

    // A handler that hangs up closes the connection; the peer keeps listening.
    ASSERT_TRUE(conn->send(Outgoing(ScheddShutdownCmd)));
    EXPECT_TRUE(conn->waitClosed(20000));
    ASSERT_TRUE(schedd.next(ScheddShutdownCmd));
    auto again = PeerConnection::tcp("nodeb", port, "127.0.0.2");
    ASSERT_TRUE(again && again->send(Outgoing(JobStartCmd)));
    EXPECT_TRUE(schedd.next(JobStartCmd));
    std::vector<Received> all = schedd.received();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].command, JobStartCmd);
    EXPECT_EQ(all[1].command, ScheddShutdownCmd);
}

// Without bodies the log still has every transaction in order, and each
// handler still reads its own body.
TEST_F(PeerLibrary, ALogWithoutBodiesKeepsTheTransactionsAndTheHandlersReadThem) {
    Peer scheduler;
    scheduler.keepBodies(false);
    const int port = scheduler.listenTcp("127.0.0.3");
    ASSERT_GT(port, 0);
    scheduler.on(RmApiEventCmd, [](Exchange& x) { x.answer(x.body().readInt() + 1); });
    auto conn = PeerConnection::tcp("nodeb", port, "127.0.0.2");
    ASSERT_TRUE(conn);
    for (int v : {10, 20}) {
        ASSERT_TRUE(conn->send(Outgoing(RmApiEventCmd).putInt(v).putString(std::string(5000, 'x'))));
        EXPECT_EQ(conn->readAck(), v + 1);
    }
    conn->endOfTransmission();
    ASSERT_TRUE(scheduler.waitForCount(2, RmApiEventCmd));
    std::vector<Received> all = scheduler.received();
    ASSERT_EQ(all.size(), 2u);
    for (const Received& r : all) {
        EXPECT_EQ(r.command, RmApiEventCmd);
        EXPECT_TRUE(r.complete);
        EXPECT_TRUE(r.body.empty());
    }
}

// More fresh connections from one address than the ephemeral range has
// ports, each closed by its sender (so each leaves its port in TIME-WAIT),
// and more than the process could keep a thread each for: every one
// connects and is answered.
TEST_F(PeerLibrary, MoreFreshConnectionsFromOneAddressThanPortsInTheRange) {
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(high, low);
    const int n = high - low + 1 + 10000;
    Peer schedd;
    const int port = schedd.listenTcp("127.0.0.3");
    ASSERT_GT(port, 0);
    schedd.on(RESDheartbeatCmd, [](Exchange& x) { x.answer(x.body().readInt() + 1); });
    for (int i = 0; i < n; ++i) {
        auto conn = PeerConnection::tcp("nodeb", port, "127.0.0.2");
        ASSERT_TRUE(conn) << "connection " << i << ": " << strerror(errno);
        ASSERT_TRUE(conn->send(Outgoing(RESDheartbeatCmd).from(QV_XactMaster).to(QV_XactMaster).putInt(i)));
        ASSERT_EQ(conn->readAck(), i + 1) << "connection " << i;
    }
    EXPECT_EQ(schedd.connectionCount(), n);
    EXPECT_TRUE(schedd.waitForCount(static_cast<size_t>(n), RESDheartbeatCmd));
}

}  // namespace
