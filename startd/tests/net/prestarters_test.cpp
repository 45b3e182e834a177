// The prestarted pool of a running startd, with the starter stand-in as the
// configured starter: the pool is filled at start-up, a killed starter is
// reaped and replaced at the next wake-up, and the shutdown ends them all.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <set>

#include "StartdNode.h"

namespace fs = std::filesystem;

namespace {

// The pids of the live stand-ins, by their startd sockets.
std::set<int> starterPids(const std::string& comm) {
    std::set<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(comm, ec)) {
        const std::string n = e.path().filename().string();
        const std::string tail = "_startd_sun";
        if (n.size() <= tail.size() + 1 || n[0] != '.' || n.compare(n.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const int pid = std::atoi(n.c_str() + 1);
        if (pid > 0 && kill(pid, 0) == 0) out.insert(pid);
    }
    return out;
}

// Waits until exactly n stand-ins run; the last set seen.
std::set<int> waitForPool(const std::string& comm, size_t n) {
    std::set<int> pids;
    for (int i = 0; i < 600; ++i) {
        pids = starterPids(comm);
        if (pids.size() == n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pids;
}

bool gone(int pid) {
    for (int i = 0; i < 600; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(StartdPrestarters, KeepsThePoolAtItsTargetAndEmptiesItAtShutdown) {
    StartdNode node;
    node.config_text += "EXECUTE_DIR = " + node.root + "/execute\nSTARTD_DEBUG = 0x120000\nSTARTER_LOG = " +
                        node.root + "/log/StarterLog\nSTARTER = " QV_STARTER_PROGRAM "\nMAX_STARTERS = 4\n" +
                        "PRESTARTED_STARTERS = 3\n";
    node.start({"-f", "-c", node.comm()});
    ASSERT_TRUE(node.waitFor(node.log(), "**          QUARV_STARTD STARTING UP          **"))
        << StartdNode::read(node.root + "/stderr");

    const std::set<int> first = waitForPool(node.comm(), 3);
    ASSERT_EQ(3u, first.size()) << StartdNode::read(node.log());
    // Only a ready starter that ends is replaced: the daemon has them all so.
    for (int pid : first)
        ASSERT_TRUE(node.waitFor(node.log(), "Starter(pid = " + std::to_string(pid) + ") is available.\n"))
            << StartdNode::read(node.log());
    const int victim = *first.begin();
    ASSERT_EQ(0, kill(victim, SIGKILL));
    ASSERT_TRUE(node.waitFor(node.log(), "Prestarted Starter pid " + std::to_string(victim) +
                                             " is deleted from starter table\n"));
    // The reaping removed the socket the killed starter left behind.
    EXPECT_FALSE(fs::exists(node.comm() + "/." + std::to_string(victim) + "_startd_sun"));
    // The reap fills the pool again. The reconfiguration waits for the new
    // starter to listen: one signalled before it has set up its signals dies
    // of it, and one that never got ready is not replaced.
    ASSERT_EQ(3u, waitForPool(node.comm(), 3).size()) << StartdNode::read(node.log());
    ASSERT_EQ(0, kill(node.pid, SIGHUP));
    const std::set<int> second = waitForPool(node.comm(), 3);
    ASSERT_EQ(3u, second.size()) << StartdNode::read(node.log());
    EXPECT_EQ(0u, second.count(victim));
    EXPECT_TRUE(node.waitFor(node.log(), "POST_RECONFIG event is posted.\n"));
    for (int pid : first) {
        if (pid == victim) continue;
        EXPECT_EQ(1u, second.count(pid)) << pid;
    }

    EXPECT_EQ(0, node.stop(SIGTERM));
    for (int pid : second) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_TRUE(starterPids(node.comm()).empty());
    EXPECT_NE(std::string::npos, StartdNode::read(node.log()).find(
                                     "cleanPrestarters is called to kill all idle Prestarted Starters.\n"));
}

}  // namespace
