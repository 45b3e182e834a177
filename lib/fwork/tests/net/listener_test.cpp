// Listeners of the frame: each connection's peer is identified from its
// socket, served through the command table and counted on its record.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/HostResolver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/testing/EchoExchange.h"
#include "fwork/UnixListenInfo.h"

namespace {

class Daemon : public QvNetProcess {
public:
    Daemon() {
        initCommandTable();
        command_table->initCmd(22, "Echo", CommandDriver<echo_exchange::EchoTransaction>::run);
    }
    void handleOpenReturn(int rc) override { opens.push_back(rc); }
    std::vector<int> opens;
};

class Listeners : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/fwork-listen-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/hosts") << "127.0.0.2 nodea.test nodea\n";
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QV_HOSTS_FILE");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_F(Listeners, TcpPeersAreNamedByTheirAddress) {
    Daemon d;
    auto* li = new InetListenInfo(0, "test");
    ASSERT_EQ(d.startListener(li), 0);
    ASSERT_EQ(d.opens.size(), 1u);
    EXPECT_GE(d.opens[0], 0);
    ASSERT_GT(li->port(), 0);
    struct Case {
        const char* from;
        const char* machine;
    } cases[] = {
        {"127.0.0.2", "nodea.test"},
        // No name anywhere: the record is named by the address.
        {"127.0.0.7", "127.0.0.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        // Records outlive a run: count from what they hold now.
        long conns = 0, ins = 0, fails = 0;
        if (Machine* before = Machine::find_machine(c.machine, 1)) {
            conns = before->transactionCounter().getData(TOTAL_CONNECTIONS);
            ins = before->transactionCounter().getData(TOTAL_IN_TRANSACTIONS);
            fails = before->transactionCounter().getData(FAILED_IN_TRANSACTIONS);
            before->rel_ref(nullptr);
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, c.from, &a.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        a.sin_port = htons(static_cast<uint16_t>(li->port()));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(echo_exchange::exchange(fd, true), 6);
        close(fd);
        Machine* m = Machine::find_machine(c.machine, 1);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->transactionCounter().getData(TOTAL_CONNECTIONS), conns + 1);
        EXPECT_EQ(m->transactionCounter().getData(TOTAL_IN_TRANSACTIONS), ins + 1);
        EXPECT_EQ(m->transactionCounter().getData(FAILED_IN_TRANSACTIONS), fails);
        EXPECT_EQ(m->getLastKnownVersion(), 238);
        m->rel_ref(nullptr);
    }
}

TEST_F(Listeners, UnixPeerIsTheLocalMachineWithItsUser) {
    Daemon d;
    std::string path = dir_ + "/d.sock";
    ASSERT_EQ(d.startListener(new UnixListenInfo(path.c_str())), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    echo_exchange::lastPeerUid() = -2;
    EXPECT_EQ(echo_exchange::exchange(fd, true), 6);
    close(fd);
    EXPECT_EQ(echo_exchange::lastPeerUid(), static_cast<int>(getuid()));
    Machine* m = Machine::find_machine(HostResolver::localName().data(), 1);
    ASSERT_NE(m, nullptr);
    EXPECT_GE(m->transactionCounter().getData(TOTAL_IN_TRANSACTIONS), 1);
    m->rel_ref(nullptr);
}

TEST_F(Listeners, AListenerThatCannotOpenIsReported) {
    Daemon d;
    EXPECT_EQ(d.startListener(new UnixListenInfo((dir_ + "/missing/dir/d.sock").c_str())), -1);
    EXPECT_EQ(d.opens, std::vector<int>{-1});
}

// A shutdown's wake-up may come before the last listener of the start-up is
// up (the daemon takes signals from before its listeners): that listener
// must end too, or the wait for the listeners never returns.
TEST_F(Listeners, AListenerStartedAfterTheWakeUpEndsAtOnce) {
    Daemon d;
    ASSERT_EQ(d.startListener(new UnixListenInfo((dir_ + "/early.sock").c_str())), 0);
    d.wakeUpListenSockets();
    ASSERT_EQ(d.startListener(new UnixListenInfo((dir_ + "/late.sock").c_str())), 0);
    auto waited = std::async(std::launch::async, [&d] { d.waitForListenSockets(); });
    const bool ended = waited.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the late listener still runs";
    // Woken once more (now it is listening) so that the test can end.
    if (!ended) d.wakeUpListenSockets();
    waited.get();
}

}  // namespace
