// The schedd's step orders through Quarv_startd to the starter stand-in
// running a real job: a kill (53) ends it REMOVED at the schedd, a vacate
// (56) VACATED; a preempt (95) stops the job's processes (their freezer
// group FROZEN when process tracking is on) and a resume (96) continues
// them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "RoadNode.h"
#include "UnixClient.h"
#include "startd/tests/proc/RealFreezer.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000900;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitUntil(const std::function<bool()>& done, int seconds = 60) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The state letter of a process, '?' once it is gone.
char procState(int pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The step and the state of a 63 at the schedd's status port (the fast
// path of a step at version 238).
std::optional<std::pair<std::string, int>> statusOf(const Received& got) {
    BodyReader b = got.reader();
    const std::string step = b.readString();
    b.readInt();
    b.readInt();
    b.readInt();
    Status st;
    if (!b.read([&](QvStream& s) { return st.routeFastPath(s) != 0; })) return std::nullopt;
    return std::make_pair(step, static_cast<int>(st.state()));
}

// Waits for the step's status in state at the schedd.
bool statusReaches(Peer& schedd, const std::string& id, Status::state_code state, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::vector<Received> all = schedd.received();
        for (; seen < all.size(); ++seen) {
            if (all[seen].command != JobStatusCmd) continue;
            auto st = statusOf(all[seen]);
            if (st && st->first == id && st->second == state) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A job that writes its pid where the test reads it, then sleeps.
struct SleepJob {
    std::string work, program, pidfile;
    int pid = -1;
    SleepJob() {
        char tmpl[] = "/tmp/qv-orders-XXXXXX";
        work = mkdtemp(tmpl);
        program = work + "/sleeper";
        pidfile = work + "/pid";
        std::ofstream(program) << "#!/bin/sh\necho $$ > " << pidfile << ".tmp\nmv " << pidfile << ".tmp " << pidfile
                               << "\nexec sleep 300\n";
        chmod(program.c_str(), 0755);
    }
    ~SleepJob() {
        if (pid > 1) kill(pid, SIGKILL);
        fs::remove_all(work);
    }
    bool started() {
        if (!waitUntil([&] { return fs::exists(pidfile); })) return false;
        pid = std::atoi(readAll(pidfile).c_str());
        return pid > 1;
    }
};

int startStep(Road& r, const std::string& id, const SleepJob& j) {
    TestStep t(id, {"node31"}, 238, Dispatched);
    t.step->getStepVars().executable = j.program.c_str();
    t.step->getStepVars().initialDir = j.work.c_str();
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    const int ack = r.send(order, {"node31"});
    order->rel_ref("test");
    return ack;
}

// One order for the step from the schedd's address; its answer, or
// nullopt for an order that answers nothing.
std::optional<int> order(Road& r, int command, const std::string& id, bool answered) {
    auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.32");
    if (!c) return std::nullopt;
    if (!c->send(Outgoing(command).from(QV_XactSchedd).to(QV_XactStartd).putString(id))) return std::nullopt;
    std::optional<int> ack = answered ? c->readAck() : std::nullopt;
    c->endOfTransmission();
    return ack;
}

}  // namespace

TEST(OrdersRoad, KillAndVacateEndTheJobWithTheirStates) {
    struct Case {
        int command;
        Status::state_code end;
        const char* trace;
    } cases[] = {
        {KillJobCmd, Status::STATE_REMOVED, "@@@ KillJob stepid "},
        {VacateJobCmd, Status::STATE_VACATED, "@@@ VacateJob stepid "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        Road r;
        ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
        SleepJob j;
        r.serveProgram(j.program);
        const std::string id = "schedd32.7" + std::to_string(n++) + ".0";
        ASSERT_EQ(1, startStep(r, id, j));
        ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
        ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();
        EXPECT_EQ(order(r, c.command, id, true), std::optional<int>(1));
        EXPECT_TRUE(statusReaches(r.schedd, id, c.end)) << r.starterLogs() << r.log();
        EXPECT_TRUE(waitUntil([&] { return procState(j.pid) == '?' || procState(j.pid) == 'Z'; })) << r.log();
        EXPECT_TRUE(r.logHas(c.trace + id + "\n"));
    }
}

namespace {

// The preempt and the resume of a running job, then its kill.
void preemptAndResume(Road& r, const std::string& id) {
    SleepJob j;
    r.serveProgram(j.program);
    ASSERT_EQ(1, startStep(r, id, j));
    ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();
    EXPECT_EQ(order(r, JobPreemptCmd, id, false), std::nullopt);
    ASSERT_TRUE(r.logHas("JOB_PREEMPT: received preemption order for " + id + "\n")) << r.log();
    EXPECT_TRUE(waitUntil([&] { return procState(j.pid) == 'T' || procState(j.pid) == 'D'; })) << procState(j.pid);
    EXPECT_TRUE(r.starterLogHas("95: preempt")) << r.starterLogs();
    EXPECT_EQ(order(r, JobResumeCmd, id, false), std::nullopt);
    ASSERT_TRUE(r.logHas("JOB_RESUME: received resume order for " + id + "\n")) << r.log();
    EXPECT_TRUE(waitUntil([&] { return procState(j.pid) == 'S' || procState(j.pid) == 'R'; })) << procState(j.pid);
    EXPECT_TRUE(r.starterLogHas("96: resume")) << r.starterLogs();
    // The job ends as the schedd's kill says.
    EXPECT_EQ(order(r, KillJobCmd, id, true), std::optional<int>(1));
    EXPECT_TRUE(statusReaches(r.schedd, id, Status::STATE_REMOVED)) << r.starterLogs() << r.log();
}

}  // namespace

TEST(OrdersRoad, PreemptStopsTheJobsProcessesAndResumeContinuesThem) {
    Road r;
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    preemptAndResume(r, "schedd32.80.0");
}

TEST(OrdersRoad, WithTrackingAPreemptFreezesTheStartersGroup) {
    RealFreezer real;
    if (!real.why.empty()) GTEST_SKIP() << real.why;
    Road r("PROCESS_TRACKING = true\n");
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    ASSERT_TRUE(r.logHas("The directory for the freezer control group is " + real.mount + "\n")) << r.log();
    const std::string base = real.mount + "/Quarv/" + std::to_string(r.node.pid);
    // The starter's group is known once its starter is: read lazily.
    const std::string id = "schedd32.81.0";
    SleepJob j;
    r.serveProgram(j.program);
    ASSERT_EQ(1, startStep(r, id, j));
    ASSERT_TRUE(waitUntil([&] { return !r.starterPids().empty(); }));
    const std::string state_file = base + "/" + std::to_string(r.starterPids()[0]) + "/freezer.state";
    ASSERT_FALSE(state_file.empty());
    ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();
    EXPECT_EQ(order(r, JobPreemptCmd, id, false), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return readAll(state_file).rfind("FROZEN", 0) == 0; })) << readAll(state_file)
                                                                                           << r.log();
    // The group freezes before the starter has the 95: the resume waits
    // for the starter's stop, or the two could cross at the starter.
    EXPECT_TRUE(r.starterLogHas("stopping the job's processes")) << r.starterLogs();
    EXPECT_EQ(order(r, JobResumeCmd, id, false), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return readAll(state_file).rfind("THAWED", 0) == 0; })) << readAll(state_file)
                                                                                           << r.log();
    EXPECT_TRUE(waitUntil([&] { return procState(j.pid) == 'S' || procState(j.pid) == 'R'; })) << procState(j.pid);
    EXPECT_EQ(order(r, KillJobCmd, id, true), std::optional<int>(1));
    EXPECT_TRUE(statusReaches(r.schedd, id, Status::STATE_REMOVED)) << r.starterLogs() << r.log();
    EXPECT_TRUE(waitUntil([&] { return procState(j.pid) == '?' || procState(j.pid) == 'Z'; }));
}

// The step orders come from daemons only: a user of the node on the Unix
// socket is refused before any is carried out, and the job runs on.
TEST(OrdersRoad, AUserCannotOrderAStep) {
    Road r;
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    std::filesystem::permissions(r.node.root, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    SleepJob j;
    r.serveProgram(j.program);
    const std::string id = "schedd32.82.0";
    ASSERT_EQ(1, startStep(r, id, j));
    ASSERT_TRUE(j.started()) << r.starterLogs() << r.log();
    ASSERT_TRUE(statusReaches(r.schedd, id, Status::STATE_RUNNING)) << r.log();
    const std::string path = r.node.comm() + "/startd_unix_stream";
    for (int command : {KillJobCmd, VacateJobCmd, CompleteJobCmd, InitiateExecCmd, JobPreemptCmd, JobResumeCmd}) {
        SCOPED_TRACE(command);
        unixclient::Seen seen = unixclient::talkAs(65534, path, command, id, 1);
        EXPECT_TRUE(seen.ints.empty());
        EXPECT_TRUE(r.logHas("command " + std::to_string(command) + " is for daemons only and user nobody sent it"))
            << r.log();
    }
    const std::string log = r.log();
    for (const char* trace : {"@@@ KillJob", "@@@ VacateJob", "@@@ CompleteJob", "@@@ InitiateExec",
                              "@@@ JobPreempt", "@@@ JobResume"})
        EXPECT_EQ(log.find(trace), std::string::npos) << trace;
    EXPECT_NE(procState(j.pid), 'T');
    EXPECT_NE(procState(j.pid), '?');
    EXPECT_EQ(order(r, KillJobCmd, id, true), std::optional<int>(1));
    EXPECT_TRUE(statusReaches(r.schedd, id, Status::STATE_REMOVED)) << r.starterLogs() << r.log();
}
