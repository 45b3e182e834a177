// The running startd takes a heartbeat map from its region manager (190),
// answers 0, and sends one authenticated datagram per pair and interval
// from the pair's first address to the second, on the map's port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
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

}  // namespace

TEST(StartdHeartbeat, AMapIsAnsweredAndEachPairSendsFromItsOwnAddress) {
    StartdNode node(23);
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
