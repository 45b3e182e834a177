// Three nodes, each in namespaces of its own and brought up by its master
// from one shared configuration: node1 runs the central manager stand-in and
// the resource manager, node2 the schedd and a startd, node3 a startd. The
// daemons bind the wildcard address on the default ports and take their
// names from gethostname; the test's clients run inside a node, and logs,
// journals, history and mail are read from the shared file system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

#include "fwork/CentralRoles.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/NodeNamespaces.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kNode1 = 0, kNode2 = 1, kNode3 = 2;

bool waitUntil(const std::function<bool()>& cond, int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

std::string commandLine(pid_t pid) {
    std::string cmd = E2eCluster::read("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    return cmd;
}

bool running(pid_t pid) { return kill(pid, 0) == 0; }

// Every file of the run that holds the cluster secret, raw or in hex.
std::vector<std::string> filesHoldingSecret(const std::string& root, const std::string& secretFile) {
    const std::string secret = E2eCluster::read(secretFile);
    std::vector<std::string> forms;
    if (secret.size() >= 16) {
        forms.push_back(secret.substr(0, 16));
        forms.push_back(secret.substr(secret.size() - 16));
        for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
            std::string hex;
            for (size_t i = 0; i < 16; ++i) {
                hex += digits[static_cast<unsigned char>(secret[i]) >> 4];
                hex += digits[static_cast<unsigned char>(secret[i]) & 15];
            }
            forms.push_back(hex);
        }
    }
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file() || it->path() == secretFile) continue;
        const std::string text = E2eCluster::read(it->path().string());
        for (const std::string& f : forms)
            if (text.find(f) != std::string::npos) {
                out.push_back(it->path().string());
                break;
            }
    }
    return out;
}

// The three nodes; the reason to skip when this machine cannot make them.
struct Nodes {
    E2eCluster c;
    explicit Nodes(const std::string& extra = "")
        : c(E2eCluster::Mode::Namespaces, E2eCluster::threeNodes(), programs()) {
        // The startds report every four seconds: the resource manager
        // forwards after a quiet second, which two startds reporting every
        // second would never leave it. The startd's signal texts and the
        // schedd's spool scan are logged.
        c.config_extra = "POLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\nSTARTD_DEBUG = 0x100000\n"
                         "SCHEDD_DEBUG = 0x20001100000\n" +
                         extra;
        setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    }
    ~Nodes() {
        c.stopAll();
        // Whatever the run wrote (logs, journals, history, mails, outputs)
        // holds the cluster secret nowhere.
        const std::vector<std::string> secret = filesHoldingSecret(c.root(), c.secretFile());
        EXPECT_TRUE(secret.empty()) << secret[0];
        if (testing::Test::HasFailure()) {
            c.keep();
            ADD_FAILURE() << "kept " << c.root();
        }
    }
    // The administrators' mails so far (the jobs' completion mails aside).
    std::vector<std::string> problemMails() const {
        std::vector<std::string> out;
        for (const std::string& m : c.mails())
            if (m.find("Subject: Quarvel Problem") != std::string::npos) out.push_back(m);
        return out;
    }
    // A job of the user from inside node2 to its schedd.
    SubmitResult submit(const SubmitSpec& spec) {
        SubmitResult r;
        EXPECT_TRUE(c.inNode(kNode2, [&] {
            r = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode2)).submit(spec);
        }));
        return r;
    }
    // The machines the stand-in ordered the step onto (its 3s).
    std::vector<std::string> ordersOf(const std::string& step) {
        std::vector<std::string> out;
        for (auto& m : journal(c.nodeJournal(kNode1)))
            if (m["dir"] == "out" && m["cmd"] == "3" && m["id"] == step) out.push_back(m["machine"]);
        return out;
    }
    bool journaled(const std::string& dir, const std::string& cmd, const std::string& step) {
        for (auto& m : journal(c.nodeJournal(kNode1)))
            if (m["dir"] == dir && m["cmd"] == cmd && m["id"] == step) return true;
        return false;
    }
    bool inHistory(const std::string& job) {
        for (const auto& h : E2eCluster::historyRecords(c.nodeHistory(kNode2)))
            if (h.job == job && h.steps.size() == 1 && h.steps[0].state == "COMPLETED") return true;
        return false;
    }
    // Both startds' nodes known to the stand-in as available (228): before
    // that it orders no step. The resource manager forwards them only once
    // it knows node1's protocol version, which node1's master's requests
    // (14) give it: node1 runs no schedd and no startd.
    bool startdsAvailable(const std::set<std::string>& nodes = {"node2", "node3"}) {
        return waitUntil([&] {
            std::set<std::string> seen;
            for (auto& m : journal(c.nodeJournal(kNode1))) {
                if (m["dir"] != "in" || m["cmd"] != "228") continue;
                std::istringstream items(m["list"]);
                for (std::string item; std::getline(items, item, ',');)
                    if (item.find(":") != std::string::npos && item.find(":1:") != std::string::npos)
                        seen.insert(item.substr(0, item.find(':')));
            }
            return std::includes(seen.begin(), seen.end(), nodes.begin(), nodes.end());
        });
    }
};

#define SKIP_WITHOUT_NAMESPACES(n)                                              \
    do {                                                                        \
        if (geteuid() != 0) GTEST_SKIP() << "runs masters in namespaces: needs root"; \
        if (!(n).c.nodesReady()) GTEST_SKIP() << (n).c.why();                  \
    } while (0)

// A job that holds its slot until the test lets it go: it waits (bounded)
// for the file "go" in its directory, then prints its node.
std::string heldScript() { return "#!/bin/sh\ni=0\nwhile [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\nhostname\n"; }

}  // namespace

// The masters start what their nodes run, on the command lines the master
// builds and the default ports; node1's tells the central manager that it
// runs neither schedd nor startd. SIGTERM to every master ends every daemon,
// nothing of the run is left, and the secret is in nothing the run wrote.
TEST(ClusterRoad, ThreeMastersStartTheirNodesDaemonsAndEndThemOnSigterm) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    ASSERT_TRUE(c.waitStartsLogged()) << c.why();
    // Who starts what, and on which command line.
    const std::vector<std::vector<std::string>> expected{
        {"Quarv_negotiator", "Quarv_resource_mgr"}, {"Quarv_schedd", "Quarv_startd"}, {"Quarv_startd"}};
    for (size_t i = 0; i < c.nodeCount(); ++i) {
        SCOPED_TRACE(c.nodeName(i));
        std::vector<std::string> names;
        for (const E2eCluster::Started& d : c.nodeStarted(i)) {
            names.push_back(d.name);
            std::string want = d.name;
            ((want += " -f -c ") += c.nodeDir(i)) += "/comm ";
            EXPECT_EQ(commandLine(d.pid), want);
        }
        EXPECT_EQ(names, expected[i]) << E2eCluster::read(c.nodeLog(i, "MasterLog"));
    }
    // Every daemon listens on its node's default port, on the wildcard
    // address: the node's own address and its loopback both answer.
    const std::vector<std::vector<int>> ports{
        {CentralRoles::DefaultCentralManagerPort, CentralRoles::DefaultResdStreamPort,
         CentralRoles::DefaultMasterStreamPort},
        {CentralRoles::DefaultScheddStreamPort, CentralRoles::DefaultScheddStatusPort,
         CentralRoles::DefaultStartdStreamPort, CentralRoles::DefaultMasterStreamPort},
        {CentralRoles::DefaultStartdStreamPort, CentralRoles::DefaultMasterStreamPort}};
    for (size_t i = 0; i < c.nodeCount(); ++i)
        for (int p : ports[i]) {
            EXPECT_TRUE(c.nodeListening(i, p)) << c.nodeName(i) << " port " << p;
            bool local = false;
            c.inNode(i, [&] { local = E2eCluster::connects("127.0.0.1", p); });
            EXPECT_TRUE(local) << c.nodeName(i) << " port " << p;
        }
    // node1 runs neither schedd nor startd, and its master says so (169).
    EXPECT_TRUE(waitUntil([&] {
        for (auto& m : journal(c.nodeJournal(kNode1))) {
            if (m["dir"] != "in" || m["cmd"] != "169" || m["peer"] != "node1") continue;
            std::vector<std::string> ints;
            for (const auto& [k, v] : m)
                if (k != "time" && k != "dir" && k != "cmd" && k != "peer" && k != "answer") ints.push_back(v);
            return ints == std::vector<std::string>{"0", "0"};
        }
        return false;
    })) << E2eCluster::read(c.nodeJournal(kNode1));

    // SIGTERM to every master: every daemon ends, nothing of the run is left.
    std::vector<pid_t> daemons;
    for (size_t i = 0; i < c.nodeCount(); ++i)
        for (const E2eCluster::Started& d : c.nodeStarted(i)) daemons.push_back(d.pid);
    const std::vector<pid_t> holders = c.namespaceHolders();
    c.stopAll();
    for (pid_t d : daemons) EXPECT_FALSE(running(d)) << d;
    EXPECT_TRUE(c.leftProcesses().empty());
    c.closeNamespaces();
    for (pid_t h : holders) EXPECT_FALSE(running(h)) << h;
}

// Two one-step jobs to node2's schedd as a test user, each holding its slot
// until both run: one is ordered onto each startd, both complete with two
// history records, and each output is the user's.
TEST(ClusterRoad, TwoJobsOfNode2sScheddRunOnNode2AndNode3) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    TestUser u;
    ASSERT_TRUE(u.made);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    ASSERT_TRUE(n.startdsAvailable()) << E2eCluster::read(c.nodeJournal(kNode1));
    RoadJob job(c, u, heldScript());
    std::vector<std::string> steps, jobs;
    for (int i = 0; i < 2; ++i) {
        job.spec.output = "job" + std::to_string(i) + ".out";
        SubmitResult r = n.submit(job.spec);
        ASSERT_TRUE(r.accepted()) << E2eCluster::read(c.nodeLog(kNode2, "ScheddLog"));
        jobs.push_back(r.jobId);
        steps.push_back(r.jobId + ".0");
    }
    ASSERT_TRUE(waitUntil([&] { return n.journaled("in", "9", steps[0]) && n.journaled("in", "9", steps[1]); }))
        << E2eCluster::read(c.nodeJournal(kNode1));
    std::set<std::string> machines;
    std::vector<std::string> orderedOnto;
    for (const std::string& s : steps) {
        const std::vector<std::string> orders = n.ordersOf(s);
        ASSERT_EQ(orders.size(), 1u) << s;
        machines.insert(orders[0]);
        orderedOnto.push_back(orders[0]);
    }
    EXPECT_EQ(machines, (std::set<std::string>{"node2", "node3"}));
    std::ofstream(job.home + "/go").put('\n');
    ASSERT_TRUE(waitUntil([&] { return n.inHistory(jobs[0]) && n.inHistory(jobs[1]); }))
        << E2eCluster::read(c.nodeJournal(kNode1));
    EXPECT_EQ(E2eCluster::historyRecords(c.nodeHistory(kNode2)).size(), 2u);
    // Each step ran in its node (its hostname) and wrote as the user.
    for (int i = 0; i < 2; ++i) {
        const std::string out = job.home + "/job" + std::to_string(i) + ".out";
        EXPECT_EQ(E2eCluster::read(out), orderedOnto[i] + "\n");
        struct stat st{};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, u.uid);
    }
    std::filesystem::remove(job.home + "/go");

}

// The job queue as another user sees it from node1: three jobs of a test
// user on node2, two of them running on node2 and node3, the third waiting
// for a slot; the long listing and the summary by user; nothing once they
// have ended.
TEST(ClusterRoad, QvrqOnNode1ListsAnotherUsersRunningAndWaitingSteps) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    TestUser u, viewer;
    ASSERT_TRUE(u.made && viewer.made);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    ASSERT_TRUE(n.startdsAvailable()) << E2eCluster::read(c.nodeJournal(kNode1));
    RoadJob job(c, u, heldScript());
    std::vector<std::string> steps;
    for (int i = 0; i < 3; ++i) {
        job.spec.output = "job" + std::to_string(i) + ".out";
        SubmitResult r = n.submit(job.spec);
        ASSERT_TRUE(r.accepted()) << E2eCluster::read(c.nodeLog(kNode2, "ScheddLog"));
        steps.push_back(r.jobId + ".0");
    }
    auto qvrq = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{QV_QVRQ_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return c.runInNode(kNode1, argv, viewer.uid, viewer.gid, {"TZ=UTC"});
    };
    const std::string counts = "3 job step(s) in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted\n";
    E2eCluster::CommandRun listed;
    EXPECT_TRUE(waitUntil([&] {
        listed = qvrq({});
        return listed.code == 0 && listed.out.ends_with("\n" + counts);
    })) << listed.code << "\n" << listed.out << listed.err;
    // Two Running lines, on node2 and node3 in either order, then the Idle one.
    std::vector<std::string> lines;
    std::istringstream in(listed.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 7u) << listed.out;
    std::set<std::string> runningOn;
    for (size_t i = 2; i < 4; ++i) {
        std::istringstream words(lines[i]);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        ASSERT_EQ(w.size(), 7u) << lines[i];
        EXPECT_EQ(w[1], u.name.substr(0, 10));
        EXPECT_EQ(w[4], "R") << lines[i];
        runningOn.insert(w[6]);
    }
    EXPECT_EQ(runningOn, (std::set<std::string>{"node2", "node3"})) << listed.out;
    EXPECT_NE(lines[4].find(" I  "), std::string::npos) << listed.out;
    EXPECT_EQ(lines[5], "");

    // The long listing of the first step, which runs.
    const E2eCluster::CommandRun longForm = qvrq({"-l", steps[0]});
    EXPECT_EQ(longForm.code, 0) << longForm.err;
    for (const char* line : {"             Status: Running\n", "    Submitting Host: node2\n",
                             "        Schedd Host: node2\n"})
        EXPECT_NE(longForm.out.find(line), std::string::npos) << line << longForm.out;
    const size_t host = longForm.out.find("     Allocated Host: ");
    ASSERT_NE(host, std::string::npos) << longForm.out;
    const std::string allocated = longForm.out.substr(host + 21, 5);
    EXPECT_TRUE(allocated == "node2" || allocated == "node3") << longForm.out;

    const E2eCluster::CommandRun summary = qvrq({"-S", "user"});
    EXPECT_EQ(summary.code, 0) << summary.err;
    EXPECT_EQ(summary.out, u.name + ": 3 job steps in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted.\n"
                           "Total: 3 job steps in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted.\n");

    std::ofstream(job.home + "/go").put('\n');
    E2eCluster::CommandRun after;
    EXPECT_TRUE(waitUntil([&] {
        after = qvrq({});
        return after.code == 0 && after.out == "qvrq: There is currently no job status to report.\n";
    }, 300)) << after.code << "\n" << after.out << after.err;
    std::filesystem::remove(job.home + "/go");
}

// The masters restart their daemons: SIGKILL to node3's startd gives a new
// pid and no obituary, and a job runs on node3 again; an outside SIGTERM to
// node2's schedd gives an obituary and a restart that reads its spool.
TEST(ClusterRoad, TheMastersRestartAKilledStartdAndATerminatedSchedd) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    TestUser u;
    ASSERT_TRUE(u.made);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    ASSERT_TRUE(c.waitStartsLogged()) << c.why();
    RoadJob job(c, u, heldScript());
    std::vector<std::string> steps;
    std::set<std::string> machines;

    // SIGKILL to node3's startd: a restart on a new pid, and no obituary.
    const size_t mails = n.problemMails().size();
    const pid_t startd3 = c.nodeStarted(kNode3, "Quarv_startd").at(0);
    kill(startd3, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return c.nodeStarted(kNode3, "Quarv_startd").size() == 2; }))
        << E2eCluster::read(c.nodeLog(kNode3, "MasterLog"));
    EXPECT_NE(c.nodeStarted(kNode3, "Quarv_startd")[1], startd3);
    EXPECT_TRUE(waitUntil([&] { return c.nodeListening(kNode3, CentralRoles::DefaultStartdStreamPort); }));
    // An obituary would have gone out before the restart.
    EXPECT_EQ(n.problemMails().size(), mails);

    // Two jobs held again: one runs on node3's new startd.
    ASSERT_TRUE(n.startdsAvailable()) << E2eCluster::read(c.nodeJournal(kNode1));
    for (int i = 0; i < 2; ++i) {
        SubmitResult r = n.submit(job.spec);
        ASSERT_TRUE(r.accepted());
        steps.push_back(r.jobId + ".0");
    }
    ASSERT_TRUE(waitUntil([&] { return n.journaled("in", "9", steps[0]) && n.journaled("in", "9", steps[1]); }))
        << E2eCluster::read(c.nodeJournal(kNode1));
    for (const std::string& s : steps)
        for (const std::string& m : n.ordersOf(s)) machines.insert(m);
    EXPECT_EQ(machines.count("node3"), 1u);
    std::ofstream(job.home + "/go").put('\n');
    ASSERT_TRUE(waitUntil([&] { return n.journaled("in", "10", steps[0]) && n.journaled("in", "10", steps[1]); }));
    std::filesystem::remove(job.home + "/go");

    // An outside SIGTERM to node2's schedd while it holds a job that cannot
    // run yet (both slots are taken): obituary mail from node2's master, a
    // restart that reads the job back from the spool, and the jobs complete.
    std::vector<std::string> held;
    for (int i = 0; i < 3; ++i) {
        SubmitResult r = n.submit(job.spec);
        ASSERT_TRUE(r.accepted());
        held.push_back(r.jobId);
    }
    ASSERT_TRUE(waitUntil([&] { return n.journaled("in", "9", held[0] + ".0") && n.journaled("in", "9", held[1] + ".0"); }));
    const pid_t schedd = c.nodeStarted(kNode2, "Quarv_schedd").at(0);
    kill(schedd, SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return c.nodeStarted(kNode2, "Quarv_schedd").size() == 2; }))
        << E2eCluster::read(c.nodeLog(kNode2, "MasterLog"));
    EXPECT_NE(c.nodeStarted(kNode2, "Quarv_schedd")[1], schedd);
    ASSERT_TRUE(waitUntil([&] { return n.problemMails().size() == mails + 1; }));
    std::string obituary = "\"Quarv_schedd (configured as ";
    ((obituary += QV_SCHEDD_BIN) += ")\" on \"node2\" exited with status 0.\n");
    EXPECT_NE(n.problemMails().back().find(obituary), std::string::npos) << n.problemMails().back();
    // The new schedd's scan of the spool finds the three jobs.
    const std::string scan = "Job Queue scanned -- Job count = ";
    EXPECT_TRUE(waitUntil([&] {
        const std::string log = E2eCluster::read(c.nodeLog(kNode2, "ScheddLog"));
        const size_t first = log.find(scan);
        return first != std::string::npos && log.find(scan + "3\n", first + 1) != std::string::npos;
    })) << E2eCluster::read(c.nodeLog(kNode2, "ScheddLog"));
    std::ofstream(job.home + "/go").put('\n');
    for (const std::string& j : held)
        EXPECT_TRUE(waitUntil([&] { return n.inHistory(j); })) << j << E2eCluster::read(c.nodeJournal(kNode1));
}

// node3's schedd switched on in the administration file, then SIGHUP to
// node3's master: the schedd starts there and the running startd gets
// SIGHUP, with no new pid.
TEST(ClusterRoad, AScheddSwitchedOnStartsAtTheMastersSighup) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    ASSERT_TRUE(c.waitStartsLogged()) << c.why();
    const pid_t startd3now = c.nodeStarted(kNode3, "Quarv_startd").back();
    EXPECT_EQ(E2eCluster::read(c.nodeLog(kNode3, "StartdLog")).find("SIGHUP occurred."), std::string::npos);
    c.roles(kNode3).schedd = true;
    c.writeAdministration();
    kill(c.nodeMaster(kNode3), SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return c.nodeStarted(kNode3, "Quarv_schedd").size() == 1; }))
        << E2eCluster::read(c.nodeLog(kNode3, "MasterLog"));
    EXPECT_TRUE(waitUntil([&] { return c.nodeListening(kNode3, CentralRoles::DefaultScheddStreamPort); }));
    EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode3, "StartdLog"), "SIGHUP occurred.", 120));
    EXPECT_EQ(c.nodeStarted(kNode3, "Quarv_startd").back(), startd3now);
}

// A cluster of its own whose masters allow one restart an hour: node3's
// startd dying twice in quick succession exceeds it; node3's master mails
// "HELP!", stops its daemons and ends, while node2 still runs a job.
TEST(ClusterRoad, QuickDeathsBeyondTheRestartLimitEndTheNodesMaster) {
    Nodes n("RESTARTS_PER_HOUR = 1\n");
    SKIP_WITHOUT_NAMESPACES(n);
    TestUser u;
    ASSERT_TRUE(u.made);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why();
    ASSERT_TRUE(c.waitStartsLogged()) << c.why();

    const pid_t first = c.nodeStarted(kNode3, "Quarv_startd").at(0);
    kill(first, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return c.nodeStarted(kNode3, "Quarv_startd").size() == 2; }))
        << E2eCluster::read(c.nodeLog(kNode3, "MasterLog"));
    kill(c.nodeStarted(kNode3, "Quarv_startd")[1], SIGKILL);
    EXPECT_GE(c.waitMasterEnd(kNode3, 120), 0) << E2eCluster::read(c.nodeLog(kNode3, "MasterLog"));
    EXPECT_EQ(c.nodeStarted(kNode3, "Quarv_startd").size(), 2u);
    for (const E2eCluster::Started& d : c.nodeStarted(kNode3))
        EXPECT_TRUE(waitUntil([&] { return !running(d.pid); }, 120)) << d.name;
    // The SIGKILLs gave no obituary: the one mail is the limit's.
    ASSERT_TRUE(waitUntil([&] { return !n.problemMails().empty(); }));
    ASSERT_EQ(n.problemMails().size(), 1u);
    const std::string help = n.problemMails()[0];
    EXPECT_NE(help.find("HELP!\n\n"), std::string::npos) << help;
    EXPECT_NE(help.find("The Quarv_master Daemon on [node3] has exceeded 1 restarts/hour for [Quarv_startd]\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("Quarvel will be terminated.\n"), std::string::npos) << help;

    // node2 goes on: a job is ordered onto it and completes.
    ASSERT_TRUE(n.startdsAvailable({"node2"})) << E2eCluster::read(c.nodeJournal(kNode1));
    RoadJob job(c, u, "#!/bin/sh\necho still running\n");
    SubmitResult r = n.submit(job.spec);
    ASSERT_TRUE(r.accepted());
    ASSERT_TRUE(waitUntil([&] { return n.inHistory(r.jobId); })) << E2eCluster::read(c.nodeJournal(kNode1));
    EXPECT_EQ(n.ordersOf(r.jobId + ".0").back(), "node2");
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "still running\n");
}

// An administrator on node1 drains node2 through its master (the control
// test client in node1's namespace, with a credential from node1's master):
// the answer is 0, node2's schedd reports itself drained in its next 19, and
// RESUME undoes it.
TEST(ClusterRoad, AnAdministratorOnNode1DrainsAndResumesNode2) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    TestUser admin;
    ASSERT_TRUE(admin.made);
    E2eCluster& c = n.c;
    c.admins = "root " + admin.name;
    ASSERT_TRUE(c.startMasters()) << c.why();

    // The schedd's state in the 19s node2 sent after the first `after`.
    auto states = [&](size_t after) {
        std::vector<std::string> out;
        size_t seen = 0;
        for (auto& m : journal(c.nodeJournal(kNode1)))
            if (m["dir"] == "in" && m["cmd"] == "19" && m["peer"] == "node2" && ++seen > after)
                out.push_back(m["state"]);
        return out;
    };
    auto control = [&](const char* type) {
        const std::string out = c.nodeDir(kNode1) + "/log/ctl-" + type + ".out";
        const pid_t pid = c.spawnInNode(kNode1, {QV_CTLCLIENT_BIN, "-t", type, "-h", "node2", "-U", admin.name}, out,
                                        c.nodeDir(kNode1) + "/log/ctl.err");
        EXPECT_EQ(c.waitEnd(pid, 120), 0) << E2eCluster::read(c.nodeDir(kNode1) + "/log/ctl.err");
        return E2eCluster::read(out);
    };
    ASSERT_TRUE(waitUntil([&] { return !states(0).empty(); })) << E2eCluster::read(c.nodeJournal(kNode1));
    EXPECT_EQ(states(0).back(), "0");

    size_t before = states(0).size();
    EXPECT_EQ(control("DRAIN"), "answer 0\n");
    std::string line = "Got DRAIN command from \"";
    (((line += admin.name) += "\" with uid = ") += std::to_string(admin.uid)) += " on machine \"node1\"";
    EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "MasterLog"), line, 120))
        << E2eCluster::read(c.nodeLog(kNode2, "MasterLog"));
    EXPECT_TRUE(waitUntil([&] {
        const auto s = states(before);
        return !s.empty() && s.back() != "0";
    })) << E2eCluster::read(c.nodeJournal(kNode1));

    before = states(0).size();
    EXPECT_EQ(control("RESUME"), "answer 0\n");
    EXPECT_TRUE(waitUntil([&] {
        const auto s = states(before);
        return !s.empty() && s.back() == "0";
    })) << E2eCluster::read(c.nodeJournal(kNode1));
}

// Where namespaces cannot be made (the demo's fallback), the same three
// nodes run on loopback addresses of their own, named by QV_NODE_NAME: each
// daemon binds its node's address only, on the cluster's ports, and writes
// in its node's directories.
TEST(ClusterRoad, OnLoopbackEachNodeHasItsOwnAddressAndDirectories) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters: needs root";
    E2eCluster c(E2eCluster::Mode::Loopback, E2eCluster::threeNodes(), programs(), 101);
    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    ASSERT_TRUE(c.startMasters()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    ASSERT_TRUE(c.waitStartsLogged()) << c.why();
    const std::vector<std::pair<const char*, size_t>> daemons{
        {"CENTRAL_MANAGER_STREAM_PORT", kNode1}, {"RESOURCE_MGR_STREAM_PORT", kNode1},
        {"SCHEDD_STREAM_PORT", kNode2},          {"STARTD_STREAM_PORT", kNode2},
        {"MASTER_STREAM_PORT", kNode3}};
    for (const auto& [keyword, node] : daemons) {
        SCOPED_TRACE(keyword);
        EXPECT_EQ(c.nodeAddress(node), "127.0.0." + std::to_string(101 + node));
        EXPECT_TRUE(c.nodeListening(node, c.port(keyword)));
        // Not on the address of a node that runs no such daemon.
        if (node != kNode3 && std::string(keyword) != "STARTD_STREAM_PORT") {
            EXPECT_FALSE(E2eCluster::connects(c.nodeAddress(kNode3), c.port(keyword)));
        }
    }
    EXPECT_TRUE(std::filesystem::exists(c.nodeLog(kNode1, "NegotiatorLog")));
    EXPECT_TRUE(std::filesystem::exists(c.nodeLog(kNode2, "ScheddLog")));
    EXPECT_TRUE(std::filesystem::exists(c.nodeLog(kNode3, "StartdLog")));
    EXPECT_FALSE(std::filesystem::exists(c.nodeLog(kNode3, "ScheddLog")));
    EXPECT_FALSE(std::filesystem::exists(c.nodeLog(kNode1, "StartdLog")));
    const std::vector<pid_t> started = c.nodeStarted(kNode2, "Quarv_schedd");
    ASSERT_EQ(started.size(), 1u);
    std::string want = "Quarv_schedd -f -c ";
    (want += c.nodeDir(kNode2)) += "/comm ";
    EXPECT_EQ(commandLine(started[0]), want);
    c.stopAll();
    EXPECT_TRUE(c.leftProcesses().empty());
}

// qvrctl on node1 orders node2's master and schedd: a startd drain and
// resume reach node2's master as their types from node1's machine, and a
// purge makes node2's schedd purge the machine named.
TEST(ClusterRoad, QvrctlOnNode1DrainsNode2sStartdAndPurgesThroughItsSchedd) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why();
    int runs = 0;
    auto qvrctl = [&](const std::vector<std::string>& words) {
        const std::string out = c.nodeDir(kNode1) + "/log/qvrctl-" + std::to_string(++runs) + ".out";
        const std::string err = c.nodeDir(kNode1) + "/log/qvrctl.err";
        std::vector<std::string> argv{QV_QVRCTL_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        const pid_t pid = c.spawnInNode(kNode1, argv, out, err);
        EXPECT_EQ(c.waitEnd(pid, 120), 0) << E2eCluster::read(out) << E2eCluster::read(err);
        return E2eCluster::read(out);
    };
    struct Order {
        std::vector<std::string> words;
        const char* logged;
    } const orders[] = {
        {{"-h", "node2", "drain", "startd"}, "DRAINSTARTD"},
        {{"-h", "node2", "resume", "startd"}, "RESUMESTARTD"},
        {{"-h", "node2", "drain", "schedd"}, "DRAINSCHEDD"},
        {{"-h", "node2", "resume"}, "RESUME"},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.logged);
        EXPECT_EQ(qvrctl(o.words), "qvrctl: Sent " + o.words[2] + " command to host node2\n");
        std::string line = "Got ";
        (line += o.logged) += " command from \"root\" with uid = 0 on machine \"node1\"";
        EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "MasterLog"), line, 120))
            << E2eCluster::read(c.nodeLog(kNode2, "MasterLog"));
    }
    EXPECT_EQ(qvrctl({"-h", "node2", "purge", "node3"}), "qvrctl: Sent purge command to host node2\n");
    EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "ScheddLog"), "PURGE: Purging machine node3.", 120))
        << E2eCluster::read(c.nodeLog(kNode2, "ScheddLog"));
}
