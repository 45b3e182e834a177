// A communique from a sender to five nodes on 127.0.0.2-6 with fan-out 2.
// The sender reaches the root r2 only; the tree is r2 -> {r3, r4},
// r3 -> {r5} and r4 -> {r6}.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fwork/StreamSecurity.h"
#include "fwork/tests/net/ChildProgram.h"
#include "security/ClusterSecret.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

const std::vector<std::string> nodes = {"r2", "r3", "r4", "r5", "r6"};

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Case {
    const char* name;
    std::string down;                     // a node that is not running
    std::string hangs;                    // a node whose delivery never ends
    std::set<std::string> sender_lines;   // what the originator learns
    std::map<std::string, std::string> delivered;  // node -> its delivery line
};

std::string line(const char* node, int level, const char* from, int children, const char* list) {
    return std::string("delivered ") + node + " level " + std::to_string(level) + " from " + from + " children " +
           std::to_string(children) + " list " + list;
}

const std::map<std::string, std::string> all_delivered = {
    {"r2", line("r2", 0, "hsender", 2, "r2,r3,r4,r5,r6")},
    {"r3", line("r3", 1, "r2", 1, "r3,r5")},
    {"r4", line("r4", 1, "r2", 1, "r4,r6")},
    {"r5", line("r5", 2, "r3", 0, "r5")},
    {"r6", line("r6", 2, "r4", 0, "r6")},
};

std::map<std::string, std::string> without(std::initializer_list<const char*> gone) {
    std::map<std::string, std::string> m = all_delivered;
    for (const char* g : gone) m.erase(g);
    return m;
}

TEST(HierarchicalFanout, DeliveryAndFailureReports) {
    const Case cases[] = {
        {"every node up", "", "", {"success"}, all_delivered},
        {"a leaf down", "r5", "", {"success", "report r3 r5 4"}, without({"r5"})},
        {"an interior node down", "r3", "", {"success", "report r2 r3 4", "report r2 r5 32"}, without({"r3", "r5"})},
        {"the root down",
         "r2",
         "",
         {"report hsender r2 4", "report hsender r3 32", "report hsender r4 32", "report hsender r5 32",
          "report hsender r6 32"},
         without({"r2", "r3", "r4", "r5", "r6"})},
        {"a delivery that never ends", "", "r6", {"success", "report r6 r6 64"}, all_delivered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string P = std::to_string(free_port()), S = std::to_string(free_port());
        std::map<std::string, std::unique_ptr<ChildProgram>> running;
        for (const std::string& n : nodes) {
            if (n == c.down) continue;
            std::vector<std::string> args = {QV_HIC_NODE, "-n", n, "-P", P, "-S", S, "-t", "1500"};
            if (n == c.hangs) args.push_back("-H");
            auto child = std::make_unique<ChildProgram>(args);
            std::string ready;
            ASSERT_TRUE(child->readLine(ready)) << n << ": " << child->errorOutput();
            ASSERT_EQ(ready, "ready");
            running[n] = std::move(child);
        }
        ChildProgram sender({QV_HIC_NODE, "-n", "hsender", "-P", P, "-S", S, "-s", "r2,r3,r4,r5,r6", "-f", "2"});
        std::string got;
        ASSERT_TRUE(sender.readLine(got)) << sender.errorOutput();
        ASSERT_EQ(got, "ready");
        std::set<std::string> seen;
        while (seen.size() < c.sender_lines.size() && sender.readLine(got)) seen.insert(got);
        EXPECT_EQ(seen, c.sender_lines) << sender.errorOutput();

        // Everything has happened once the reports are in: stop the nodes and
        // look at what each delivered.
        sender.signal(SIGTERM);
        for (const std::string& rest : sender.restOfOutput()) ADD_FAILURE() << "sender also said: " << rest;
        for (auto& [n, child] : running) {
            child->signal(n == c.hangs ? SIGKILL : SIGTERM);
            std::vector<std::string> out = child->restOfOutput();
            auto want = c.delivered.find(n);
            if (want == c.delivered.end())
                EXPECT_TRUE(out.empty()) << n << " got " << (out.empty() ? "" : out[0]);
            else
                EXPECT_EQ(out, std::vector<std::string>{want->second}) << n << ": " << child->errorOutput();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    testing::InitGoogleTest(&argc, argv);
    char dir[] = "/tmp/hic-e2e-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string secret = std::string(dir) + "/secret", hosts = std::string(dir) + "/hosts";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    {
        std::ofstream h(hosts);
        h << "127.0.0.1 hsender\n";
        for (int i = 2; i <= 6; ++i) h << "127.0.0." << i << " r" << i << "\n";
    }
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    setenv("QV_HOSTS_FILE", hosts.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    unlink(secret.c_str());
    unlink(hosts.c_str());
    rmdir(dir);
    return rc;
}
