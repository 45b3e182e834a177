// The running startd takes a heartbeat map from its region manager (190),
// answers 0, and sends one authenticated datagram per pair and interval
// from the pair's first address to the second, on the map's port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "StartdNode.h"
#include "config/QvAdapterHeartbeat.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "sdo/stream/QvStream.h"
#include "security/ReplayCache.h"
#include "standins/peer/PeerConnection.h"

namespace {

// A UDP socket of the test on address.
struct Receiver {
    int fd = -1;
    int port = 0;
    explicit Receiver(const char* address) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd); }
    // Forgets what arrived so far.
    void drain() {
        unsigned char b[256];
        while (::recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) {
        }
    }
    // The next datagram within 20 s and its source; empty on none.
    std::vector<unsigned char> next(std::string& from) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return {};
        std::vector<unsigned char> b(256);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0) return {};
        b.resize(static_cast<size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        from = text;
        return b;
    }
};

Outgoing mapOrder(const std::vector<std::pair<std::string, std::string>>& pairs, int port, int interval) {
    return Outgoing(AdapterHeartbeatCmd).from(QV_XactRegMgr).to(QV_XactStartd).put([=](QvStream& s) {
        QvAdapterHeartbeat map;
        for (const auto& [a, b] : pairs) map.insertHeartbeatPair(string(a.c_str()), string(b.c_str()));
        map.setHeartbeatPort(port);
        map.setHeartbeatInterval(interval);
        return map.routeFastPath(s) != 0;
    });
}

// node23 in region r1, whose region manager is rg25 (127.0.0.25); rm24
// (127.0.0.24) is the resource manager. The test process takes the node's
// cluster secret.
void startRegionNode(StartdNode& node) {
    node.write("etc/hosts", node.address + " " + node.name + "\n127.0.0.24 rm24\n127.0.0.25 rg25\n");
    node.admin_text += "rg25: type = machine\n  machine_group = frame1\nr1: type = region\n  region_mgr_list = rg25\n";
    node.admin_text.replace(node.admin_text.find("machine_group = frame1\n"), 23,
                            "machine_group = frame1\n  region = r1\n");
    ASSERT_TRUE(node.startManager());
    node.config_text += "STARTD_DEBUG = 0x100000\n";
    node.start({"-f", "-c", node.comm()});
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        up = node.streamPortListens();
        if (!up) usleep(50000);
    }
    ASSERT_TRUE(up) << StartdNode::read(node.root + "/stderr");
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Until the log holds the line once more than before (bounded).
bool logGrows(const StartdNode& node, const std::string& line, size_t before) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (occurrences(StartdNode::read(node.log()), line) <= before) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

TEST(StartdHeartbeat, AMapIsAnsweredAndEachPairSendsFromItsOwnAddress) {
    StartdNode node(23);
    startRegionNode(node);
    if (HasFatalFailure()) return;
    Receiver rg("127.0.0.25");
    Receiver other("127.0.0.26");
    ASSERT_GT(rg.port, 0);

    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> pairs;
        Receiver* at;
        int port;
    } rows[] = {
        {"a pair to the region manager", {{"127.0.0.23", "127.0.0.25"}}, &rg, rg.port},
        {"a new map moves the datagrams", {{"127.0.0.23", "127.0.0.26"}}, &other, other.port},
    };
    ReplayCache seen;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto c = PeerConnection::tcp(node.address.c_str(), node.port, "127.0.0.25");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(mapOrder(r.pairs, r.port, 1)));
        EXPECT_EQ(c->readAck(), 0);
        c->endOfTransmission();
        // Two ticks: the first at once, the next an interval later.
        for (int tick = 0; tick < 2; ++tick) {
            std::string from;
            std::vector<unsigned char> d = r.at->next(from);
            ASSERT_FALSE(d.empty()) << StartdNode::read(node.log());
            EXPECT_EQ(from, "127.0.0.23");
            ASSERT_GE(d.size(), 6u);
            EXPECT_EQ(std::string(d.begin(), d.begin() + 6), "QV_HB\n");
            EXPECT_EQ(QvAdapterHeartbeat::openDatagram(d.data(), d.size(), from.c_str(), seen, time(nullptr)), "");
        }
    }
    // A map of no pairs is taken and answered as well.
    auto c = PeerConnection::tcp(node.address.c_str(), node.port, "127.0.0.25");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(mapOrder({}, other.port, 1)));
    EXPECT_EQ(c->readAck(), 0);
    c->endOfTransmission();
    EXPECT_TRUE(node.waitFor(node.log(), "HB: Starting AdapterheartbeatTimer\n"));
    StreamSecurity::reset();
}

TEST(StartdHeartbeat, OnlyItsRegionManagerSetsTheMapAndABrokenMapKeepsTheRunningOne) {
    StartdNode node(23);
    startRegionNode(node);
    if (HasFatalFailure()) return;
    Receiver rg("127.0.0.25");
    Receiver other("127.0.0.26");
    ASSERT_GT(rg.port, 0);
    ASSERT_GT(other.port, 0);
    ReplayCache seen;
    // Datagrams at rg until n came, each from the node's own address and
    // sealed; false when one did not come.
    auto beats = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::string from;
            std::vector<unsigned char> d = rg.next(from);
            if (d.empty() || from != "127.0.0.23" ||
                QvAdapterHeartbeat::openDatagram(d.data(), d.size(), from.c_str(), seen, time(nullptr)) != "")
                return false;
        }
        return true;
    };

    // 192.0.2.7 is no address of the node: its pair is skipped with a line,
    // the node's own pair sends.
    const std::string skipped = "HB: The pair 192.0.2.7 to 127.0.0.25 is skipped: 192.0.2.7 cannot be bound";
    {
        auto c = PeerConnection::tcp(node.address.c_str(), node.port, "127.0.0.25");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(mapOrder({{"192.0.2.7", "127.0.0.25"}, {"127.0.0.23", "127.0.0.25"}}, rg.port, 1)));
        EXPECT_EQ(c->readAck(), 0);
        c->endOfTransmission();
    }
    ASSERT_TRUE(beats(2)) << StartdNode::read(node.log());
    EXPECT_EQ(occurrences(StartdNode::read(node.log()), skipped), 1u) << StartdNode::read(node.log());

    // Orders that would move the heartbeats to 127.0.0.26: each is refused
    // without an answer, and the running map goes on.
    struct Row {
        const char* what;
        const char* source;
        Outgoing order;
        std::string line;
    } rows[] = {
        {"a map from the resource manager's host", "127.0.0.24",
         mapOrder({{"127.0.0.23", "127.0.0.26"}}, other.port, 1),
         "HB: AdapterHeartbeatInboundTransaction from rm24, not from the region manager rg25, is ignored\n"},
        {"a map from a host the node does not know", "127.0.0.27",
         mapOrder({{"127.0.0.23", "127.0.0.26"}}, other.port, 1),
         "not from the region manager rg25, is ignored\n"},
        {"a pair count past the record", "127.0.0.25",
         Outgoing(AdapterHeartbeatCmd)
             .from(QV_XactRegMgr)
             .to(QV_XactStartd)
             .putInt(other.port)
             .putInt(1)
             .putInt(5)
             .putString("127.0.0.23")
             .putString("127.0.0.26"),
         "HB: Error while decoding AdapterHeartbeatInboundTransaction\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = occurrences(StartdNode::read(node.log()), r.line);
        auto c = PeerConnection::tcp(node.address.c_str(), node.port, r.source);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(r.order));
        EXPECT_FALSE(c->readAck());
        ASSERT_TRUE(logGrows(node, r.line, before)) << StartdNode::read(node.log());
        rg.drain();
        // Two more beats at rg since the refusal: the map is the one it was.
        ASSERT_TRUE(beats(2)) << StartdNode::read(node.log());
    }
    pollfd p{other.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // The skipped pair was logged once for its whole episode.
    EXPECT_EQ(occurrences(StartdNode::read(node.log()), skipped), 1u);
    StreamSecurity::reset();
}
