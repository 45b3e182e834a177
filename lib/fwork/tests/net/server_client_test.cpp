// Two programs of the frame talk: the client queues command 22 from the
// schedd to the resource manager, the server serves it and answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/ChildProgram.h"

namespace {

class ServerClient : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/fwork-sc-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/hosts") << "127.0.0.2 nodea.test nodea\n127.0.0.3 nodeb.test nodeb\n";
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QV_HOSTS_FILE");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string dir_;
};

TEST_F(ServerClient, CommandTwentyTwoOverTcpBetweenTwoNodes) {
    ChildProgram server({QV_TEST_SERVER, "-p", "0", "-n", "nodeb", "-v"});
    ASSERT_TRUE(server.started());
    std::string line;
    ASSERT_TRUE(server.readLine(line)) << server.errorOutput();
    // The server is given port 0, so the real number is known only from this line. "port 40123"
    // passes the check and leaves "40123" after its five leading characters.
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    std::string port = line.substr(5);

    ChildProgram client({QV_TEST_CLIENT, "-h", "nodeb", "-p", port, "-n", "nodea"});
    std::vector<std::string> answer = client.restOfOutput();
    EXPECT_TRUE(exitedWith(client.wait(), 0)) << client.errorOutput();
    EXPECT_EQ(answer, std::vector<std::string>{"ack 4242"});

    // The peer is told apart by the address it comes from.
    ASSERT_TRUE(server.readLine(line));
    // In the route flag the top hex digit is the origin, the next the destination and the low
    // digits the command: 0x16 is 22. Over TCP no user is known, hence uid -1.
    EXPECT_EQ(line, "route 0x2c000016 peer nodea.test uid -1 version 238");
    // Sent only after the route line was read, so the command has been served by then and the
    // counters that follow must include it.
    server.signal(SIGTERM);
    std::vector<std::string> rest = server.restOfOutput();
    EXPECT_TRUE(exitedWith(server.wait(), 0));
    EXPECT_TRUE(contains(rest, "counters nodea.test in 1 failed 0")) << testing::PrintToString(rest);
    std::string log = server.errorOutput();
    EXPECT_NE(log.find("Connection from nodea.test ended by command 0."), std::string::npos) << log;
}

TEST_F(ServerClient, UnixDomainPeerIsTheLocalMachineWithItsUser) {
    std::string path = dir_ + "/server.sock";
    ChildProgram server({QV_TEST_SERVER, "-u", path, "-n", "nodeb", "-a", "-1"});
    std::string line;
    ASSERT_TRUE(server.readLine(line)) << server.errorOutput();
    ASSERT_EQ(line, "path " + path);

    ChildProgram client({QV_TEST_CLIENT, "-u", path, "-o", "4", "-d", "2", "-c", "22"});
    // The answer -1 is an ordinary value here: the client prints it and still exits with 0.
    EXPECT_EQ(client.restOfOutput(), std::vector<std::string>{"ack -1"});
    EXPECT_TRUE(exitedWith(client.wait(), 0)) << client.errorOutput();

    ASSERT_TRUE(server.readLine(line));
    // Origin 4, destination 2 and command 22 make 0x42000016. A Unix domain socket has no address
    // to look up, so the peer carries the server's own node name, and the uid is that of the user
    // running the test.
    EXPECT_EQ(line, "route 0x42000016 peer nodeb uid " + std::to_string(getuid()) + " version 238");
    server.signal(SIGTERM);
    EXPECT_TRUE(contains(server.restOfOutput(), "counters nodeb in 1 failed 0"));
    EXPECT_TRUE(exitedWith(server.wait(), 0));
}

TEST_F(ServerClient, ClientWithoutServerGivesUp) {
    // Nothing listens on the path: the transaction is dropped after its one try.
    ChildProgram client({QV_TEST_CLIENT, "-u", dir_ + "/nobody.sock"});
    EXPECT_TRUE(client.restOfOutput().empty());
    EXPECT_TRUE(exitedWith(client.wait(), 1));
}

}  // namespace
