// Quarv_resource_mgr as a program under the master's command line: what it
// listens on, how each signal ends it or leaves it running, and a port that
// is taken when it starts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ResMgrNode.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace {

// The inodes of the sockets the process holds.
std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

// Rows of a /proc/net table whose inode the process holds: (local address, state).
std::vector<std::pair<std::string, std::string>> ownRows(const char* table, const std::set<std::string>& inodes) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        w >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (inodes.count(inode)) out.emplace_back(local, state);
    }
    return out;
}

// Unix-domain sockets of the process that are bound to a path.
int boundUnixSockets(const std::set<std::string>& inodes) {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string num, refs, proto, flags, type, st, inode, path;
        w >> num >> refs >> proto >> flags >> type >> st >> inode >> path;
        if (inodes.count(inode) && !path.empty()) ++n;
    }
    return n;
}

TEST(ResMgrProgram, ListensOnItsStreamPortAndNothingElse) {
    ResMgrNode node(71);
    node.start(QV_RESMGR_BIN);
    ASSERT_TRUE(node.waitListening()) << ResMgrNode::read(node.err());
    const std::set<std::string> inodes = socketInodes(node.pid);
    char hex[16];
    std::snprintf(hex, sizeof hex, ":%04X", node.port);
    int listeners = 0;
    for (const char* table : {"tcp", "tcp6"})
        for (const auto& [local, state] : ownRows(table, inodes))
            if (state == "0A") {
                ++listeners;
                EXPECT_NE(local.find(hex), std::string::npos) << local;
            }
    EXPECT_EQ(listeners, 1);
    EXPECT_TRUE(ownRows("udp", inodes).empty());
    EXPECT_TRUE(ownRows("udp6", inodes).empty());
    EXPECT_EQ(boundUnixSockets(inodes), 0);
    EXPECT_TRUE(std::filesystem::is_empty(node.comm()));
    node.stop();
    EXPECT_EQ(node.status, 0);
}

// No master listens on the node: the notice finds no one, and every ending
// still gives 0. Signals that do not end it leave it serving until SIGTERM.
TEST(ResMgrProgram, SignalsEndItOrLeaveItRunning) {
    const struct {
        int sig;
        const char* trace;  // null: the daemon runs on
    } cases[] = {
        {SIGTERM, "Killed by SIGTERM\n"}, {SIGQUIT, "Killed by SIGQUIT\n"}, {SIGINT, "Killed by SIGINT\n"},
        {SIGHUP, nullptr},                {SIGUSR2, nullptr},               {SIGPIPE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        ResMgrNode node(72);
        node.start(QV_RESMGR_BIN);
        ASSERT_TRUE(node.waitListening()) << ResMgrNode::read(node.err());
        const pid_t pid = node.pid;
        ASSERT_EQ(kill(pid, c.sig), 0);
        if (c.trace != nullptr) {
            EXPECT_EQ(node.waitExit(), 0) << ResMgrNode::read(node.err());
            EXPECT_NE(ResMgrNode::read(node.err()).find(c.trace), std::string::npos);
            continue;
        }
        // Taken by the daemon (or discarded), then the daemon still serves.
        for (int i = 0; i < 3000 && node.signalPending(c.sig); ++i) usleep(10000);
        EXPECT_FALSE(node.signalPending(c.sig));
        EXPECT_TRUE(node.listening());
        EXPECT_FALSE(node.exited());
        kill(pid, SIGTERM);
        EXPECT_EQ(node.waitExit(), 0) << ResMgrNode::read(node.err());
        const std::string err = ResMgrNode::read(node.err());
        EXPECT_NE(err.find("Killed by SIGTERM\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("Killed by SIGTERM\n"), err.rfind("Killed by")) << err;
    }
}

// The open fails, the start-up hold is released and the daemon ends through
// its shutdown; the master never hears of a resource manager that does not
// listen.
TEST(ResMgrProgram, ATakenPortEndsItWithCodeZero) {
    ResMgrNode node(73);
    Peer master;
    ASSERT_EQ(master.listenTcp(node.address.c_str(), node.master_port), node.master_port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(node.port));
    inet_pton(AF_INET, node.address.c_str(), &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    node.start(QV_RESMGR_BIN);
    EXPECT_EQ(node.waitExit(60), 0) << ResMgrNode::read(node.err());
    EXPECT_NE(ResMgrNode::read(node.err()).find("Unable to listen"), std::string::npos)
        << ResMgrNode::read(node.err());
    close(fd);
    EXPECT_EQ(master.connectionCount(), 0);
}

// The node's master takes the notice's connection and resets it before the
// daemon wrote: the write fails, the notice is tried again, and the daemon
// runs on and ends with code 0.
TEST(ResMgrProgram, AMasterThatClosesFirstNeverEndsIt) {
    ResMgrNode node(74);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(node.master_port));
    inet_pton(AF_INET, node.address.c_str(), &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    node.start(QV_RESMGR_BIN);
    ASSERT_TRUE(node.waitListening()) << ResMgrNode::read(node.err());
    // Two attempts, each reset at once.
    for (int accepted = 0; accepted < 2;) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << ResMgrNode::read(node.err());
        const int c = accept(fd, nullptr, nullptr);
        ASSERT_GE(c, 0);
        linger reset{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(c);
        ++accepted;
    }
    EXPECT_FALSE(node.exited()) << ResMgrNode::read(node.err());
    EXPECT_TRUE(node.listening());
    close(fd);
    node.stop();
    EXPECT_EQ(node.status, 0) << ResMgrNode::read(node.err());
}

// Peers that send a request and reset the connection before the daemon
// answers: its answers meet closed connections, and it serves the next peer.
TEST(ResMgrProgram, PeersThatCloseBeforeTheAnswerNeverEndIt) {
    ResMgrNode node(75);
    node.start(QV_RESMGR_BIN);
    ASSERT_TRUE(node.waitListening()) << ResMgrNode::read(node.err());
    for (int i = 0; i < 5; ++i) {
        auto c = PeerConnection::tcp(node.address.c_str(), node.port, node.address.c_str());
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(StartdVerifyNeededCmd).from(QV_XactStartd).to(QV_XactResd).putInt(0)));
        linger reset{1, 0};
        setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        c->close();
    }
    auto last = PeerConnection::tcp(node.address.c_str(), node.port, node.address.c_str());
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->send(Outgoing(StartdVerifyNeededCmd).from(QV_XactStartd).to(QV_XactResd).putInt(0)));
    EXPECT_EQ(last->readAck(), std::optional<int>(1)) << ResMgrNode::read(node.err());
    last->close();
    EXPECT_FALSE(node.exited());
    node.stop();
    EXPECT_EQ(node.status, 0) << ResMgrNode::read(node.err());
}

}  // namespace
