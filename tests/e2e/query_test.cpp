// The resource manager's queries across the real programs: one node whose
// master runs the central manager stand-in, the schedd, the startd and the
// resource manager on a loopback address of its own. The schedd's events
// fill the resource manager's trees; the query test client, run as the
// test user with a credential from the master's credential service, reads
// them back. A peer scheduler registered by an administrator gets the
// schedd's events as well.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/common/CmdAuthentication.h"
#include "api/common/RmRegistrationParms.h"
#include "config/SchedulerRegistration.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/AddJobRmEvent.h"
#include "job/Job.h"
#include "job/RmEvent.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/QvrqGolden.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

const char* const WaitOnFlag = "#!/bin/sh\nwhile [ ! -e flag ]; do sleep 0.1; done\necho done\n";

void setFlag(const RoadJob& job) { std::ofstream(job.home + "/flag") << "go\n"; }

bool waitUntil(const std::function<bool()>& cond, int seconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) (out += l) += '\n';
    return out;
}

// The node "node1" on 127.0.0.<address> with every role, brought up by its
// master; kept and shown when a case failed.
struct QueryNode {
    E2eCluster c;
    explicit QueryNode(int address, const std::string& hosts_extra = "")
        : c(E2eCluster::Mode::Loopback, {E2eCluster::Roles{true, true, true, true}}, programs(), address) {
        // The events the resource manager receives (203) log under this category.
        c.config_extra = "RESOURCE_MGR_DEBUG = 0x20000\n";
        c.hosts_extra = hosts_extra;
        setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    }
    ~QueryNode() {
        c.stopAll();
        if (testing::Test::HasFailure()) {
            c.keep();
            ADD_FAILURE() << "kept " << c.root();
        }
    }
    const std::string& name() const { return c.nodeName(0); }
    std::string scheddLog() const { return c.nodeLog(0, "ScheddLog"); }
    std::string resmgrLog() const { return c.nodeLog(0, "ResourceMgrLog"); }
    int resmgrPort() const { return c.port("RESOURCE_MGR_STREAM_PORT"); }
    // The resource manager's own registration as the schedd logs a 210 of it.
    std::string ownRegistration(const char* action) const {
        std::string line = "SchedulerRegistration = <, ";
        (((line += name()) += ", ") += std::to_string(resmgrPort())) += ">, action = ";
        return (line += action) += "\n";
    }

    SubmitResult submit(const SubmitSpec& spec) {
        return SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(0)).submit(spec);
    }
    // The step's status reported to the stand-in (9: running, 10: completed).
    bool journaled(const std::string& cmd, const std::string& step) {
        for (auto& m : journal(c.nodeJournal(0)))
            if (m["dir"] == "in" && m["cmd"] == cmd && m["id"] == step) return true;
        return false;
    }

    // One query by the test client, run as the user: its lines, the exit
    // code last ("exit N").
    std::vector<std::string> query(const TestUser& u, const char* type, const char* filter = "all") {
        const std::string out = c.nodeDir(0) + "/log/query.out", err = c.nodeDir(0) + "/log/query.err";
        const pid_t pid = c.spawnInNode(0, {QV_QUERY_CLIENT_BIN, "-t", type, "-f", filter, "-U", u.name}, out, err);
        const int rc = c.waitEnd(pid, 60);
        if (rc < 0) {
            // Stuck: ended here, and the case fails on its exit code.
            kill(pid, SIGKILL);
            c.waitEnd(pid, 10);
        }
        std::vector<std::string> lines;
        std::istringstream in(E2eCluster::read(out));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        lines.push_back("exit " + std::to_string(rc));
        if (rc != 0) lines.push_back(E2eCluster::read(err));
        return lines;
    }
    // Queries until the answer satisfies want; the last answer.
    std::vector<std::string> queryUntil(const TestUser& u, const char* type, const char* filter,
                                        const std::function<bool(const std::vector<std::string>&)>& want) {
        std::vector<std::string> last;
        waitUntil([&] { return want(last = query(u, type, filter)); });
        return last;
    }
};

// A read of the answer's lines: whole (exit 0), and holding that line.
std::function<bool(const std::vector<std::string>&)> holds(const std::string& line) {
    return [line](const std::vector<std::string>& l) { return has(l, "exit 0") && has(l, line); };
}

}  // namespace

// The add event of a submitted job reaches the resource manager, whose job
// query lists the job with its step; a second job's step waits while the
// first holds the only slot, as the summary by user counts them; when both
// have ended their delete events empty the tree and the query lists nothing.
TEST(Query, JobsReachTheResourceManagersTreesAndLeaveThemWhenTheyEnd) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the master and the test user: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    QueryNode n(111);
    ASSERT_TRUE(n.c.startMasters()) << n.c.why();
    ASSERT_TRUE(E2eCluster::waitFor(n.scheddLog(), n.ownRegistration("REPLACE_ALL"), 120))
        << E2eCluster::read(n.scheddLog());

    const std::string added = ": received event QVR_JOB_ADD_EVENT\n";
    const size_t receiving = count(E2eCluster::read(n.resmgrLog()), "Receiving RM API event\n");
    RoadJob job(n.c, u, WaitOnFlag);
    const SubmitResult first = n.submit(job.spec);
    ASSERT_TRUE(first.accepted());
    EXPECT_TRUE(waitUntil([&] {
        const std::string log = E2eCluster::read(n.resmgrLog());
        return count(log, "Receiving RM API event\n") > receiving && count(log, added) >= 1 &&
               log.find("Job " + first.jobId + " added to jobpath\n") != std::string::npos;
    })) << E2eCluster::read(n.resmgrLog());
    const std::string step0 = first.jobId + ".0";
    std::vector<std::string> jobs = n.queryUntil(u, "jobs", "all", [&](const std::vector<std::string>& l) {
        for (const std::string& line : l)
            if (line.rfind("job " + first.jobId + " " + u.name + " " + step0 + ":", 0) == 0) return true;
        return false;
    });
    EXPECT_TRUE(has(jobs, "exit 0")) << joined(jobs);
    // The daemon saw the test user, who is no administrator.
    EXPECT_TRUE(has(jobs, "ending 0")) << joined(jobs);
    EXPECT_NE(E2eCluster::read(n.resmgrLog()).find("QueryJobs: by " + u.name + " from " + n.name() + ": start\n"),
              std::string::npos)
        << E2eCluster::read(n.resmgrLog());

    // The first step holds the only slot and runs; the second waits.
    ASSERT_TRUE(waitUntil([&] { return n.journaled("9", step0); })) << E2eCluster::read(n.c.nodeJournal(0));
    const SubmitResult second = n.submit(job.spec);
    ASSERT_TRUE(second.accepted());
    const std::string counts = "summary " + u.name + " 1 0 1 0 0";
    std::vector<std::string> summary = n.queryUntil(u, "summary", "user", holds(counts));
    EXPECT_TRUE(has(summary, counts)) << joined(summary) << E2eCluster::read(n.resmgrLog());
    EXPECT_FALSE(n.journaled("9", second.jobId + ".0")) << "the second step ran beside the first";

    setFlag(job);
    ASSERT_TRUE(waitUntil([&] { return n.journaled("10", second.jobId + ".0"); }))
        << E2eCluster::read(n.c.nodeJournal(0));
    jobs = n.queryUntil(u, "jobs", "all", holds("none"));
    EXPECT_TRUE(has(jobs, "none")) << joined(jobs) << E2eCluster::read(n.resmgrLog());
    const std::string log = E2eCluster::read(n.resmgrLog());
    EXPECT_GE(count(log, ": received event QVR_JOB_DELETE_EVENT\n"), 2u) << log;
    for (const SubmitResult* r : {&first, &second})
        EXPECT_NE(log.find("Job " + r->jobId + " removed from jobpath\n"), std::string::npos) << r->jobId << "\n" << log;
}

// The resource manager killed while a job waits comes back empty; the
// schedd's next machine report brings its 210, the schedd's all-jobs event
// refills the tree, and the job query lists the job again.
TEST(Query, ARestartedResourceManagerLearnsTheWaitingJobAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the master and the test user: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    QueryNode n(112);
    ASSERT_TRUE(n.c.startMasters()) << n.c.why();
    ASSERT_TRUE(n.c.waitStartsLogged()) << n.c.why();
    ASSERT_TRUE(E2eCluster::waitFor(n.scheddLog(), n.ownRegistration("REPLACE_ALL"), 120))
        << E2eCluster::read(n.scheddLog());
    RoadJob job(n.c, u, WaitOnFlag);
    const SubmitResult r = n.submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string listed = "job " + r.jobId + " " + u.name + " " + r.jobId + ".0:";
    auto lists = [&](const std::vector<std::string>& l) {
        for (const std::string& line : l)
            if (line.rfind(listed, 0) == 0) return true;
        return false;
    };
    std::vector<std::string> jobs = n.queryUntil(u, "jobs", "all", lists);
    ASSERT_TRUE(lists(jobs)) << joined(jobs);

    const std::vector<pid_t> before = n.c.nodeStarted(0, "Quarv_resource_mgr");
    ASSERT_EQ(before.size(), 1u);
    const size_t replaced = count(E2eCluster::read(n.scheddLog()), n.ownRegistration("REPLACE_ALL"));
    // The killed one's log set aside: what the log holds next is the new one's.
    std::filesystem::rename(n.resmgrLog(), n.resmgrLog() + ".first");
    ASSERT_EQ(kill(before[0], SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return n.c.nodeStarted(0, "Quarv_resource_mgr").size() == 2; }))
        << E2eCluster::read(n.c.nodeLog(0, "MasterLog"));
    EXPECT_TRUE(waitUntil([&] {
        return count(E2eCluster::read(n.scheddLog()), n.ownRegistration("REPLACE_ALL")) > replaced;
    })) << E2eCluster::read(n.scheddLog());
    EXPECT_TRUE(E2eCluster::waitFor(n.resmgrLog(), ": received event QVR_ALL_JOBS_EVENT\n", 120))
        << E2eCluster::read(n.resmgrLog());
    jobs = n.queryUntil(u, "jobs", "all", lists);
    EXPECT_TRUE(lists(jobs)) << joined(jobs) << E2eCluster::read(n.resmgrLog());
    EXPECT_FALSE(n.journaled("10", r.jobId + ".0")) << "the job was to wait throughout";
    setFlag(job);
    EXPECT_TRUE(waitUntil([&] { return n.journaled("10", r.jobId + ".0"); }));
}

// The machine query answers the node with its startd's state, and the
// cluster query counts its one startd and one schedd, both available.
TEST(Query, TheMachineAndClusterQueriesAnswerTheNode) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the master and the test user: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    QueryNode n(113);
    // The startd reports every second: its first report may go out before
    // the resource manager, the master's last daemon, listens.
    n.c.config_extra += "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
    ASSERT_TRUE(n.c.startMasters()) << n.c.why();
    const std::string machine = "machine " + n.name() + " Idle";
    std::vector<std::string> machines = n.queryUntil(u, "machines", "all", holds(machine));
    EXPECT_TRUE(has(machines, machine)) << joined(machines) << E2eCluster::read(n.resmgrLog());
    EXPECT_EQ(std::count_if(machines.begin(), machines.end(),
                            [](const std::string& l) { return l.rfind("machine ", 0) == 0; }),
              1)
        << joined(machines);
    std::vector<std::string> cluster = n.queryUntil(u, "cluster", "all", holds("cluster 1 1 1 1"));
    EXPECT_TRUE(has(cluster, "cluster 1 1 1 1")) << joined(cluster) << E2eCluster::read(n.resmgrLog());
}

namespace {

constexpr const char* PeerAddress = "127.0.0.115";
constexpr const char* PeerName = "qe2epeer";
constexpr const char* PeerId = "qe2e-scheduler";

// 202 as an administrator's scheduler sends it: root's parameters, sealed,
// then the registration. The acknowledgement, -100 when none came.
int registration(QueryNode& n, RmRegistrationParms::registration_op op, int port) {
    auto c = PeerConnection::tcp(n.c.nodeAddress(0).c_str(), n.resmgrPort(), PeerAddress);
    if (!c) return -100;
    const bool sent = c->send(Outgoing(RmRegisterCmd).from(QV_XactCommand).to(QV_XactResd).put([=](QvStream& s) {
        auto* p = new RmRegistrationParms();
        p->get_ref("test");
        p->setCmd(RmRegisterCmd);
        p->setName(string("root"));
        p->setUid(0);
        p->registrationOp(op);
        bool ok = enCryptData(p, p->encryptionData()) == 0;
        Element* e = p;
        ok = ok && s.route(e);
        auto* r = new SchedulerRegistration();
        r->get_ref("test");
        r->scheduler_id = string(PeerId);
        r->scheduler_hostname = string(PeerName);
        r->scheduler_port = port;
        ok = ok && r->routeFastPath(s);
        r->rel_ref("test");
        p->rel_ref("test");
        return ok;
    }));
    if (!sent) return -100;
    const std::optional<int> ack = c->readAck();
    c->endOfTransmission();
    return ack ? *ack : -100;
}

// The job of each add event the scheduler received.
std::vector<std::string> addedJobs(const Peer& scheduler) {
    std::vector<std::string> out;
    for (const Received& got : scheduler.received()) {
        if (got.command != RmApiEventCmd) continue;
        got.reader().read([&](QvStream& s) {
            RmEvent* e = nullptr;
            int type = -1;
            if (RmEvent::receive(s, e, type) != RmEvent::Received || e == nullptr) return false;
            if (auto* add = dynamic_cast<AddJobRmEvent*>(e); add != nullptr && add->job() != nullptr)
                out.emplace_back(add->job()->id().data());
            e->rel_ref(nullptr);
            return true;
        });
    }
    return out;
}

}  // namespace

// A peer scheduler registered by an administrator through 202: the schedd
// logs the 210 that adds it, the peer gets the add event of the next job
// submitted for it (and not that of a job of the system's own scheduler),
// and unregistering makes the schedd log its removal.
TEST(Query, APeerSchedulerRegisteredByAnAdministratorGetsTheScheddsEvents) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the master: needs root";
    TypeRegistry::Creator saved = TypeRegistry::install<AddJobRmEvent>(QV_ResourceManagerAddJobEventType);
    Peer scheduler;
    scheduler.on(RmApiEventCmd, [](Exchange& x) { x.answer(0); });
    const int port = scheduler.listenTcp(PeerAddress);
    ASSERT_GT(port, 0);
    {
        QueryNode n(114, std::string(PeerAddress) + " " + PeerName + "\n");
        ASSERT_TRUE(n.c.startMasters()) << n.c.why();
        ASSERT_TRUE(E2eCluster::waitFor(n.scheddLog(), n.ownRegistration("REPLACE_ALL"), 120))
            << E2eCluster::read(n.scheddLog());

        std::string line = "SchedulerRegistration = <";
        ((((line += PeerId) += ", ") += PeerName) += ", ") += std::to_string(port);
        EXPECT_EQ(registration(n, RmRegistrationParms::REGISTER, port), 0) << E2eCluster::read(n.resmgrLog());
        EXPECT_TRUE(E2eCluster::waitFor(n.scheddLog(), line + ">, action = ADD\n", 120))
            << E2eCluster::read(n.scheddLog());

        // A job of the system's own scheduler, then one the peer manages:
        // the peer's queue delivers in order, so once it has the second
        // job's add event it would have had the first's.
        SubmitSpec spec;
        spec.executables = {"#!/bin/sh\necho an event for the peer\n"};
        spec.executable = n.c.root() + "/peer.sh";
        const SubmitResult own = n.submit(spec);
        ASSERT_TRUE(own.accepted());
        spec.schedulerId = PeerId;
        const SubmitResult its = n.submit(spec);
        ASSERT_TRUE(its.accepted());
        std::vector<std::string> added;
        EXPECT_TRUE(waitUntil([&] {
            added = addedJobs(scheduler);
            return std::find(added.begin(), added.end(), its.jobId) != added.end();
        })) << E2eCluster::read(n.scheddLog());
        EXPECT_EQ(added, std::vector<std::string>{its.jobId});

        EXPECT_EQ(registration(n, RmRegistrationParms::UNREGISTER, port), 0) << E2eCluster::read(n.resmgrLog());
        EXPECT_TRUE(E2eCluster::waitFor(n.scheddLog(), line + ">, action = REMOVE\n", 120))
            << E2eCluster::read(n.scheddLog());
    }
    scheduler.stop();
    TypeRegistry::install(QV_ResourceManagerAddJobEventType, saved);
}

namespace {

// The listings' cases over the fixture: each a golden file of its name.
const struct GoldenCase {
    const char* name;
    std::vector<std::string> args;
} GoldenCases[] = {
    {"standard", {}},
    {"wide", {"-W"}},
    {"by-user", {"-u", "alice"}},
    {"by-schedd-host", {"-h", "schedd2.example.com"}},
    {"by-user-and-host", {"-u", "carol", "-h", "schedd2.example.com"}},
    {"job-and-step", {"submit.example.com.1", "submit.example.com.5.1"}},
    {"long", {"-l", "submit.example.com.2", "submit.example.com.4"}},
    {"medium", {"-m", "submit.example.com.2"}},
    {"format", {"-f", "%id", "%h"}},
    {"format-all", {"-f", "%jn", "%sn", "%id", "%o", "%st", "%dq", "%dd", "%dc", "%dh", "%cc", "%is", "%jt", "%nh",
                    "%nw", "%gl", "%gu", "%a", "%h"}},
    {"format-wide", {"-W", "-f", "%id", "%o", "%h"}},
    {"raw", {"-r", "%id", "%o", "%st", "%dd", "%h"}},
    {"raw-all", {"-r", "%jn", "%sn", "%id", "%o", "%st", "%dq", "%dd", "%dc", "%dh", "%cc", "%is", "%jt", "%nh",
                 "%nw", "%gl", "%gu", "%a", "%h"}},
    {"summary-user", {"-S", "user"}},
    {"summary-group", {"-S", "group"}},
    {"summary-class", {"-S", "class"}},
    {"summary-total", {"-S", "total"}},
    {"summary-all-total", {"-S", "TOTAL"}},
    {"unknown-job", {"nosuch.example.com.99"}},
};

// Set to regenerate the golden files for review; CI never sets it.
bool regenerating() {
    const char* v = std::getenv("QV_GOLDEN_UPDATE");
    return v != nullptr && *v != '\0';
}

}  // namespace

// The fixture jobs reach the real resource manager as a schedd's add events
// would; qvrq, run on the node with the cluster's configuration, lists them
// exactly as its golden files hold.
TEST(Query, QvrqListingsOfTheFixtureJobsMatchTheirGoldenFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the master: needs root";
    QueryNode n(124, qvrqgolden::fixtureHosts());
    n.c.admin_extra = qvrqgolden::fixtureMachines();
    ASSERT_TRUE(n.c.startMasters()) << n.c.why();
    // The schedd's own start-up events are in before the fixture's.
    ASSERT_TRUE(E2eCluster::waitFor(n.scheddLog(), n.ownRegistration("REPLACE_ALL"), 120))
        << E2eCluster::read(n.scheddLog());

    auto conn = PeerConnection::tcp(n.c.nodeAddress(0).c_str(), n.resmgrPort());
    ASSERT_TRUE(conn);
    for (Job* job : qvrqgolden::fixtureJobs()) {
        AddJobRmEvent ev;
        ev.job(job);
        ASSERT_TRUE(conn->send(Outgoing(RmApiEventCmd).from(QV_XactSchedd).to(QV_XactResd).put([&](QvStream& s) {
            return ev.send(s) != 0;
        })));
        ASSERT_EQ(conn->readAck(), std::optional<int>(0));
    }
    conn->endOfTransmission();

    const std::vector<std::string> env{"TZ=UTC", "LANG=C"};
    // Applied: the last job is in the resource manager's tree.
    E2eCluster::CommandRun total;
    EXPECT_TRUE(waitUntil([&] {
        total = n.c.runInNode(0, {QV_QVRQ_BIN, "-S", "TOTAL"}, 0, 0, env);
        return total.code == 0 && total.out.find("Total") != std::string::npos &&
               E2eCluster::read(n.resmgrLog()).find("Job submit.example.com.8 added to jobpath\n") != std::string::npos;
    })) << total.out << total.err << E2eCluster::read(n.resmgrLog());

    for (const GoldenCase& g : GoldenCases) {
        SCOPED_TRACE(g.name);
        std::vector<std::string> argv{QV_QVRQ_BIN};
        argv.insert(argv.end(), g.args.begin(), g.args.end());
        const E2eCluster::CommandRun run = n.c.runInNode(0, argv, 0, 0, env, 60);
        ASSERT_GE(run.code, 0) << "qvrq " << g.name << " hung";
        qvrqgolden::Case got;
        got.args = g.args;
        got.code = run.code;
        got.out = run.out;
        got.err = run.err;
        const std::string path = std::string(QV_QVRQ_GOLDEN_DIR) + "/" + g.name + ".golden";
        if (regenerating()) {
            std::filesystem::create_directories(QV_QVRQ_GOLDEN_DIR);
            std::ofstream(path, std::ios::binary) << qvrqgolden::format(got);
            continue;
        }
        qvrqgolden::Case want;
        ASSERT_TRUE(qvrqgolden::parse(E2eCluster::read(path), want)) << path;
        EXPECT_EQ(want.args, got.args) << path;
        EXPECT_EQ(want.code, got.code) << path;
        EXPECT_EQ(want.out, got.out) << path;
        EXPECT_EQ(want.err, got.err) << path;
    }
    if (regenerating()) return;

    // A job of 3,000 steps is listed whole.
    std::vector<qvrqgolden::StepSpec> many(3000, qvrqgolden::StepSpec{Step::STATE_IDLE});
    auto more = PeerConnection::tcp(n.c.nodeAddress(0).c_str(), n.resmgrPort());
    ASSERT_TRUE(more);
    AddJobRmEvent ev;
    ev.job(qvrqgolden::fixtureJob(9, "submit.example.com", "dave", "physics", "short", 1700000420, many));
    ASSERT_TRUE(more->send(Outgoing(RmApiEventCmd).from(QV_XactSchedd).to(QV_XactResd).put([&](QvStream& s) {
        return ev.send(s) != 0;
    })));
    ASSERT_EQ(more->readAck(), std::optional<int>(0));
    more->endOfTransmission();
    E2eCluster::CommandRun listed;
    EXPECT_TRUE(waitUntil([&] {
        listed = n.c.runInNode(0, {QV_QVRQ_BIN, "submit.example.com.9"}, 0, 0, env, 120);
        return listed.code == 0 && listed.out.find("3000 job step(s) in query") != std::string::npos;
    })) << listed.code << listed.err << listed.out.substr(0, 2000);
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2 + 3000 + 2);
    EXPECT_NE(listed.out.find("\nsubmit.9.2999@schedd2.e- dave "), std::string::npos);
}
