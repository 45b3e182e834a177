// qvspawn against a running step on the three nodes of the cluster road:
// the job of a test user holds its slot on node2 or node3 while the user,
// on node1, starts tasks and an sshd inside it through the startd of the
// step's node, which hands the connection to the step's starter (the
// stand-in, running the job for real).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/CentralRoles.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kNode1 = 0, kNode2 = 1;

bool waitUntil(const std::function<bool()>& cond, int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

TEST(SpawnCluster, TasksAndAnSshdInsideARunningStep) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters in namespaces: needs root";
    E2eCluster c(E2eCluster::Mode::Namespaces, E2eCluster::threeNodes(), programs());
    if (!c.nodesReady()) GTEST_SKIP() << c.why();
    c.config_extra = "POLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\n";
    c.env_extra.push_back("QV_STARTER_SSHD_FAIL=" + c.root() + "/no-sshd");
    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    TestUser u, other;
    ASSERT_TRUE(u.made && other.made);
    ASSERT_TRUE(c.startMasters()) << c.why();
    // A startd known to the stand-in as available (228) before a job: the
    // job goes to whichever is.
    ASSERT_TRUE(waitUntil([&] {
        std::set<std::string> seen;
        for (auto& m : journal(c.nodeJournal(kNode1))) {
            if (m["dir"] != "in" || m["cmd"] != "228") continue;
            std::istringstream items(m["list"]);
            for (std::string item; std::getline(items, item, ',');)
                if (item.find(":1:") != std::string::npos) seen.insert(item.substr(0, item.find(':')));
        }
        return seen.count("node2") || seen.count("node3");
    })) << E2eCluster::read(c.nodeJournal(kNode1));

    RoadJob job(c, u, "#!/bin/sh\ni=0\nwhile [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n");
    SubmitResult r;
    ASSERT_TRUE(c.inNode(kNode2, [&] {
        r = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode2)).submit(job.spec);
    }));
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    // The machine the step was ordered onto, once it runs there.
    std::string host;
    ASSERT_TRUE(waitUntil([&] {
        bool running = false;
        for (auto& m : journal(c.nodeJournal(kNode1))) {
            if (m["dir"] == "out" && m["cmd"] == "3" && m["id"] == step) host = m["machine"];
            if (m["dir"] == "in" && m["cmd"] == "9" && m["id"] == step) running = true;
        }
        return running && !host.empty();
    })) << E2eCluster::read(c.nodeJournal(kNode1));
    const size_t node = host == "node2" ? 1 : 2;
    // The starter has the step once the job's process runs in its directory.
    ASSERT_TRUE(waitUntil([&] {
        for (pid_t p : E2eCluster::processesOf(u.uid))
            if (E2eCluster::read("/proc/" + std::to_string(p) + "/cmdline").find("job.sh") != std::string::npos)
                return true;
        return false;
    }));

    const std::string bin = dirOf(QV_QVSPAWN_BIN);
    auto spawn = [&](const char* program, const std::vector<std::string>& words, const TestUser& who,
                     const std::string& step_id) {
        std::vector<std::string> argv{bin + "/" + program};
        argv.insert(argv.end(), words.begin(), words.end());
        return c.runInNode(kNode1, argv, who.uid, who.gid, {"QUARV_STEP_ID=" + step_id});
    };
    // 20,000 bytes, the owner and the directory, and a line on standard
    // error: in the step's error file, or with the output for qvspawn.stdio.
    const std::string command = "id -u; pwd; head -c 20000 /dev/zero | tr '\\000' x; echo; echo oops >&2";
    const std::string expected = std::to_string(u.uid) + "\n" + job.home + "\n" + std::string(20000, 'x') + "\n";
    E2eCluster::CommandRun t = spawn("qvspawn", {host, command}, u, step);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, expected);
    EXPECT_EQ(t.err, "");
    EXPECT_TRUE(waitUntil([&] { return E2eCluster::read(job.home + "/job.err") == "oops\n"; }, 30))
        << E2eCluster::read(job.home + "/job.err");
    t = spawn("qvspawn.stdio", {host, command}, u, step);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out.size(), expected.size() + 5);
    EXPECT_NE(t.out.find("oops\n"), std::string::npos);
    EXPECT_EQ(E2eCluster::read(job.home + "/job.err"), "oops\n");

    // The sshd: its port, with no newline, where the step's node listens.
    t = spawn("qvspawn.sshd", {host}, u, step);
    EXPECT_EQ(t.code, 0) << t.err;
    ASSERT_FALSE(t.out.empty());
    EXPECT_EQ(t.out.find_first_not_of("0123456789"), std::string::npos) << t.out;
    bool listens = false;
    c.inNode(node, [&] { listens = E2eCluster::connects("127.0.0.1", std::stoi(t.out)); });
    EXPECT_TRUE(listens) << t.out;

    // An sshd the starter cannot start: its code is printed as the port,
    // and the command fails, which a launcher reads as not started.
    const std::string no_sshd = c.root() + "/no-sshd";
    std::ofstream(no_sshd).put('\n');
    t = spawn("qvspawn.sshd", {host}, u, step);
    std::filesystem::remove(no_sshd);
    EXPECT_EQ(t.code, 1) << t.err;
    EXPECT_EQ(t.out, "-1");

    // An unknown step, and the step of another user: the startd says -8.
    const std::string notFound = "qvspawn: 2512-944 The step to start was not found on " + host + ".\n";
    t = spawn("qvspawn", {host, "true"}, u, r.jobId + ".7");
    EXPECT_EQ(t.code, 1);
    EXPECT_EQ(t.out, notFound);
    t = spawn("qvspawn", {host, "touch " + job.home + "/other"}, other, step);
    EXPECT_EQ(t.code, 1);
    EXPECT_EQ(t.out, notFound);
    EXPECT_FALSE(std::filesystem::exists(job.home + "/other"));
    // No startd on node1.
    t = spawn("qvspawn", {"node1", "true"}, u, step);
    EXPECT_EQ(t.code, 1);
    EXPECT_EQ(t.out, "qvspawn: 2512-942 A communication error occurred while trying to connect to Quarv_startd on "
                     "node1.\n");

    std::ofstream(job.home + "/go").put('\n');
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& h : E2eCluster::historyRecords(c.nodeHistory(kNode2)))
            if (h.job == r.jobId) return true;
        return false;
    })) << E2eCluster::read(c.nodeJournal(kNode1));
    // The step's node with its master and startd stopped: nothing takes the
    // connection.
    const pid_t startd = c.nodeStarted(node, "Quarv_startd").back();
    ASSERT_GT(c.nodeMaster(node), 0);
    ASSERT_EQ(kill(c.nodeMaster(node), SIGTERM), 0);
    EXPECT_GE(c.waitMasterEnd(node, 120), 0) << E2eCluster::read(c.nodeLog(node, "MasterLog"));
    EXPECT_TRUE(waitUntil([&] {
        waitpid(startd, nullptr, WNOHANG);
        const std::string stat = E2eCluster::read("/proc/" + std::to_string(startd) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    })) << startd;
    EXPECT_FALSE(c.nodeListening(node, c.port("STARTD_STREAM_PORT")));
    t = spawn("qvspawn", {host, "true"}, u, step);
    EXPECT_EQ(t.code, 1);
    EXPECT_EQ(t.out, "qvspawn: 2512-942 A communication error occurred while trying to connect to Quarv_startd on " +
                         host + ".\n");

    c.stopAll();
    EXPECT_TRUE(c.leftProcesses().empty());
    if (testing::Test::HasFailure()) c.keep();
}
