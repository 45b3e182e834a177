// Hostile peers cannot take the daemon down: one that stalls in the middle
// of a record fails its transaction at the stream time-out, and a flood of
// connections held open fills the connection threads without shutting a
// well-behaved client out for longer than that time-out takes to free them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Nodes.h"
#include "fwork/AllCommands.h"
#include "standins/peer/PeerConnection.h"
#include "thread/tests/LogCapture.h"

namespace {

// The daemon's stream time-out in these tests, in seconds: it also ends the
// connections that stall or send nothing.
constexpr int kIdle = 1;

class Hostile : public Nodes {};

// Pings until one is answered or bound_ms have passed; the answer, or none.
std::optional<int> pingWithin(int port, int bound_ms, int* tries) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    LogCapture refusals(D_ALWAYS);  // a refused try fails its handshake
    *tries = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ++*tries;
        auto c = PeerConnection::tcp("nodeb", port, "127.0.0.2", kIdle * 5, 2000);
        if (c && c->send(Outgoing(PingCmd).putInt(41))) {
            if (std::optional<int> ack = c->readAck()) {
                c->endOfTransmission();
                return ack;
            }
        }
        // Refused while every thread is busy: a well-behaved client tries again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

TEST_F(Hostile, APeerThatStallsMidRecordFailsAtTheTimeoutAndTheDaemonGoesOn) {
    ChildProgram daemon({QV_PEER_TEST_DAEMON, "-p", "0", "-n", "nodeb", "-t", std::to_string(kIdle)});
    std::string port = announced(daemon, "port");
    ASSERT_FALSE(port.empty()) << daemon.errorOutput();

    // More than the stream's buffer holds: its first fragments go, its last never does.
    auto stalled = PeerConnection::tcp("nodeb", std::stoi(port), "127.0.0.5");
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(stalled->sendAllButLastFragment(
        Outgoing(SendExecutableCmd).putInt(7).putString(std::string(100000, 'x'))));

    // The daemon gives the transaction up and closes the connection; the
    // bound only keeps a broken daemon from hanging the test.
    EXPECT_TRUE(stalled->waitClosed(kIdle * 20 * 1000));
    std::string line;
    ASSERT_TRUE(daemon.readLine(line));
    EXPECT_EQ(line, "executable from flood.test failed");

    // Meanwhile and afterwards it serves others.
    int tries = 0;
    EXPECT_EQ(pingWithin(std::stoi(port), kIdle * 20 * 1000, &tries), 42);
    auto whole = PeerConnection::tcp("nodeb", std::stoi(port), "127.0.0.2");
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->send(Outgoing(SendExecutableCmd).putInt(8).putString(std::string(100000, 'y'))));
    EXPECT_EQ(whole->readAck(), 100000);
    whole->endOfTransmission();

    std::vector<std::string> rest = stop(daemon);
    EXPECT_TRUE(has(rest, "counters flood.test connections 1 failed-connections 1 in 1 failed-in 1"))
        << testing::PrintToString(rest);
}

TEST_F(Hostile, AFloodOfHeldConnectionsCannotShutOutAWellBehavedClient) {
    constexpr int kFlood = 2000;
    constexpr int kThreads = 16;
    // The flood's descriptors and the test's own.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlim_t want = kFlood + 256;
    if (lim.rlim_cur < want) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "RLIMIT_NOFILE is below " << want;
        rlimit raised = lim;
        raised.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }

    ChildProgram daemon({QV_PEER_TEST_DAEMON, "-p", "0", "-n", "nodeb", "-t", std::to_string(kIdle), "-l",
                         std::to_string(kThreads), "-w", "flood.test"});
    std::string port_text = announced(daemon, "port");
    ASSERT_FALSE(port_text.empty()) << daemon.errorOutput();
    int port = std::stoi(port_text);

    // The flood connects from its own node and never sends a byte.
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << "connection " << i;
        flood.push_back(fd);
    }

    // A well-behaved client is answered once the time-out frees threads: it
    // waits for that, not for the flood. The bound is many time-outs, so a
    // slow machine does not fail the test while a shut-out client does.
    int tries = 0;
    EXPECT_EQ(pingWithin(port, kIdle * 20 * 1000, &tries), 42);
    // The flood is still held open on this side; the daemon goes on serving.
    EXPECT_EQ(pingWithin(port, kIdle * 20 * 1000, &tries), 42);
    for (int fd : flood) close(fd);

    std::vector<std::string> rest = stop(daemon);
    std::string log = daemon.errorOutput();
    EXPECT_NE(log.find("All " + std::to_string(kThreads) +
                       " connection threads are busy; new connections are refused until one ends."),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_TRUE(has(rest, "counters nodea.test connections 2 failed-connections 0 in 2 failed-in 0"))
        << testing::PrintToString(rest);
    // The flood filled the threads and never passed a security check: it
    // leaves no machine record (and so no counters) behind.
    for (const std::string& l : rest) EXPECT_EQ(l.find("counters flood.test"), std::string::npos) << l;
}

}  // namespace
