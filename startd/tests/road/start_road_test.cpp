// The start road of a step on a real startd: the test schedd's start order
// (the schedd's own ScheddJobStartOrder at both job forms) is trimmed,
// accepted, started with a new or a prestarted starter stand-in, and the
// starter gets its step; repeated, stale and bad orders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "RoadNode.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000000;

// Waits for the failure reports of the next ms; every (machine, code).
std::vector<std::pair<std::string, int>> reports(Peer& p, int ms) {
    std::vector<std::pair<std::string, int>> all;
    while (auto got = p.next(HierarchicalFailureCmd, ms))
        for (auto& f : failuresOf(*got)) all.push_back(f);
    return all;
}

// The failures of the next report, waiting up to ms for it.
std::vector<std::pair<std::string, int>> nextReport(Peer& p, int ms = 20000) {
    auto got = p.next(HierarchicalFailureCmd, ms);
    return got ? failuresOf(*got) : std::vector<std::pair<std::string, int>>();
}

int64_t recordOf(const std::string& file, StatusFile::status_data key) {
    StatusFile f(file.c_str());
    int64_t v = -1;
    if (f.restore(key, v) == 0) return v;
    int i = -1;
    if (f.restore(key, i) == 0) return i;
    return -1;
}

}  // namespace

TEST(StartRoad, OneStepIsTrimmedAcceptedStartedAndFetchedByItsNewStarter) {
    struct Case {
        int version;
        const char* form;
    } cases[] = {{238, "JOB_START: job buffer is enabled.\n"}, {219, "JOB_START: job buffer is disabled.\n"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        Road r;
        ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
        const std::string id = "schedd32.1." + std::to_string(k.version);
        TestStep t(id, {"node31"}, k.version, Dispatched);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        EXPECT_EQ(order->jobBuffer().length() > 0, k.version >= 220);
        EXPECT_EQ(1, r.send(order, {"node31"}));
        ASSERT_TRUE(r.logHas("JOB_START: status file has been update successfully.\n")) << r.log();
        const std::string log = r.log();
        EXPECT_NE(std::string::npos,
                  log.find("@@@ LocalJobStartTransaction - Received start order using Hierarchical Communication.\n"));
        EXPECT_NE(std::string::npos, log.find(k.form));
        EXPECT_NE(std::string::npos, log.find("JOB_START: Step is received on node  node31.\n"));
        EXPECT_NE(std::string::npos, log.find("JOB_START: changing the job state to STARTD_JOB_PENDING.\n"));
        EXPECT_NE(std::string::npos, log.find("GETSTARTER: NO Pre Started Starter found.\n"));
        // The starter asked for its step and got it with level 0.
        ASSERT_TRUE(r.starterLogHas("88: found 1, level 0, job schedd32.1, step " + id + "\n")) << r.starterLogs();
        ASSERT_TRUE(r.logHas("STEP_SENT is set for step " + id)) << r.log();
        // The starter makes its working directory after it has the step.
        ASSERT_TRUE(r.starterLogHas("working directory " + r.exec + "/" + id + "\n")) << r.starterLogs();
        EXPECT_TRUE(fs::is_directory(r.exec + "/" + id));
        // The status file: PENDING, the starter's pid, limits for both tasks.
        const std::string file = r.statusFile(id);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(Status::STATE_PENDING, recordOf(file, StatusFile::STATE));
        EXPECT_EQ(200, recordOf(file, StatusFile::STEP_HARD_CPU_LIMIT));
        EXPECT_EQ(200, recordOf(file, StatusFile::STEP_SOFT_CPU_LIMIT));
        const int64_t pid = recordOf(file, StatusFile::STARTER_PID);
        EXPECT_GT(pid, 1);
        EXPECT_NE(std::string::npos,
                  r.log().find("JOB_START: Step " + id + ": Starting. Starter process id = " + std::to_string(pid)));
        // Status word 1: nothing is reported back.
        EXPECT_TRUE(reports(r.schedd, 1500).empty());
        order->rel_ref("test");
        // Root on the Unix socket, but not the step's starter: no job.
        auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(SendJobStepCmd).from(QV_XactStarter).to(QV_XactStartd).putString(id).putInt(
            static_cast<int>(pid))));
        EXPECT_EQ(0, c->readAck().value_or(-1));
        c->endOfTransmission();
        EXPECT_TRUE(r.logHas("SEND_JOB_STEP: Step " + id + " asked for by process " + std::to_string(getpid()) +
                             ", not by its starter"));
    }
}

TEST(StartRoad, OnlyASpawnedPrestarterAnnouncesItself) {
    Road r;
    ASSERT_TRUE(r.started);
    // This process names itself and another pid; neither is a prestarter.
    for (int pid : {static_cast<int>(getpid()), 1}) {
        auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(AvailableStarterCmd).from(QV_XactStarter).to(QV_XactStartd).putInt(pid)));
        c->endOfTransmission();
        EXPECT_TRUE(r.logHas("announced starter " + std::to_string(pid) + ", which is not its own prestarted starter"));
    }
    EXPECT_EQ(std::string::npos, r.log().find(") is available.\n"));
}

TEST(StartRoad, APrestartedStarterIsAnnouncedTakenAndGetsTheStepWith128) {
    Road r("PRESTARTED_STARTERS = 1\n");
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    ASSERT_TRUE(r.starterLogHas("129: announced\n")) << r.starterLogs();
    // The announcement moved it to the available ones.
    ASSERT_TRUE(r.logHas(") is available.\n")) << r.log();
    const std::string id = "schedd32.2.0";
    TestStep t(id, {"node31"}, 238, Dispatched);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    EXPECT_EQ(1, r.send(order, {"node31"}));
    ASSERT_TRUE(r.starterLogHas("128: level 0, job schedd32.2, step " + id + "\n")) << r.starterLogs() << r.log();
    ASSERT_TRUE(r.logHas("JOB_START: send JobStepOutboundTransaction to starter.\n"));
    EXPECT_EQ(std::string::npos, r.log().find("GETSTARTER: NO Pre Started Starter found.\n"));
    ASSERT_TRUE(r.starterLogHas("working directory " + r.exec + "/" + id + "\n")) << r.starterLogs();
    EXPECT_TRUE(fs::is_directory(r.exec + "/" + id));
    EXPECT_TRUE(reports(r.schedd, 1500).empty());
    order->rel_ref("test");
}

TEST(StartRoad, RepeatedOrdersFollowTheDispatchTime) {
    Road r;
    ASSERT_TRUE(r.started);
    const std::string id = "schedd32.3.0";
    TestStep t(id, {"node31"}, 238, Dispatched);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    EXPECT_EQ(1, r.send(order, {"node31"}));
    ASSERT_TRUE(r.starterLogHas("88: found 1, level 0, job schedd32.3, step " + id + "\n"));
    // The same dispatch time: ignored, nothing reported.
    EXPECT_EQ(1, r.send(order, {"node31"}));
    ASSERT_TRUE(r.logHas("Dispatch times for new request and already active step match, start order is ignored.\n"));
    EXPECT_TRUE(reports(r.schedd, 1500).empty());
    // Another dispatch time: refused as already running (256).
    TestStep later(id, {"node31"}, 238, Dispatched + 60);
    auto* stale = new ScheddJobStartOrder(later.step, 0);
    stale->get_ref("test");
    EXPECT_EQ(1, r.send(stale, {"node31"}));
    ASSERT_TRUE(r.logHas("Dispatch times for new request and already active step DO NOT match, start order is rejected.\n"));
    auto got = nextReport(r.schedd);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("node31", got[0].first);
    EXPECT_EQ(HierarchicalData::HIC_STEP_ALREADY_RUNNING, got[0].second);
    // Still one starter for the step.
    EXPECT_EQ(1u, Road::count(r.starterLogs(), "88: found 1"));
    stale->rel_ref("test");
    order->rel_ref("test");
}

TEST(StartRoad, TwoIdenticalOrdersAtOnceGiveOneStep) {
    Road r;
    ASSERT_TRUE(r.started);
    const std::string id = "schedd32.4.0";
    TestStep t(id, {"node31"}, 238, Dispatched);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    int a = -1, b = -1;
    std::thread one([&] { a = r.send(order, {"node31"}); });
    std::thread two([&] { b = r.send(order, {"node31"}); });
    one.join();
    two.join();
    EXPECT_EQ(1, a);
    EXPECT_EQ(1, b);
    ASSERT_TRUE(r.starterLogHas("88: found 1, level 0, job schedd32.4, step " + id + "\n"));
    ASSERT_TRUE(r.logHas("start order is ignored.\n"));
    EXPECT_EQ(1u, Road::count(r.log(), "JOB_START: Step " + id + ": Starting."));
    EXPECT_EQ(1u, Road::count(r.starterLogs(), "88: found 1"));
    EXPECT_TRUE(reports(r.schedd, 1500).empty());
    order->rel_ref("test");
}

TEST(StartRoad, BadOrdersAreReportedWithTheirCodeAndTouchNoDisk) {
    Road r;
    ASSERT_TRUE(r.started);
    struct Case {
        std::string id;
        std::vector<std::string> machines;
        int code;
        const char* line;
    } cases[] = {
        // A step id that would name a path outside the execute directory.
        {"schedd32.5/../x", {"node31"}, HierarchicalData::HIC_UNABLE_TO_START_STEP, "cannot name the step's files"},
        // No status for this machine: the trimmed step has none.
        {"schedd32.6.0", {"node33"}, HierarchicalData::HIC_UNABLE_TO_START_STEP, "No machine found in the job.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        TestStep t(k.id, k.machines, 238, Dispatched);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        EXPECT_EQ(1, r.send(order, {"node31"}));
        auto got = nextReport(r.schedd);
        ASSERT_EQ(1u, got.size()) << r.log();
        EXPECT_EQ("node31", got[0].first);
        EXPECT_EQ(k.code, got[0].second);
        EXPECT_NE(std::string::npos, r.log().find(k.line)) << r.log();
        order->rel_ref("test");
    }
    // A job without steps, and a truncated job buffer: 4.
    {
        TestStep t("schedd32.7.0", {"node31"}, 238, Dispatched);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        const string whole = order->jobBuffer();
        order->jobBuffer(whole.data(), whole.length() / 2);
        EXPECT_EQ(1, r.send(order, {"node31"}));
        auto got = nextReport(r.schedd);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(HierarchicalData::HIC_COMM_ERROR, got[0].second);
        order->rel_ref("test");
    }
    {
        auto* order = new ScheddJobStartOrder(219);
        order->get_ref("test");
        auto* empty = new RkJob();
        empty->id(string("schedd32.8"));
        order->setJob(empty);
        order->setStepId(string("schedd32.8.0"));
        EXPECT_EQ(1, r.send(order, {"node31"}));
        auto got = nextReport(r.schedd);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(HierarchicalData::HIC_COMM_ERROR, got[0].second);
        EXPECT_NE(std::string::npos, r.log().find("JOB_START: The Job received has no steps.\n"));
        order->rel_ref("test");
    }
    // Nothing of any of them reached the execute directory.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(r.exec))
        if (e.path().filename() != "terminated") left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size();
}

TEST(StartRoad, AStarterAskingForAnUnknownStepGetsZero) {
    Road r;
    ASSERT_TRUE(r.started);
    // The test is root on the startd's Unix socket, but no step's starter.
    auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(SendJobStepCmd).from(QV_XactStarter).to(QV_XactStartd).putString("schedd32.9.0").putInt(
        static_cast<int>(getpid()))));
    EXPECT_EQ(0, c->readAck().value_or(-1));
    c->endOfTransmission();
    ASSERT_TRUE(r.logHas("SEND_JOB_STEP: Unable to locate job data for step schedd32.9.0.\n"));
}
