// qvrmovespool from node1 to node2's real schedd on the three nodes of the
// cluster road: the spool of a schedd that no longer runs (its job queue,
// two jobs) moves to node2, and stays as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "queue/JobQueue.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kNode1 = 0, kNode2 = 1;

// A spool of jobs <origin>.1 ... <origin>.n of root, each with one
// executable and a job command file, as the stopped schedd stored them.
bool makeSpool(const std::string& spool, int n, const std::string& origin = "fenced") {
    JobQueue q(spool.c_str(), O_RDWR | O_CREAT, 0600, nullptr);
    if (!q.isOpen()) return false;
    for (int i = 1; i <= n; ++i) {
        const std::string id = origin + "." + std::to_string(i);
        Job* job = new Job();
        job->get_ref(nullptr);
        job->number(i);
        job->scheddHost(string(origin.c_str()));
        job->id(string(id.c_str()));
        job->name(string("moved"));
        job->queueKey(i);
        job->stepType(Job::BATCH);
        job->executableCount(1);
        Credential* cred = new Credential();
        cred->userName(string("root"));
        job->credential(*cred);
        Step* s = new Step();
        s->id(string((id + ".0").c_str()));
        job->addStep(s);
        const std::string jcf = "# @ job " + std::to_string(i) + "\n";
        const int rc = q.storeWithExecutables(*job, {"#!/bin/sh\nexit 0\n"}, &jcf);
        job->rel_ref(nullptr);
        if (rc != 0) return false;
    }
    return true;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] = E2eCluster::read(e.path().string());
    return files;
}

}  // namespace

TEST(MoveSpoolCluster, AStoppedScheddsSpoolMovesToNode2) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters in namespaces: needs root";
    E2eCluster c(E2eCluster::Mode::Namespaces, E2eCluster::threeNodes(), programs());
    if (!c.nodesReady()) GTEST_SKIP() << c.why();
    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    ASSERT_TRUE(c.startMasters()) << c.why();

    const std::string spool = c.root() + "/fenced-spool";
    std::filesystem::create_directories(spool);
    ASSERT_TRUE(makeSpool(spool, 2));
    const auto before = snapshot(spool);
    const E2eCluster::CommandRun r =
        c.runInNode(kNode1, {QV_QVRMOVESPOOL_BIN, "-d", spool, "-h", "node2"}, 0, 0, {}, 300);
    EXPECT_EQ(r.code, 0) << r.out << r.err << E2eCluster::read(c.nodeLog(kNode2, "ScheddLog"));
    EXPECT_EQ(r.out.rfind("The job spool records in " + spool + " are being moved to node2.\n", 0), 0u) << r.out;
    for (const char* id : {"fenced.1", "fenced.2"})
        EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("The transfer is complete.\n")) << r.out;
    EXPECT_EQ(r.out.find("were not transferred"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(spool), before);

    // node2's schedd drained: each job's error goes to standard error, its
    // line to standard output, and the command ends with 1.
    const E2eCluster::CommandRun d = c.runInNode(kNode1, {QV_QVRCTL_BIN, "-h", "node2", "drain", "schedd"});
    ASSERT_EQ(d.code, 0) << d.out << d.err;
    ASSERT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "MasterLog"), "Got DRAINSCHEDD command", 60));
    const std::string other = c.root() + "/other-spool";
    std::filesystem::create_directories(other);
    ASSERT_TRUE(makeSpool(other, 2, "retired"));
    E2eCluster::CommandRun drained;
    // The drain reaches the schedd through its master: the state is set
    // once that line is logged.
    ASSERT_TRUE(
        E2eCluster::waitFor(c.nodeLog(kNode2, "ScheddLog"), "DRAIN_COMMAND: scheddDrainedBeforeSpoolError", 60))
        << E2eCluster::read(c.nodeLog(kNode2, "ScheddLog"));
    drained = c.runInNode(kNode1, {QV_QVRMOVESPOOL_BIN, "-d", other, "-h", "node2"}, 0, 0, {}, 300);
    EXPECT_EQ(drained.code, 1) << drained.out << drained.err;
    for (const char* id : {"retired.1", "retired.2"})
        EXPECT_NE(drained.out.find(std::string("The records for job ") + id + " were not transferred.\n"),
                  std::string::npos)
            << drained.out;
    EXPECT_FALSE(drained.err.empty());

    // A user whose own configuration names him administrator passes the
    // command's check, but node2's schedd refuses his jobs: none moves.
    TestUser u;
    ASSERT_TRUE(u.made);
    const std::string own = c.root() + "/own-" + u.name;
    std::filesystem::create_directories(own);
    std::string config = E2eCluster::read(c.root() + "/etc/Quarv_config");
    const size_t admin = config.find("QUARV_ADMIN = ");
    ASSERT_NE(admin, std::string::npos);
    config.insert(config.find('\n', admin), " " + u.name);
    std::ofstream(own + "/Quarv_config") << config;
    std::ofstream(own + "/Quarv.cfg") << "QuarvConfig = " << own << "/Quarv_config\nQuarvConfigShmKey = 1936094550\n";
    const std::string his = own + "/spool";
    std::filesystem::create_directories(his);
    ASSERT_TRUE(makeSpool(his, 1, "his"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(own))
        ASSERT_EQ(chown(e.path().c_str(), u.uid, u.gid), 0) << e.path();
    ASSERT_EQ(chown(own.c_str(), u.uid, u.gid), 0);
    const E2eCluster::CommandRun res = c.runInNode(
        kNode1, {"/usr/bin/env", "QV_MASTER_CFG=" + own + "/Quarv.cfg", QV_QVRMOVESPOOL_BIN, "-d", his, "-h", "node2"},
        u.uid, u.gid, {}, 300);
    EXPECT_EQ(res.code, 1) << res.out << res.err;
    EXPECT_NE(res.out.find("The records for job his.1 were not transferred.\n"), std::string::npos) << res.out;
    // The schedd ends the refused request's connection: no answer comes.
    EXPECT_NE(res.err.find("The Quarv_schedd on host node2 could not be reached or did not answer.\n"),
              std::string::npos)
        << res.err;
    EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "ScheddLog"),
                                    "(MOVE_SPOOL_JOBS): The request from ", 60))
        << res.out << res.err << E2eCluster::read(c.nodeLog(kNode2, "ScheddLog"));

    c.stopAll();
    EXPECT_TRUE(c.leftProcesses().empty());
    if (testing::Test::HasFailure()) c.keep();
}
