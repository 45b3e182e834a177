// A parallel step across sixteen startds on loopback addresses of their own:
// node1 runs the central manager stand-in and the schedd, node2 ... node17
// a startd each, with their starter stand-ins in script mode. The job is
// submitted with the submit program; the step's startds work as one tree
// rooted at its first machine, and the tests read what the stand-in
// journalled, what the schedd wrote and what is left on the nodes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kCentral = 0;
constexpr int kStartds = 16;

using road::commandLine;
using road::isStarter;
using road::split;
using road::waitUntil;


// node1 with the central manager stand-in, the schedd and the resource
// manager, then the startds.
std::vector<E2eCluster::Roles> roles() { return road::centralAndStartds(kStartds); }

// The cluster and the script every starter reads: READY, RUNNING, then the
// test's cue; the root reports COMPLETED at the cue, the others once their
// complete order (89) comes.
struct Tree {
    E2eCluster c;
    std::string cue;
    explicit Tree(int first) : c(E2eCluster::Mode::Loopback, roles(), programs(), first) {
        cue = c.root() + "/go";
        const std::string script = c.root() + "/etc/starter-script";
        std::ofstream(script) << "status READY 50\nstatus RUNNING 50\nwait_file " << cue << "\nwait_89\nexit 0 50\n";
        c.env_extra = {"QV_STARTER_SCRIPT=" + script};
        // The pending-transaction timer waits 2 s for children that stay
        // silent; the hierarchy's traces are in the logs.
        c.config_extra = "PENDING_TX_WAIT = 2\nSTARTD_DEBUG = 0x300000\n";
        setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    }
    ~Tree() {
        // The starters of a node whose startd was killed are the test's to end.
        road::endRoad(c);
    }
    std::string journalPath() const { return c.nodeJournal(kCentral); }
    std::string scheddLog() const { return E2eCluster::read(c.nodeLog(kCentral, "ScheddLog")); }
    // The resource manager has forwarded the machines (228), and none of the
    // startds is unavailable to the stand-in: each is available by its last
    // forward, or by the configuration when no forward named it yet (a
    // forward waits for a quiet second, which sixteen reporting startds
    // seldom leave it).
    bool startdsAvailable() {
        return waitUntil([&] {
            std::map<std::string, bool> available;
            if (!road::forwardedAvailability(journalPath(), available)) return false;
            for (const std::string& n : startdNames())
                if (available.count(n) && !available[n]) return false;
            return true;
        });
    }
    // Every startd's RUNNING has reached the schedd (its log names each
    // machine it moves to RUNNING): each starter has its step by then.
    bool allRunningAtSchedd() {
        const std::set<std::string> want = startdNames();
        return waitUntil([&] {
            std::set<std::string> seen;
            std::istringstream in(scheddLog());
            const std::string mark = ") is being updated to new state (RUNNING)";
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find(mark), open = line.find("Server (");
                if (at != std::string::npos && open != std::string::npos && open + 8 < at)
                    seen.insert(line.substr(open + 8, at - open - 8));
            }
            return std::includes(seen.begin(), seen.end(), want.begin(), want.end());
        });
    }
    // The index of the node of that name.
    size_t node(const std::string& name) const {
        for (size_t i = 0; i < c.nodeCount(); ++i)
            if (c.nodeName(i) == name) return i;
        return c.nodeCount();
    }
    std::set<std::string> startdNames() const {
        std::set<std::string> out;
        for (size_t i = 1; i < c.nodeCount(); ++i) out.insert(c.nodeName(i));
        return out;
    }
    // The stand-in's lines for the step and one command in that direction.
    std::vector<std::map<std::string, std::string>> lines(const std::string& dir, const std::string& cmd,
                                                          const std::string& step) const {
        std::vector<std::map<std::string, std::string>> out;
        for (auto& m : journal(journalPath()))
            if (m["dir"] == dir && m["cmd"] == cmd && m["id"] == step) out.push_back(m);
        return out;
    }
    // The node's starter log and the pieces not yet merged into it.
    std::string starterLogs(size_t i) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(c.nodeDir(i) + "/log", ec))
            if (e.path().filename().string().rfind("StarterLog", 0) == 0) all += E2eCluster::read(e.path().string());
        return all;
    }
    // What is left of the step on the node: status files and directories
    // in its execute directory (the terminated directory itself aside).
    std::vector<std::string> leftOn(size_t i, const std::string& step) const {
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(c.nodeDir(i) + "/execute", ec))
            if (e.path().filename().string().find(step) != std::string::npos) left.push_back(e.path().string());
        return left;
    }
    // The submit program as root on node1, for the user: one parallel step
    // of kStartds nodes, one task each, with accounting; the job id it
    // printed.
    std::string submit(const TestUser& u) {
        E2eCluster::CommandRun r = c.runInNode(
            kCentral, {QV_QVSUBMIT_BIN, "-p", std::to_string(c.port("SCHEDD_STREAM_PORT")), "-h",
                       c.nodeAddress(kCentral), "-o", u.name, "-N", std::to_string(kStartds), "-T", "1",
                       "-b", "1"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        std::istringstream words(r.out);
        std::string job, id, acks, a, b;
        words >> job >> id >> acks >> a >> b;
        EXPECT_EQ(job + " " + acks + " " + a + " " + b, "job acks 1 1") << r.out << r.err;
        return id;
    }
    // The machines of the step's one start order, in the order's order.
    std::vector<std::string> orderedMachines(const std::string& step) const {
        auto orders = lines("out", "3", step);
        EXPECT_EQ(orders.size(), 1u) << E2eCluster::read(journalPath());
        return orders.empty() ? std::vector<std::string>{} : split(orders[0]["machine"], ',');
    }
};

#define SKIP_WITHOUT_ROOT()                                                              \
    do {                                                                                 \
        if (geteuid() != 0) GTEST_SKIP() << "runs masters and a user of its own: needs root"; \
    } while (0)

}  // namespace

// The whole road of a parallel step of sixteen nodes, one task each.
TEST(ParallelRoad, SixteenNodesStartAsOneTreeAndEndThroughTheCompleteOrder) {
    SKIP_WITHOUT_ROOT();
    TestUser u;
    ASSERT_TRUE(u.made);
    Tree t(166);
    E2eCluster& c = t.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kCentral, "MasterLog"));
    ASSERT_TRUE(t.startdsAvailable()) << E2eCluster::read(t.journalPath());
    const std::string jobId = t.submit(u);
    ASSERT_FALSE(jobId.empty());
    const std::string step = jobId + ".0";

    // One start order naming the sixteen machines, answered 1.
    ASSERT_TRUE(waitUntil([&] { return !t.lines("out", "3", step).empty(); })) << E2eCluster::read(t.journalPath());
    const std::vector<std::string> machines = t.orderedMachines(step);
    ASSERT_EQ(machines.size(), static_cast<size_t>(kStartds));
    EXPECT_EQ(std::set<std::string>(machines.begin(), machines.end()), t.startdNames());
    EXPECT_EQ(t.lines("out", "3", step)[0]["answer"], "1");
    const std::string rootName = machines[0];
    const size_t root = t.node(rootName);

    // The start order reached the root from the schedd's node and every
    // other startd from a startd of the step.
    for (size_t i = 1; i < c.nodeCount(); ++i) {
        SCOPED_TRACE(c.nodeName(i));
        const std::string mark = "JOB_START: Step " + step + " (dispatched at ";
        ASSERT_TRUE(waitUntil([&] { return E2eCluster::read(c.nodeLog(i, "StartdLog")).find(mark) != std::string::npos; }))
            << E2eCluster::read(c.nodeLog(i, "StartdLog"));
        const std::string log = E2eCluster::read(c.nodeLog(i, "StartdLog"));
        const size_t at = log.find(") received from node (", log.find(mark));
        ASSERT_NE(at, std::string::npos);
        const size_t b = at + std::string(") received from node (").size();
        const std::string from = log.substr(b, log.find(')', b) - b);
        if (i == root)
            EXPECT_EQ(from, c.nodeName(kCentral));
        else
            EXPECT_TRUE(t.startdNames().count(from) == 1 && from != c.nodeName(i)) << from;
    }

    // The tree's statuses carry the step to RUNNING at the schedd: it tells
    // the stand-in (9).
    ASSERT_TRUE(waitUntil([&] { return !t.lines("in", "9", step).empty(); }))
        << E2eCluster::read(t.journalPath()) << t.scheddLog();
    EXPECT_TRUE(t.lines("in", "10", step).empty());
    ASSERT_TRUE(t.allRunningAtSchedd()) << t.scheddLog();

    // The root's COMPLETED brings the others their complete order.
    std::ofstream(t.cue).put('\n');
    std::vector<std::string> without89;
    EXPECT_TRUE(waitUntil([&] {
        without89.clear();
        for (size_t i = 1; i < c.nodeCount(); ++i)
            if (i != root && t.starterLogs(i).find("89: complete\n") == std::string::npos)
                without89.push_back(c.nodeName(i));
        return without89.empty();
    })) << without89.front() << ": " << E2eCluster::read(c.nodeLog(t.node(without89.front()), "StartdLog"));
    EXPECT_EQ(t.starterLogs(root).find("waiting for 89"), std::string::npos) << t.starterLogs(root);

    // The schedd's 10 with code 0, once.
    ASSERT_TRUE(waitUntil([&] { return !t.lines("in", "10", step).empty(); }))
        << E2eCluster::read(t.journalPath()) << t.scheddLog();
    const auto tens = t.lines("in", "10", step);
    ASSERT_EQ(tens.size(), 1u);
    EXPECT_EQ(tens[0].count("code") ? tens[0].at("code") : "", "0");

    // One history record, the step COMPLETED on the sixteen machines.
    std::vector<E2eCluster::HistoryRecord> h;
    ASSERT_TRUE(waitUntil([&] { return !(h = E2eCluster::historyRecords(c.nodeHistory(kCentral))).empty(); }));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].job, jobId);
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].id, step);
    EXPECT_EQ(h[0].steps[0].state, "COMPLETED");
    EXPECT_EQ(std::set<std::string>(h[0].steps[0].machines.begin(), h[0].steps[0].machines.end()), t.startdNames());
    EXPECT_EQ(h[0].steps[0].machines.size(), static_cast<size_t>(kStartds));

    // Nothing of the step is left on any node, and no starter runs.
    std::vector<std::string> left;
    EXPECT_TRUE(waitUntil([&] {
        left.clear();
        for (size_t i = 1; i < c.nodeCount(); ++i)
            for (const std::string& f : t.leftOn(i, step)) left.push_back(f);
        return left.empty();
    })) << left.front();
    std::vector<pid_t> starters;
    EXPECT_TRUE(waitUntil([&] {
        starters.clear();
        for (pid_t p : c.leftProcesses())
            if (isStarter(p)) starters.push_back(p);
        return starters.empty();
    })) << commandLine(starters.front());
}

// A level-1 startd killed while the step runs: the lists of its part of the
// tree go to the schedd as re-sends, the root's timer sends what it has, the
// complete order goes again past the dead node, and the step still ends at
// the schedd.
TEST(ParallelRoad, AKilledLevelOneStartdStillLetsTheStepEndAtTheSchedd) {
    SKIP_WITHOUT_ROOT();
    TestUser u;
    ASSERT_TRUE(u.made);
    Tree t(183);
    E2eCluster& c = t.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kCentral, "MasterLog"));
    ASSERT_TRUE(c.waitStartsLogged()) << c.why();
    ASSERT_TRUE(t.startdsAvailable()) << E2eCluster::read(t.journalPath());
    const std::string jobId = t.submit(u);
    ASSERT_FALSE(jobId.empty());
    const std::string step = jobId + ".0";
    ASSERT_TRUE(waitUntil([&] { return !t.lines("out", "3", step).empty(); })) << E2eCluster::read(t.journalPath());
    const std::vector<std::string> machines = t.orderedMachines(step);
    ASSERT_EQ(machines.size(), static_cast<size_t>(kStartds));
    ASSERT_TRUE(waitUntil([&] { return !t.lines("in", "9", step).empty(); }))
        << E2eCluster::read(t.journalPath()) << t.scheddLog();

    ASSERT_TRUE(t.allRunningAtSchedd()) << t.scheddLog();

    // The second machine is the root's first child. Its master goes first,
    // so that nothing starts its startd again.
    const size_t victim = t.node(machines[1]);
    ASSERT_LT(victim, c.nodeCount());
    const std::vector<pid_t> startds = c.nodeStarted(victim, "Quarv_startd");
    ASSERT_FALSE(startds.empty());
    kill(c.nodeMaster(victim), SIGKILL);
    EXPECT_GE(c.waitMasterEnd(victim, 120), 0);
    kill(startds.back(), SIGKILL);
    EXPECT_EQ(waitpid(startds.back(), nullptr, 0), startds.back());

    std::ofstream(t.cue).put('\n');
    ASSERT_TRUE(waitUntil([&] { return !t.lines("in", "10", step).empty(); }, 300))
        << E2eCluster::read(t.journalPath()) << t.scheddLog();
    EXPECT_EQ(t.lines("in", "10", step).size(), 1u);

    // The killed node's children sent their parts of the tree to the schedd
    // as re-sends, and the root's timer woke for what it did not have.
    for (size_t k : {size_t{3}, size_t{5}}) {
        const size_t child = t.node(machines[k]);
        SCOPED_TRACE(c.nodeName(child));
        const std::string log = E2eCluster::read(c.nodeLog(child, "StartdLog"));
        EXPECT_NE(log.find(") received from schedd(" + c.nodeName(kCentral) + ") for step(" + step + ")\n"),
                  std::string::npos)
            << log;
    }
    const std::string rootLog = E2eCluster::read(c.nodeLog(t.node(machines[0]), "StartdLog"));
    EXPECT_NE(rootLog.find("Wakeup in 2 seconds to check hierarchical status for step (" + step + ")\n"),
              std::string::npos)
        << rootLog;

    // What the schedd holds of the step at its end: one history record, the
    // step COMPLETED on its sixteen machines, the killed one among them.
    std::vector<E2eCluster::HistoryRecord> h;
    ASSERT_TRUE(waitUntil([&] { return !(h = E2eCluster::historyRecords(c.nodeHistory(kCentral))).empty(); }));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].job, jobId);
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].id, step);
    EXPECT_EQ(h[0].steps[0].state, "COMPLETED");
    EXPECT_EQ(std::set<std::string>(h[0].steps[0].machines.begin(), h[0].steps[0].machines.end()), t.startdNames());
    // Every live node's step directory is gone. (The terminated status files
    // of the killed node's part of the tree stay: the schedd's order to
    // remove them goes down the same tree, through the dead node.)
    std::vector<std::string> left;
    EXPECT_TRUE(waitUntil([&] {
        left.clear();
        for (size_t i = 1; i < c.nodeCount(); ++i) {
            const std::string dir = c.nodeDir(i) + "/execute/" + step;
            if (i != victim && std::filesystem::exists(dir)) left.push_back(dir);
        }
        return left.empty();
    })) << left.front();
}
