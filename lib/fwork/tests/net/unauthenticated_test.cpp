// Connections that have not passed a security check yet: their own limits
// per address and in all, their deadline, the Unix-domain connections beside
// the TCP ones, and the log of a burst of refusals.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionLog.h"
#include "fwork/InetListenInfo.h"
#include "fwork/QvNetProcess.h"
#include "fwork/UnixListenInfo.h"
#include "fwork/testing/EchoExchange.h"
#include "thread/tests/LogCapture.h"

namespace {

class Daemon : public QvNetProcess {
public:
    Daemon() {
        initCommandTable();
        command_table->initCmd(22, "Echo", CommandDriver<echo_exchange::EchoTransaction>::run);
    }
};

// The limits of one case, put back afterwards.
class Strangers : public testing::Test {
protected:
    void SetUp() override {
        // The peers are named from a hosts file of the case's own.
        hosts_ = std::filesystem::temp_directory_path() / ("qv-strangers-hosts-" + std::to_string(getpid()));
        {
            std::ofstream h(hosts_);
            for (int n : {1, 5, 6, 7, 8}) h << "127.0.0." << n << " peer" << n << "\n";
        }
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        ConnectionLog::reset();
        saved_ = {NetProcess::connection_thread_limit.load(), NetProcess::unauthenticated_limit.load(),
                  NetProcess::unauthenticated_per_address.load(), NetProcess::handshake_timeout.load(),
                  ConnectionLog::interval_seconds.load()};
    }
    void TearDown() override {
        NetProcess::connection_thread_limit = saved_[0];
        NetProcess::unauthenticated_limit = saved_[1];
        NetProcess::unauthenticated_per_address = saved_[2];
        NetProcess::handshake_timeout = saved_[3];
        ConnectionLog::interval_seconds = saved_[4];
        ConnectionLog::reset();
        for (int fd : open_) close(fd);
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }
    // A connection from 127.0.0.<from> to the port, kept until the case ends.
    int connectFrom(int from, int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(from));
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dst.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
            close(fd);
            return -1;
        }
        open_.push_back(fd);
        return fd;
    }
    int connectUnix(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        open_.push_back(fd);
        return fd;
    }

    std::array<int, 5> saved_{};
    std::string hosts_;
    std::vector<int> open_;
};

// True when the server closed fd (bounded wait, so a broken daemon cannot hang the test).
bool closedByServer(int fd, int bound_ms = 20000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, bound_ms) <= 0) return false;
    char c;
    return read(fd, &c, 1) <= 0;
}

// Waits (bounded) until the daemon counts n strangers.
bool strangers(Daemon& d, int n) {
    for (int i = 0; i < 2000 && d.unauthenticatedConnections() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return d.unauthenticatedConnections() == n;
}

// Waits (bounded) until the captured log holds what. The reaper closes a
// connection first and logs it after, so the peer sees the close first.
bool logged(LogCapture& log, const std::string& what) {
    for (int i = 0; i < 2000 && log.text().find(what) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.text().find(what) != std::string::npos;
}

// One request without the end of transmission: the connection stays open.
constexpr size_t kOneRequest = 24;
int request(int fd) {
    if (write(fd, echo_exchange::kRequest, kOneRequest) != static_cast<ssize_t>(kOneRequest)) return -1;
    unsigned char ack[8];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof ack && (n = read(fd, ack + got, sizeof ack - got)) > 0) got += static_cast<size_t>(n);
    return got == sizeof ack ? (ack[4] << 24) | (ack[5] << 16) | (ack[6] << 8) | ack[7] : -1;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Strangers, HaveALimitPerAddressAndInAllThatAuthenticationFrees) {
    NetProcess::unauthenticated_per_address = 3;
    NetProcess::unauthenticated_limit = 5;
    NetProcess::handshake_timeout = 0;
    Daemon d;
    auto* li = new InetListenInfo(0, "test");
    ASSERT_EQ(d.startListener(li), 0);
    LogCapture log(D_ALWAYS);

    for (int i = 0; i < 3; ++i) ASSERT_GE(connectFrom(5, li->port()), 0);
    ASSERT_TRUE(strangers(d, 3));
    int over = connectFrom(5, li->port());
    ASSERT_GE(over, 0) << "the kernel completes the connection";
    EXPECT_TRUE(closedByServer(over)) << "a fourth from one address";

    int six[2];
    for (int& fd : six) ASSERT_GE(fd = connectFrom(6, li->port()), 0);
    ASSERT_TRUE(strangers(d, 5));
    int seventh = connectFrom(7, li->port());
    ASSERT_GE(seventh, 0);
    EXPECT_TRUE(closedByServer(seventh)) << "a sixth in all";

    // One of them passes its first transaction: it is served on, and its
    // slot is free for another stranger.
    EXPECT_EQ(request(six[0]), 6);
    ASSERT_TRUE(strangers(d, 4));
    int eighth = connectFrom(8, li->port());
    ASSERT_GE(eighth, 0);
    EXPECT_EQ(request(eighth), 6);
    EXPECT_EQ(request(six[0]), 6);

    std::string text = log.take();
    EXPECT_NE(text.find("Connection from 127.0.0.5 refused: 3 connections from that address are waiting for their "
                        "handshake."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Connection from 127.0.0.7 refused: 5 connections are waiting for their handshake."),
              std::string::npos)
        << text;
}

TEST_F(Strangers, AreClosedAtTheirDeadlineWhileAnAuthenticatedPeerIsServedOn) {
    NetProcess::handshake_timeout = 1;
    Daemon d;
    auto* li = new InetListenInfo(0, "test");
    ASSERT_EQ(d.startListener(li), 0);
    LogCapture log(D_ALWAYS);

    int authenticated = connectFrom(5, li->port());
    ASSERT_EQ(request(authenticated), 6);
    int idle = connectFrom(5, li->port());
    int slow = connectFrom(6, li->port());
    ASSERT_GE(idle, 0);
    ASSERT_GE(slow, 0);

    // The slow one sends its request a byte a second; it never gets to the end.
    std::thread trickle([slow] {
        for (size_t i = 0; i < kOneRequest; ++i) {
            if (write(slow, echo_exchange::kRequest + i, 1) != 1) return;
            pollfd p{slow, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0) return;  // closed
        }
    });
    EXPECT_TRUE(closedByServer(idle));
    EXPECT_TRUE(closedByServer(slow));
    trickle.join();
    EXPECT_TRUE(strangers(d, 0));

    // Longer idle than the deadline, and still served.
    EXPECT_EQ(request(authenticated), 6);
    EXPECT_TRUE(logged(log, "Connection from 127.0.0.5 closed: no handshake within 1 seconds.")) << log.text();
    EXPECT_TRUE(logged(log, "Connection from 127.0.0.6 closed: no handshake within 1 seconds.")) << log.text();
}

TEST_F(Strangers, UnixDomainConnectionsNeverWaitForTcpSlots) {
    NetProcess::connection_thread_limit = 2;
    NetProcess::handshake_timeout = 0;
    const std::string dir = std::filesystem::temp_directory_path() / ("qv-strangers-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        Daemon d;
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d.startListener(li), 0);
        ASSERT_EQ(d.startListener(new UnixListenInfo((dir + "/d.sock").c_str())), 0);
        LogCapture log(D_ALWAYS);

        for (int i = 0; i < 2; ++i) ASSERT_GE(connectFrom(5, li->port()), 0);
        ASSERT_TRUE(strangers(d, 2));
        int refused = connectFrom(6, li->port());
        ASSERT_GE(refused, 0);
        EXPECT_TRUE(closedByServer(refused)) << "every TCP slot is taken";

        // Two local ones beside the two TCP ones: the limit is per kind.
        int local[2];
        for (int& fd : local) ASSERT_GE(fd = connectUnix(dir + "/d.sock"), 0);
        for (int fd : local) EXPECT_EQ(request(fd), 6);
        EXPECT_EQ(log.take().find("local connection threads are busy"), std::string::npos);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(Strangers, ABurstOfRefusalsFromOneAddressLogsOneLineAndACount) {
    constexpr int kBurst = 300;
    NetProcess::unauthenticated_per_address = 1;
    NetProcess::handshake_timeout = 0;
    Daemon d;
    auto* li = new InetListenInfo(0, "test");
    ASSERT_EQ(d.startListener(li), 0);
    LogCapture log(D_ALWAYS);

    ASSERT_GE(connectFrom(5, li->port()), 0);
    ASSERT_TRUE(strangers(d, 1));
    for (int i = 0; i < kBurst; ++i) {
        int fd = connectFrom(5, li->port());
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(closedByServer(fd)) << i;
        close(fd);
        open_.pop_back();
    }
    // Nothing more within the interval; once it is over (here: at once) the
    // listener logs the count. The last refusals may be counted after the
    // client saw its connection closed, so they can come in a second count.
    ConnectionLog::interval_seconds = 0;
    const std::string count_prefix = "Connections refused from 127.0.0.5: ";
    std::string text;
    auto counted = [&] {
        long sum = 0;
        for (size_t at = text.find(count_prefix); at != std::string::npos; at = text.find(count_prefix, at + 1))
            sum += std::atol(text.c_str() + at + count_prefix.size());
        return sum;
    };
    for (int i = 0; i < 2000 && counted() < kBurst - 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text += log.take();
    }
    EXPECT_EQ(occurrences(text, "Connection from 127.0.0.5 refused:"), 1u) << text.substr(0, 2000);
    EXPECT_EQ(counted(), kBurst - 1) << text.substr(0, 2000);
    // A few lines for the whole burst, not one a refusal.
    EXPECT_LE(occurrences(text, "\n"), 4u) << text.substr(0, 2000);
}

}  // namespace
