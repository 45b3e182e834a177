// The power road through the real programs: two nodes on loopback, each
// brought up by its master. node1 runs the central manager stand-in, the
// resource manager and the schedd; node2 runs only a startd, so it is
// S3-capable, in a machine group under the power policy "all". The power
// command's stand-in under node1's prefix plays node2's power in its freeze
// mode: a suspend stops node2's startd, a wake continues it and makes it
// report its return (257).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/PowerRoad.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

using namespace powerroad;

// The central manager stand-in's journal: the place of the first 259 after
// the entry `after` that gave node2 the state (-1: none yet).
long powerStateAt(E2eCluster& c, int state, long after = -1) {
    const auto entries = journal(c.nodeJournal(kNode1));
    for (long i = after + 1; i < static_cast<long>(entries.size()); ++i) {
        auto m = entries[i];
        if (m["dir"] == "in" && m["cmd"] == "259" && has("," + m["states"] + ",", ",node2:" + std::to_string(state) + ","))
            return i;
    }
    return -1;
}

bool powerStateJournaled(E2eCluster& c, int state) { return powerStateAt(c, state) >= 0; }

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// The policy check suspends the idle node2 (its startd stops, the central
// manager learns PowerAutoS3). A job's step ordered onto it names it as
// suspended; the schedd asks the resource manager to wake it, the stand-in
// continues the startd, whose 257 ends the wake, the schedd gets an empty
// failed list and the step runs to its end.
TEST(PowerRoad, AStepOrderedOntoASuspendedNodeWakesItAndRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters: needs root";
    E2eCluster c(E2eCluster::Mode::Loopback, twoNodes(), programs(), 121);
    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    TestUser u;
    ASSERT_TRUE(u.made);

    const PowerStandIn power(c, QV_VOLTNODE_BIN);
    // The schedd's wake texts log under the details category.
    c.config_extra =
        "POLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\nRESOURCE_MGR_DEBUG = 0x20000\nSCHEDD_DEBUG = 0x20000120000\n";
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));

    const pid_t startdPid = node2Startd(c, power);
    ASSERT_GT(startdPid, 0);
    const std::string resmgrLog = c.nodeLog(kNode1, "ResourceMgrLog");
    const std::string voltJournal = power.journal();
    ASSERT_TRUE(waitUntil([&] { return node2Available(c); })) << E2eCluster::read(c.nodeJournal(kNode1));

    // Suspended by the policy check: the startd stops, the central manager
    // learns PowerAutoS3.
    ASSERT_TRUE(waitUntil([&] { return powerStateJournaled(c, 2); }))
        << E2eCluster::read(resmgrLog) << E2eCluster::read(voltJournal);
    EXPECT_TRUE(has(E2eCluster::read(voltJournal), "op=suspend nodes=node2 option= exit=0\n"));
    EXPECT_TRUE(waitUntil([&] { return processState(startdPid) == 'T'; }, 60));

    RoadJob job(c, u, "#!/bin/sh\necho ran\n");
    SubmitResult r = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode1)).submit(job.spec);
    ASSERT_TRUE(r.accepted()) << E2eCluster::read(c.nodeLog(kNode1, "ScheddLog"));

    // Woken for the step: the central manager learns node2 waking (16), then
    // on again (1) from its startd's return.
    long waking = -1, on = -1;
    EXPECT_TRUE(waitUntil([&] { return (waking = powerStateAt(c, 16)) >= 0; }, 120))
        << E2eCluster::read(c.nodeJournal(kNode1)) << E2eCluster::read(resmgrLog);
    EXPECT_TRUE(waitUntil([&] { return waking >= 0 && (on = powerStateAt(c, 1, waking)) >= 0; }, 120))
        << E2eCluster::read(c.nodeJournal(kNode1));
    const std::string scheddLog = c.nodeLog(kNode1, "ScheddLog");
    const std::string woken = "JOB_START: All the nodes allocated for Step " + r.jobId + ".0 have been waken up, run the job.\n";
    EXPECT_TRUE(waitUntil([&] { return has(E2eCluster::read(scheddLog), woken); }, 120)) << E2eCluster::read(scheddLog);

    // The step ran on node2.
    auto completed = [&] {
        for (const auto& h : E2eCluster::historyRecords(c.nodeHistory(kNode1)))
            if (h.job == r.jobId && h.steps.size() == 1 && h.steps[0].state == "COMPLETED") return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(completed)) << E2eCluster::read(resmgrLog) << E2eCluster::read(c.nodeJournal(kNode1));
    const std::string volt = E2eCluster::read(voltJournal);
    EXPECT_TRUE(has(volt, "op=suspend nodes=node2 option= exit=0\nop=wake nodes=node2 option= exit=0\n")) << volt;
    const std::string log = E2eCluster::read(resmgrLog);
    EXPECT_TRUE(has(log, "ChangePowerModeCmdInboundTransaction: from = 2, step id = " + r.jobId + ".0")) << log;
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "ran\n");

    // Idle again, node2 is suspended again by the policy: a new suspension
    // after the wake, and the central manager learns PowerAutoS3 after 1.
    EXPECT_TRUE(waitUntil([&] { return on >= 0 && powerStateAt(c, 2, on) >= 0; }))
        << E2eCluster::read(c.nodeJournal(kNode1)) << E2eCluster::read(resmgrLog);
    EXPECT_TRUE(waitUntil([&] {
        const std::string v = E2eCluster::read(voltJournal);
        return has(v, "op=wake nodes=node2 option= exit=0\nop=suspend nodes=node2 option= exit=0\n");
    }, 120)) << E2eCluster::read(voltJournal);
    EXPECT_EQ(countOf(E2eCluster::read(scheddLog), woken), 1u);

    // One history record for the job, on node2 (read after the re-suspension,
    // so a second record written at the end would have shown by now).
    std::vector<E2eCluster::HistoryRecord> mine;
    for (const auto& h : E2eCluster::historyRecords(c.nodeHistory(kNode1)))
        if (h.job == r.jobId) mine.push_back(h);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].steps[0].machines, std::vector<std::string>{"node2"});
    // A stopped startd would not see its master's shutdown.
    kill(startdPid, SIGCONT);
    c.stopAll();
    if (testing::Test::HasFailure()) c.keep();
}
