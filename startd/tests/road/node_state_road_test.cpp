// The node state orders on a real startd. With steps whose starters stay
// READY: the administrator's drain (45) lets new orders start and shows in
// the next report, the resource manager's confirmation (268) refuses them,
// its verification (50) reports the READY steps again, and the resume (46)
// accepts again. With a job run for real: the suspend (48) stops its
// processes, the resume (46) continues them, the flush (47) ends it vacated.
// A policy expression that cannot be evaluated ends the startd with 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "RoadNode.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000300;

// The step id and state of a 63 to a schedd at version 238.
std::optional<std::pair<std::string, Status::state_code>> statusOf(const Received& got) {
    if (got.route != 0x4200003Fu) return std::nullopt;
    BodyReader b = got.reader();
    std::string step = b.readString();
    b.readInt();
    const int version = b.readInt();
    b.readInt();
    if (version < 220) return std::nullopt;
    Status st;
    if (!b.read([&](QvStream& s) { return st.routeFastPath(s) != 0; })) return std::nullopt;
    return std::make_pair(step, st.state());
}

// The next 63 for step (others are skipped), within seconds.
std::optional<Status::state_code> nextStatus(Peer& p, const std::string& step, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        auto got = p.next(JobStatusCmd, 1000);
        if (!got) continue;
        auto st = statusOf(*got);
        if (st && st->first == step) return st->second;
    }
    return std::nullopt;
}

int startStep(Road& r, const std::string& id, const std::string& program = "", const std::string& dir = "") {
    TestStep t(id, {"node31"}, 238, Dispatched);
    if (!program.empty()) {
        t.step->getStepVars().executable = program.c_str();
        t.step->getStepVars().initialDir = dir.c_str();
    }
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    const int ack = r.send(order, {"node31"});
    order->rel_ref("test");
    return ack;
}

// One order from a daemon; the startd answers nothing and ends the
// connection.
bool order(Road& r, int command, int from, const char* source) {
    auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, source);
    if (!c || !c->send(Outgoing(command).from(from).to(QV_XactStartd))) return false;
    c->endOfTransmission();
    return c->waitClosed(20000);
}

// The state letter of a process (/proc/<pid>/stat), or 0.
char procState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool waitUntil(const std::function<bool()>& f, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

TEST(NodeStateRoad, DrainConfirmVerifyAndResumeOnRunningSteps) {
    const std::string script = "/tmp/node-state-road-" + std::to_string(getpid());
    std::ofstream(script) << "status READY 50\n";
    Road r("", {"QV_STARTER_SCRIPT=" + script});
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    const char* master = r.node.address.c_str();
    const char* resmgr = "127.0.0.32";

    const std::string a = "schedd32.70.0", b = "schedd32.70.1", c = "schedd32.70.2", d = "schedd32.70.3";
    ASSERT_EQ(1, startStep(r, a));
    ASSERT_EQ(nextStatus(r.schedd, a), Status::STATE_READY) << r.log();

    // 45: drain requested, not yet in effect; the next report says so.
    const size_t before_drain = r.log().size();
    ASSERT_TRUE(order(r, DrainCmd, QV_XactMaster, master));
    ASSERT_TRUE(r.logHas("@@@ DrainStartd\n")) << r.log();
    ASSERT_TRUE(r.logHas("Got DRAIN command, type = 2.\n")) << r.log();
    for (int i = 0; i < 600 && r.log().find("set state to Drain\n", before_drain) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(r.log().find("set state to Drain\n", before_drain), std::string::npos) << r.log();
    // A new order still starts.
    ASSERT_EQ(1, startStep(r, b));
    EXPECT_EQ(nextStatus(r.schedd, b), Status::STATE_READY) << r.log();

    // 268: the drain is in effect; the next order is refused.
    ASSERT_TRUE(order(r, ConfirmStartdDrainCmd, QV_XactResd, resmgr));
    ASSERT_TRUE(r.logHas("@@@ ConfirmStartdDrainCmd\n")) << r.log();
    ASSERT_TRUE(r.logHas("Drain state has been confirmed by the central manager\n")) << r.log();
    ASSERT_EQ(1, startStep(r, c));
    EXPECT_EQ(nextStatus(r.schedd, c), Status::STATE_REJECTED) << r.log();
    EXPECT_TRUE(r.logHas("JOB_START: Machine is Drained. Job refused.\n")) << r.log();

    // 50: both READY steps are reported again, though nothing changed.
    ASSERT_TRUE(order(r, VerifyStartdCmd, QV_XactResd, resmgr));
    ASSERT_TRUE(r.logHas("@@@ VerifyStartdCmd\n")) << r.log();
    EXPECT_TRUE(r.logHas("VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n"));
    EXPECT_TRUE(r.logHas("VERIFY_ACTIVE: Verifying all active job steps in READY state.\n"));
    std::set<std::string> again;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (again.size() < 2 && std::chrono::steady_clock::now() < end)
        if (auto got = r.schedd.next(JobStatusCmd, 1000))
            if (auto st = statusOf(*got); st && st->second == Status::STATE_READY) again.insert(st->first);
    EXPECT_EQ(again, (std::set<std::string>{a, b})) << r.log();

    // 46: the node accepts again.
    ASSERT_TRUE(order(r, ResumeCmd, QV_XactMaster, master));
    ASSERT_TRUE(r.logHas("@@@ ResumeStartd\n")) << r.log();
    ASSERT_EQ(1, startStep(r, d));
    EXPECT_EQ(nextStatus(r.schedd, d), Status::STATE_READY) << r.log();
    std::filesystem::remove(script);
}

TEST(NodeStateRoad, SuspendResumeAndFlushAJobRunForReal) {
    char tmpl[] = "/tmp/qv-node-state-XXXXXX";
    const std::string work = mkdtemp(tmpl);
    const std::string pidfile = work + "/pid";
    // Writes its pid, then becomes one process that only waits, so a stop
    // always finds it stoppable (a shell starting a child can sit in the
    // kernel's vfork wait while its stopped child never runs on).
    const std::string program = work + "/job";
    std::ofstream(program) << "#!/bin/sh\necho $$ > " << pidfile << ".tmp\nmv " << pidfile << ".tmp " << pidfile
                           << "\nexec sleep 600\n";
    chmod(program.c_str(), 0755);
    Road r;
    r.serveProgram(program);
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    const char* master = r.node.address.c_str();
    const std::string id = "schedd32.71.0";
    ASSERT_EQ(1, startStep(r, id, program, work));
    ASSERT_EQ(nextStatus(r.schedd, id), Status::STATE_READY) << r.log();
    ASSERT_EQ(nextStatus(r.schedd, id), Status::STATE_RUNNING) << r.log();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(pidfile); })) << r.starterLogs();
    const int job = std::atoi(StartdNode::read(pidfile).c_str());
    ASSERT_GT(job, 1);
    const std::vector<int> starters = r.starterPids();
    ASSERT_EQ(1u, starters.size());

    // 48: SIGUSR1 to the starter, which stops the job; the report says so.
    const size_t before = r.log().size();
    ASSERT_TRUE(order(r, SuspendCmd, QV_XactMaster, master));
    ASSERT_TRUE(r.logHas("@@@ SuspendStartd\n")) << r.log();
    EXPECT_TRUE(r.logHas("kill_starter: Sending signal 10 to starter " + std::to_string(starters[0]) + ".\n"))
        << r.log();
    EXPECT_TRUE(waitUntil([&] { return procState(job) == 'T'; })) << procState(job) << r.starterLogs();
    EXPECT_EQ(nextStatus(r.schedd, id), Status::STATE_SUSPENDED) << r.log();
    EXPECT_TRUE(waitUntil([&] { return r.log().find("set state to Suspend\n", before) != std::string::npos; }))
        << r.log();

    // 46: SIGCONT; the job runs again.
    ASSERT_TRUE(order(r, ResumeCmd, QV_XactMaster, master));
    ASSERT_TRUE(r.logHas("@@@ ResumeStartd\n")) << r.log();
    EXPECT_TRUE(waitUntil([&] { return procState(job) != 'T'; })) << r.starterLogs();
    EXPECT_EQ(nextStatus(r.schedd, id), Status::STATE_RUNNING) << r.log();

    // 47: the serial step is vacated (SIGUSR2); its job ends.
    ASSERT_TRUE(order(r, FlushCmd, QV_XactMaster, master));
    ASSERT_TRUE(r.logHas("@@@ FlushStartd\n")) << r.log();
    EXPECT_TRUE(r.logHas("kill_starter: Sending signal 12 to starter " + std::to_string(starters[0]) + ".\n"))
        << r.log();
    EXPECT_EQ(nextStatus(r.schedd, id), Status::STATE_VACATED) << r.log();
    EXPECT_TRUE(waitUntil([&] { return procState(job) == 0 || procState(job) == 'Z'; })) << r.starterLogs();
    // A job the flush left behind goes with the test (its own sleep only).
    if (procState(job) != 0 && procState(job) != 'Z' &&
        StartdNode::read("/proc/" + std::to_string(job) + "/comm") == "sleep\n")
        kill(job, SIGKILL);
    std::filesystem::remove_all(work);
}

TEST(NodeStateRoad, APolicyExpressionThatCannotBeEvaluatedEndsTheStartdWithOne) {
    const std::string script = "/tmp/node-state-policy-" + std::to_string(getpid());
    std::ofstream(script) << "status READY 50\nstatus RUNNING 50\n";
    Road r("SUSPEND = 1 / 0\n", {"QV_STARTER_SCRIPT=" + script});
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    const std::string id = "schedd32.72.0";
    ASSERT_EQ(1, startStep(r, id));
    ASSERT_EQ(nextStatus(r.schedd, id), Status::STATE_READY) << r.log();
    // The next context tick evaluates the running step's SUSPEND.
    EXPECT_EQ(r.node.wait(), 1) << r.log();
    EXPECT_NE(r.log().find("Can't evaluate machine boolean \"SUSPEND\"\n"), std::string::npos) << r.log();
    std::filesystem::remove(script);
}
