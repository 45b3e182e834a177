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
#include "thread/tests/LogCapture.h"

namespace {

class Echo : public InboundTransAction {
public:
    Echo(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        stream->decode();
        if (!stream->route(v) || !send_ack(v + 1)) status_ = 0;
    }
};

class Daemon : public QvNetProcess {
public:
    Daemon() {
        initCommandTable();
        command_table->initCmd(22, "Echo", CommandDriver<Echo>::run);
    }
};

// Command 22 carrying 5, then command 0.
const unsigned char kRequest[] = {0x80, 0, 0, 20, 0, 0, 0, 22, 0x2C, 0, 0, 22, 0, 0, 0, 238, 0, 0, 0, 0, 0, 0, 0, 5,
                                  0x80, 0, 0, 16, 0, 0, 0, 0,  0,    0, 0, 0,  0, 0, 0, 238, 0, 0, 0, 0};

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The answer to the request, or -1 when the connection gave none.
int exchange(int fd) {
    if (write(fd, kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest)) return -1;
    unsigned char ack[8];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof ack && (n = read(fd, ack + got, sizeof ack - got)) > 0) got += static_cast<size_t>(n);
    if (got != sizeof ack) return -1;
    return (ack[4] << 24) | (ack[5] << 16) | (ack[6] << 8) | ack[7];
}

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
        for (int& fd : held) ASSERT_GE(fd = connectTo(li->port()), 0);
        ASSERT_TRUE(serving(d, 2));

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            int extra = connectTo(li->port());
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
            EXPECT_EQ(exchange(fd), 6);
            close(fd);
        }
        ASSERT_TRUE(serving(d, 0));
        int late = connectTo(li->port());
        EXPECT_EQ(exchange(late), 6);
        close(late);
    }
    NetProcess::connection_thread_limit = saved;
}

}  // namespace
