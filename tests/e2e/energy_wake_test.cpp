// A wake that fails, through the real programs: two nodes on loopback, each
// brought up by its master. node1 runs the central manager stand-in, the
// resource manager and the schedd; node2 runs only a startd under the power
// policy "all". The power command's stand-in plays node2's power in its
// freeze mode and fails its wake with an error text.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include "util/DebugFlags.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

using namespace powerroad;

// The central manager stand-in's journal: a 259 that gave node2 the state.
bool powerStateJournaled(E2eCluster& c, int state) {
    for (auto& m : journal(c.nodeJournal(kNode1)))
        if (m["dir"] == "in" && m["cmd"] == "259" && has("," + m["states"] + ",", ",node2:" + std::to_string(state) + ","))
            return true;
    return false;
}

}  // namespace

// A wake that the power command fails: node2, suspended by the policy check,
// is named in the step's suspended machines; the power command answers the
// wake of node2 with an error text, so node2 becomes PowerError (32) at the
// central manager, the schedd gets node2 in its failed list and rejects the
// step without starting it.
TEST(EnergyWake, AWakeThePowerCommandFailsRejectsTheStep) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters: needs root";
    E2eCluster c(E2eCluster::Mode::Loopback, twoNodes(), programs(), 244);
    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    TestUser u;
    ASSERT_TRUE(u.made);

    const PowerStandIn power(c, QV_VOLTNODE_BIN, true);
    const std::filesystem::path& state = power.state;
    c.config_extra = "POLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\nRESOURCE_MGR_DEBUG = " +
                     std::to_string(D_FULLDEBUG) + "\n";
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));

    const pid_t startdPid = node2Startd(c, power);
    ASSERT_GT(startdPid, 0);
    const std::string resmgrLog = c.nodeLog(kNode1, "ResourceMgrLog");
    const std::string scheddLog = c.nodeLog(kNode1, "ScheddLog");
    const std::string voltJournal = power.journal();
    ASSERT_TRUE(waitUntil([&] { return node2Available(c); })) << E2eCluster::read(c.nodeJournal(kNode1));
    ASSERT_TRUE(waitUntil([&] { return powerStateJournaled(c, 2); }))
        << E2eCluster::read(resmgrLog) << E2eCluster::read(voltJournal);
    EXPECT_TRUE(waitUntil([&] { return processState(startdPid) == 'T'; }, 60));
    // From now on a wake of node2 fails.
    std::ofstream(state / "error/node2") << "Error: the node does not answer\n";

    RoadJob job(c, u, "#!/bin/sh\necho ran\n");
    SubmitResult r = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode1)).submit(job.spec);
    ASSERT_TRUE(r.accepted()) << E2eCluster::read(scheddLog);

    // The rejection's reason reaches the owner in the step's mail.
    const std::string refused = "This Job is not run, because not all the nodes allocated to Job are waken up.\n";
    auto mailed = [&] {
        for (const std::string& m : c.mails())
            if (has(m, r.jobId + ".0") && has(m, refused)) return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(mailed)) << E2eCluster::read(scheddLog) << E2eCluster::read(resmgrLog);
    // The central manager heard of the wake, then of its failure.
    std::vector<std::string> states;
    for (auto& m : journal(c.nodeJournal(kNode1)))
        if (m["dir"] == "in" && m["cmd"] == "259" && has(m["states"], "node2:")) states.push_back(m["states"]);
    const auto wake = std::find(states.begin(), states.end(), "node2:16");
    ASSERT_NE(wake, states.end()) << E2eCluster::read(c.nodeJournal(kNode1));
    EXPECT_NE(std::find(wake, states.end(), "node2:32"), states.end()) << E2eCluster::read(c.nodeJournal(kNode1));
    const std::string volt = E2eCluster::read(voltJournal);
    EXPECT_TRUE(has(volt, "op=wake nodes=node2 option= exit=1\n")) << volt;
    EXPECT_TRUE(has(E2eCluster::read(resmgrLog), "ChangePowerModeCmdInboundTransaction: from = 2, step id = " +
                                                     r.jobId + ".0"))
        << E2eCluster::read(resmgrLog);
    // The step never started: its output was never written.
    EXPECT_FALSE(std::filesystem::exists(job.home + "/job.out"));
    // The frozen startd takes its stop.
    kill(startdPid, SIGCONT);
    c.stopAll();
    if (testing::Test::HasFailure()) c.keep();
}
