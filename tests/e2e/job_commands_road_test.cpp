// The job commands through the real programs: node0 runs the central
// manager stand-in, the schedd and the resource manager, node1 ... node3 a
// startd each, whose starter stand-ins play a step that obeys its startd's
// orders. The central manager's commands go as order files of the stand-in
// (QV_NEGOTIATOR_ORDERS), the interfaces' requests with qvjobctl run in a
// node as the owner, as another user or as root; each case waits for the
// effect of its own request: the stand-in's journal, the starters' logs, the
// schedd's answers and its history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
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

#include "job/Job.h"
#include "queue/JobQueue.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kCentral = 0;
constexpr int kStartds = 3;

using road::isStarter;
using road::split;
using road::waitUntil;


size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<E2eCluster::Roles> roles() { return road::centralAndStartds(kStartds); }

// Who runs qvjobctl.
struct Asker {
    std::string name;
    uid_t uid;
    gid_t gid;
};
Asker asker(const TestUser& u) { return {u.name, u.uid, u.gid}; }

// The cluster; every starter plays a step that obeys the startd's orders,
// reports READY and RUNNING and then runs until the test's cue.
struct Road {
    E2eCluster c;
    std::string cue, orders;
    int ordersDropped = 0;
    explicit Road(int first, const std::string& startdEnv = "") : c(E2eCluster::Mode::Loopback, roles(), programs(), first) {
        cue = c.root() + "/go";
        orders = c.root() + "/orders";
        std::filesystem::create_directories(orders);
        const std::string script = c.root() + "/etc/starter-script";
        std::ofstream(script) << "orders\nstatus READY 50\nstatus RUNNING 50\nwait_file " << cue
                              << "\nwait_89\nexit 0 50\n";
        c.env_extra = {"QV_STARTER_SCRIPT=" + script};
        c.nodeEnv(kCentral).push_back("QV_NEGOTIATOR_ORDERS=" + orders);
        if (!startdEnv.empty())
            for (size_t i = 1; i <= kStartds; ++i) c.nodeEnv(i).push_back(startdEnv);
        c.config_extra = "PENDING_TX_WAIT = 2\nSTARTD_DEBUG = 0x20000300000\nSCHEDD_DEBUG = 0x20000300000\n";
        setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    }
    ~Road() {
        // A step left preempted or stopped is the test's to end.
        road::endRoad(c);
    }
    std::string journalPath() const { return c.nodeJournal(kCentral); }
    std::string journalText() const { return E2eCluster::read(journalPath()); }
    std::string scheddLog() const { return E2eCluster::read(c.nodeLog(kCentral, "ScheddLog")); }
    std::vector<std::map<std::string, std::string>> lines(const std::string& dir, const std::string& cmd,
                                                          const std::string& step) const {
        std::vector<std::map<std::string, std::string>> out;
        for (auto& m : journal(journalPath()))
            if (m["dir"] == dir && m["cmd"] == cmd && m["id"] == step) out.push_back(m);
        return out;
    }
    bool waitLine(const std::string& dir, const std::string& cmd, const std::string& step, size_t n = 1) {
        return waitUntil([&] { return lines(dir, cmd, step).size() >= n; });
    }
    // Every startd is known to the stand-in: the resource manager forwarded
    // the machines, none of them unavailable.
    bool startdsAvailable() {
        return waitUntil([&] {
            std::map<std::string, bool> available;
            if (!road::forwardedAvailability(journalPath(), available)) return false;
            for (size_t i = 1; i < c.nodeCount(); ++i)
                if (available.count(c.nodeName(i)) && !available[c.nodeName(i)]) return false;
            return true;
        });
    }
    bool up() { return c.startMasters() && c.waitStartsLogged() && startdsAvailable(); }
    // The submit program as root on node0 for the user: one step, parallel
    // over `nodes` machines when given; the job id.
    std::string submit(const TestUser& u, int nodes = 0) {
        std::vector<std::string> argv{QV_QVSUBMIT_BIN, "-p", std::to_string(c.port("SCHEDD_STREAM_PORT")), "-h",
                                      c.nodeAddress(kCentral), "-o", u.name, "-b", "1"};
        if (nodes > 0) argv.insert(argv.end(), {"-N", std::to_string(nodes), "-T", "1"});
        E2eCluster::CommandRun r = c.runInNode(kCentral, argv);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        std::istringstream words(r.out);
        std::string job, id, acks, a, b;
        words >> job >> id >> acks >> a >> b;
        EXPECT_EQ(job + " " + acks + " " + a + " " + b, "job acks 1 1") << r.out << r.err;
        return id;
    }
    // A running step: the schedd told the stand-in (9); its machine.
    std::string runningOn(const std::string& step) {
        if (!waitLine("in", "9", step)) return "";
        auto orders = lines("out", "3", step);
        const std::vector<std::string> m = orders.empty() ? std::vector<std::string>{} : split(orders[0]["machine"], ',');
        return m.empty() ? "" : m.front();
    }
    // One order line for the stand-in's next pass, whole when it sees it.
    void order(const std::string& line) {
        const std::string name = orders + "/" + std::to_string(++ordersDropped);
        std::ofstream(name + ".tmp") << line << "\n";
        std::filesystem::rename(name + ".tmp", name);
    }
    // qvjobctl in node `node` as that user (root: a daemon), to the schedd
    // on node0; the answers it printed.
    std::vector<int> jobctl(size_t node, const TestUser* u, const std::vector<std::string>& request) {
        return jobctl(node, u != nullptr ? asker(*u) : Asker{"root", 0, 0}, request);
    }
    std::vector<int> jobctl(size_t node, const Asker& who, const std::vector<std::string>& request) {
        std::vector<std::string> argv{QV_QVJOBCTL_BIN, "-p", std::to_string(c.port("SCHEDD_STREAM_PORT")), "-h",
                                      c.nodeAddress(kCentral), "-S",
                                      c.nodeDir(node) + "/comm/qv_credential_service"};
        argv.insert(argv.end(), request.begin(), request.end());
        const E2eCluster::CommandRun r = c.runInNode(node, argv, who.uid, who.gid);
        std::vector<int> out;
        std::istringstream in(r.out);
        for (std::string w, n; in >> w >> n;)
            if (w == "answer") out.push_back(std::stoi(n));
        last_err = r.err;
        return out;
    }
    std::string last_err;
    size_t node(const std::string& name) const {
        for (size_t i = 0; i < c.nodeCount(); ++i)
            if (c.nodeName(i) == name) return i;
        return c.nodeCount();
    }
    std::string starterLogs(size_t i) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(c.nodeDir(i) + "/log", ec))
            if (e.path().filename().string().rfind("StarterLog", 0) == 0) all += E2eCluster::read(e.path().string());
        return all;
    }
    bool starterSays(size_t i, const std::string& text, size_t n = 1) {
        return waitUntil([&] { return count(starterLogs(i), text) >= n; });
    }
    // The job ids in the schedd's spool, read beside the running schedd.
    std::set<std::string> spoolJobs() const {
        std::set<std::string> ids;
        JobQueue q((c.nodeDir(kCentral) + "/spool").c_str(), O_RDONLY, 0, nullptr);
        q.scan([&](Job* j) {
            j->get_ref("test");
            ids.insert(j->id().c_str());
            j->rel_ref("test");
            return 0;
        });
        return ids;
    }
    // The step's state in the schedd's history, once it is there.
    std::string historyState(const std::string& job) {
        std::string state;
        waitUntil([&] {
            for (const auto& r : E2eCluster::historyRecords(c.nodeHistory(kCentral)))
                if (r.job == job && !r.steps.empty()) state = r.steps[0].state;
            return !state.empty();
        });
        return state;
    }
};

#define SKIP_WITHOUT_ROOT()                                                                    \
    do {                                                                                       \
        if (geteuid() != 0) GTEST_SKIP() << "runs masters and users of its own: needs root"; \
    } while (0)

}  // namespace

// 204: an idle job and a running one stay (3), another user may not (2),
// a job nobody knows is answered 1; a preempted job is deleted (0) and is
// gone from the schedd afterwards.
TEST(JobCommandsRoad, DeleteRefusesRunningLikeJobsAndRemovesAPreemptedOne) {
    SKIP_WITHOUT_ROOT();
    TestUser u, other;
    ASSERT_TRUE(u.made && other.made);
    // The system's user without rights asks too.
    const passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const Asker nobody{"nobody", pw->pw_uid, pw->pw_gid};
    Road t(105);
    E2eCluster& c = t.c;
    ASSERT_TRUE(t.up()) << c.why() << t.journalText();

    // Four machines asked, three there: the step stays idle.
    const std::string idleJob = t.submit(u, kStartds + 1);
    ASSERT_FALSE(idleJob.empty());
    const std::string jobId = t.submit(u);
    ASSERT_FALSE(jobId.empty());
    const std::string step = jobId + ".0";
    const std::string machine = t.runningOn(step);
    ASSERT_FALSE(machine.empty()) << t.journalText();
    const size_t on = t.node(machine);
    ASSERT_LT(on, c.nodeCount());
    EXPECT_TRUE(t.lines("out", "3", idleJob + ".0").empty()) << t.journalText();

    const Asker owner = asker(u), another = asker(other);
    struct Row {
        const char* what;
        std::string job;
        const Asker* who;
        int answer;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"idle", idleJob, &owner, 3, "Job " + idleJob + " not deleted because step " + idleJob + ".0 in IDLE state"},
        {"running", jobId, &owner, 3, "Job " + jobId + " not deleted because step " + step + " in RUNNING state"},
        {"another user", jobId, &another, 2, "DELETE: User " + other.name + " can not delete job " + jobId},
        {"nobody", jobId, &nobody, 2, "DELETE: User nobody can not delete job " + jobId},
        {"missing", jobId + "7", &owner, 1, "jobDeleteCommand: Job " + jobId + "7 not found"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(t.jobctl(on, *r.who, {"delete", r.job, r.who->name}), std::vector<int>{r.answer}) << t.last_err;
        EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kCentral, "ScheddLog"), r.logged)) << t.scheddLog();
    }

    // Preempted by the central manager's order, then deleted by its owner.
    t.order("95 " + step + " " + idleJob + ".0 1");
    ASSERT_TRUE(t.waitLine("in", "98", step)) << t.journalText() << t.scheddLog();
    ASSERT_TRUE(t.starterSays(on, "95: preempt, adapter preemptable 1")) << t.starterLogs(on);
    ASSERT_EQ(t.spoolJobs().count(jobId), 1u);
    EXPECT_EQ(t.jobctl(on, &u, {"delete", jobId, u.name}), std::vector<int>{0}) << t.last_err << t.scheddLog();
    // The schedd no longer knows the job: a second delete finds nothing, and
    // an order for its step is answered as for a step that is gone.
    EXPECT_EQ(t.jobctl(on, &u, {"delete", jobId, u.name}), std::vector<int>{1}) << t.last_err << t.scheddLog();
    t.order("96 " + step);
    ASSERT_TRUE(t.waitLine("out", "96", step)) << t.journalText();
    EXPECT_TRUE(t.waitLine("in", "8", step)) << t.journalText() << t.scheddLog();
    // Its row stays out of the spool: the rewrite of the report that made it
    // PREEMPTED may run after the deletion and must not bring it back.
    EXPECT_EQ(t.spoolJobs().count(jobId), 0u);
    EXPECT_EQ(t.spoolJobs().count(idleJob), 1u);
}

// 95 and 96 from the central manager: the step's startd stops its step and
// continues it, the schedd tells the stand-in PREEMPTED (98) and RESUMED
// (99); the interfaces' 222 is refused, their 221 resumes for the owner
// only, and the step still ends COMPLETED.
TEST(JobCommandsRoad, PreemptAndResumeFromTheCentralManagerAndTheInterface) {
    SKIP_WITHOUT_ROOT();
    TestUser u, other;
    ASSERT_TRUE(u.made && other.made);
    Road t(132);
    E2eCluster& c = t.c;
    ASSERT_TRUE(t.up()) << c.why() << t.journalText();
    const std::string jobId = t.submit(u);
    ASSERT_FALSE(jobId.empty());
    const std::string step = jobId + ".0";
    const size_t on = t.node(t.runningOn(step));
    ASSERT_LT(on, c.nodeCount()) << t.journalText();

    t.order("95 " + step + " " + jobId + ".9 0");
    ASSERT_TRUE(t.waitLine("out", "95", step)) << t.journalText();
    EXPECT_EQ(t.lines("out", "95", step)[0]["answer"], "1");
    ASSERT_TRUE(t.waitLine("in", "98", step)) << t.journalText() << t.scheddLog();
    EXPECT_TRUE(t.starterSays(on, "95: preempt, adapter preemptable 0")) << t.starterLogs(on);
    t.order("96 " + step);
    ASSERT_TRUE(t.waitLine("in", "99", step)) << t.journalText() << t.scheddLog();
    EXPECT_EQ(t.lines("out", "96", step)[0]["answer"], "1");
    EXPECT_TRUE(t.starterSays(on, "96: resume")) << t.starterLogs(on);

    // The interfaces. Preemption support is not a setting, so the own
    // scheduler's step is refused (-3) even for a daemon; another user may
    // not resume it (-3).
    EXPECT_EQ(t.jobctl(on, nullptr, {"preempt", step, jobId + ".9", "1"}), std::vector<int>{-3}) << t.last_err;
    EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kCentral, "ScheddLog"),
                                    "Step " + step + ": Preemption function is not available."))
        << t.scheddLog();
    EXPECT_EQ(t.jobctl(on, &other, {"resume", step, other.name}), std::vector<int>{-3}) << t.last_err;
    // Preempted again by the central manager, resumed by its owner.
    t.order("95 " + step + " " + jobId + ".9 1");
    ASSERT_TRUE(t.waitLine("in", "98", step, 2)) << t.journalText() << t.scheddLog();
    EXPECT_TRUE(t.starterSays(on, "95: preempt, adapter preemptable 1")) << t.starterLogs(on);
    EXPECT_EQ(t.jobctl(on, &u, {"resume", step, u.name}), std::vector<int>{1}) << t.last_err;
    ASSERT_TRUE(t.waitLine("in", "99", step, 2)) << t.journalText() << t.scheddLog();
    EXPECT_TRUE(t.starterSays(on, "96: resume", 2)) << t.starterLogs(on);
    EXPECT_EQ(count(t.starterLogs(on), "95: preempt"), 2u) << t.starterLogs(on);

    std::ofstream(t.cue).put('\n');
    EXPECT_EQ(t.historyState(jobId), "COMPLETED") << t.scheddLog();
}

// 220 from the interfaces: another user is refused (-3) and nothing goes
// to the startd; the owner's signal reaches the starter through 219; the
// owner's remove ends the step REMOVED.
TEST(JobCommandsRoad, TheInterfacesSignalReachesTheStepAndItsRemoveEndsIt) {
    SKIP_WITHOUT_ROOT();
    TestUser u, other;
    ASSERT_TRUE(u.made && other.made);
    Road t(136);
    E2eCluster& c = t.c;
    ASSERT_TRUE(t.up()) << c.why() << t.journalText();
    const std::string jobId = t.submit(u);
    ASSERT_FALSE(jobId.empty());
    const std::string step = jobId + ".0";
    const size_t on = t.node(t.runningOn(step));
    ASSERT_LT(on, c.nodeCount()) << t.journalText();

    const std::string refused = "TERMINATE: User " + other.name + " can not terminate step " + step;
    EXPECT_EQ(t.jobctl(on, &other, {"signal", step, other.name, "4", other.name, "10", "1"}), std::vector<int>{-3})
        << t.last_err;
    EXPECT_TRUE(waitUntil([&] { return count(t.scheddLog(), refused) == 1; })) << t.scheddLog();
    EXPECT_EQ(t.jobctl(on, &u, {"signal", step, u.name, "4", u.name, "10", "1"}), std::vector<int>{1}) << t.last_err;
    EXPECT_TRUE(t.starterSays(on, "219: signal 10 for step ")) << t.starterLogs(on);
    // Only the owner's signal came.
    EXPECT_EQ(count(t.starterLogs(on), "219: signal"), 1u) << t.starterLogs(on);

    EXPECT_EQ(t.jobctl(on, &u, {"signal", jobId, u.name, "0", u.name, "0", "0"}), std::vector<int>{1}) << t.last_err;
    EXPECT_EQ(t.historyState(jobId), "REMOVED") << t.scheddLog() << t.journalText();
}

// 133 from the central manager: a user hold vacates the running step
// (the starter ends VACATED) and, the step not being restartable, ends it
// REMOVED; a remove stops the other job's step (REMOVED at the starter).
// A running step is not idled (-3).
TEST(JobCommandsRoad, TheCentralManagersTerminateVacatesAndRemoves) {
    SKIP_WITHOUT_ROOT();
    TestUser u;
    ASSERT_TRUE(u.made);
    Road t(150);
    E2eCluster& c = t.c;
    ASSERT_TRUE(t.up()) << c.why() << t.journalText();
    const std::string held = t.submit(u), removed = t.submit(u);
    ASSERT_FALSE(held.empty() || removed.empty());
    const size_t heldOn = t.node(t.runningOn(held + ".0"));
    const size_t removedOn = t.node(t.runningOn(removed + ".0"));
    ASSERT_LT(heldOn, c.nodeCount()) << t.journalText();
    ASSERT_LT(removedOn, c.nodeCount()) << t.journalText();

    EXPECT_EQ(t.jobctl(heldOn, &u, {"idle", held + ".0", u.name}), std::vector<int>{-3}) << t.last_err;
    t.order("133 " + held + ".0 " + u.name + " 2");
    ASSERT_TRUE(t.waitLine("out", "133", held + ".0")) << t.journalText();
    EXPECT_EQ(t.lines("out", "133", held + ".0")[0]["answer"], "1");
    EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kCentral, "ScheddLog"),
                                    "TERMINATE_STEP: Step " + held + ".0 will be terminated by USER_HOLD."))
        << t.scheddLog();
    EXPECT_TRUE(t.starterSays(heldOn, "sent status VACATED")) << t.starterLogs(heldOn);
    EXPECT_EQ(t.historyState(held), "REMOVED") << t.scheddLog() << t.journalText();

    t.order("133 " + removed + ".0 " + u.name + " 0");
    ASSERT_TRUE(t.waitLine("out", "133", removed + ".0")) << t.journalText();
    EXPECT_EQ(t.lines("out", "133", removed + ".0")[0]["answer"], "1");
    EXPECT_TRUE(t.starterSays(removedOn, "sent status REMOVED")) << t.starterLogs(removedOn);
    EXPECT_EQ(t.historyState(removed), "REMOVED") << t.scheddLog() << t.journalText();
    EXPECT_TRUE(t.waitLine("in", "8", removed + ".0")) << t.journalText();
}

// The barrier of a parallel step on the three startds: each startd's READY
// brings one 16, the third opens it, every startd hears of it and the step
// runs, then ends COMPLETED.
TEST(JobCommandsRoad, TheBarrierOfAStepOnThreeStartdsOpensOnTheThirdMessage) {
    SKIP_WITHOUT_ROOT();
    TestUser u;
    ASSERT_TRUE(u.made);
    Road t(156, "QV_BARRIER=ready_status");
    E2eCluster& c = t.c;
    ASSERT_TRUE(t.up()) << c.why() << t.journalText();
    const std::string jobId = t.submit(u, kStartds);
    ASSERT_FALSE(jobId.empty());
    const std::string step = jobId + ".0";
    ASSERT_TRUE(t.waitLine("in", "9", step)) << t.journalText() << t.scheddLog();

    const std::string ready = "is ready to barrier removal for step " + step;
    const std::string open = "BARRIER: The barrier is open. Sent remove barrier for step " + step;
    EXPECT_TRUE(waitUntil([&] { return count(t.scheddLog(), open) == 1; })) << t.scheddLog();
    const std::string log = t.scheddLog();
    EXPECT_EQ(count(log, ready), static_cast<size_t>(kStartds)) << log;
    // It opened on the last of them.
    EXPECT_LT(log.rfind(ready), log.find(open));
    for (size_t i = 1; i <= kStartds; ++i) {
        SCOPED_TRACE(c.nodeName(i));
        EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(i, "StartdLog"), "BARRIER: This node is ready to send READY status for Step " + step))
            << E2eCluster::read(c.nodeLog(i, "StartdLog"));
        EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(i, "StartdLog"), "BARRIER: Schedd opened the barrier"))
            << E2eCluster::read(c.nodeLog(i, "StartdLog"));
    }
    std::ofstream(t.cue).put('\n');
    EXPECT_EQ(t.historyState(jobId), "COMPLETED") << t.scheddLog();
}
