// The limit on connection threads: while it is reached a new connection is
// refused at once, the connections being served are answered, and once one
// ends new connections are served again.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetListenInfo.h"
#include "fwork/QvNetProcess.h"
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

// True when the server closed fd without a word (bounded wait).
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    char c;
    return read(fd, &c, 1) <= 0;
}

// Waits (bounded) until the daemon serves n connections.
bool serving(Daemon& d, int n) {
    for (int i = 0; i < 2000 && d.connectionThreads() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return d.connectionThreads() == n;
}

TEST(ConnectionLimit, AtTheLimitNewConnectionsAreRefusedAndTheOthersServed) {
    EXPECT_GT(NetProcess::connection_thread_limit.load(), 0) << "there is a limit by default";
    int saved = NetProcess::connection_thread_limit;
    NetProcess::connection_thread_limit = 2;
    {
        Daemon d;
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d.startListener(li), 0);
        LogCapture log(D_ALWAYS);
        int held[2];
        for (int& fd : held) ASSERT_GE(fd = echo_exchange::connectLoopback(li->port()), 0);
        ASSERT_TRUE(serving(d, 2));

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            int extra = echo_exchange::connectLoopback(li->port());
            ASSERT_GE(extra, 0) << "the kernel completes the connection";
            EXPECT_TRUE(closedByServer(extra));
            close(extra);
        }
        std::string text = log.take();
        size_t first = text.find("All 2 connection threads are busy; new connections are refused until one ends.");
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("connection threads are busy", first + 30), std::string::npos) << "said once: " << text;

        // The two it holds are answered; their end frees the slots.
        for (int fd : held) {
            EXPECT_EQ(echo_exchange::exchange(fd), 6);
            close(fd);
        }
        ASSERT_TRUE(serving(d, 0));
        int late = echo_exchange::connectLoopback(li->port());
        EXPECT_EQ(echo_exchange::exchange(late), 6);
        close(late);
    }
    NetProcess::connection_thread_limit = saved;
}

}  // namespace
