// The real programs together on one machine: the central manager stand-in,
// the schedd, the startd and the resource manager, each on the cluster's own
// loopback address.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/NetProcess.h"
#include "fwork/RouteDaemon.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/PeerConnection.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/Flood.h"
#include "tests/e2e/RoadFixtures.h"
#include "util/testing/RunProgram.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

// The pids of a daemon the cluster's master started, in order, from its log.
std::vector<pid_t> masterStarted(const E2eCluster& c, const std::string& daemon) {
    std::vector<pid_t> out;
    std::istringstream in(E2eCluster::read(c.log("MasterLog")));
    const std::string mark = daemon + " started, pid = ";
    for (std::string line; std::getline(in, line);)
        if (auto p = line.find(mark); p != std::string::npos) out.push_back(std::atoi(line.c_str() + p + mark.size()));
    return out;
}

bool journaled(const std::string& path, const std::string& dir, const std::string& cmd, const std::string& answer) {
    for (auto& m : journal(path))
        if (m["dir"] == dir && m["cmd"] == cmd && (answer.empty() || m["answer"] == answer)) return true;
    return false;
}

// The journal lines of the step (or of no step when sid is empty) whose
// command is one of cmds, in order.
std::vector<std::map<std::string, std::string>> lines(const std::string& path, const std::vector<std::string>& cmds) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& m : journal(path))
        for (const std::string& c : cmds)
            if (m["cmd"] == c) out.push_back(m);
    return out;
}

// Every program's log says it read the configuration from one segment (the
// cluster's key) and none read the files; the first reader ran the
// configurator, and the others found its segment current.
void expectReadFromTheSegment(const E2eCluster& c, const std::vector<const char*>& logs) {
    const std::string segment = "The configuration was read from the shared memory segment 0x";
    const std::string ran = "The configurator " + std::string(QV_CONFIGURATOR_BIN) + " was run (exit 0).";
    std::string key;
    int ran_in = 0;
    for (const char* l : logs) {
        SCOPED_TRACE(l);
        const std::string text = E2eCluster::read(c.log(l));
        const size_t at = text.find(segment);
        ASSERT_NE(at, std::string::npos) << text;
        if (key.empty()) key = text.substr(at + segment.size(), 8);
        EXPECT_EQ(text.substr(at + segment.size(), 8), key);
        EXPECT_EQ(text.find("The configuration was read from the files."), std::string::npos) << text;
        EXPECT_EQ(text.find("could not be read"), std::string::npos) << text;
        if (text.find(ran) != std::string::npos) ++ran_in;
    }
    EXPECT_EQ(ran_in, 1);
}

// Keeps the directory and shows the logs when a case failed.
struct Cluster {
    E2eCluster c;
    explicit Cluster(int n) : c(n, programs()) { setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1); }
    ~Cluster() {
        c.stopAll();
        if (testing::Test::HasFailure()) {
            c.keep();
            ADD_FAILURE() << "kept " << c.root();
        }
    }
};

}  // namespace

// The start-up resync: the stand-in asks the schedd for its jobs (25) and
// lets its queues go again (118); a submitted job reaches the stand-in (7)
// and is ordered onto the machine (3).
TEST(Road, TheDaemonsComeUpResyncAndAJobIsDispatched) {
    Cluster k(71);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string schedd_log = k.c.log("ScheddLog");
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, "@@@ SEND_ALL_JOBS from CM")) << E2eCluster::read(schedd_log);
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, "@@@ EnableNegotiatorQueue"));

    SubmitClient client = SubmitClient::tcp(k.c.scheddPort(), k.c.address());
    SubmitSpec spec;
    spec.executables = {"#!/bin/sh\necho hello from the road\n"};
    spec.executable = k.c.root() + "/hello.sh";
    SubmitResult r = client.submit(spec);
    ASSERT_TRUE(r.accepted()) << E2eCluster::read(schedd_log);
    for (int i = 0; i < 1200 && !journaled(k.c.journal(), "out", "3", ""); ++i) usleep(100000);
    EXPECT_TRUE(journaled(k.c.journal(), "in", "7", "1")) << E2eCluster::read(k.c.journal());
    EXPECT_TRUE(journaled(k.c.journal(), "out", "3", "")) << E2eCluster::read(k.c.journal());
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, "@@@ JOB_START: Step id " + r.jobId + ".0 received from CM."))
        << E2eCluster::read(schedd_log);
    // The stand-in, started first, ran the configurator; the others read its segment.
    expectReadFromTheSegment(k.c, {"NegotiatorLog", "ScheddLog", "StartdLog"});
}

// The resource manager is the master's last daemon on the node: SIGTERM ends
// it with code 0 while the schedd and the startd run on and keep serving.
TEST(Road, TheResourceManagerEndsOnSigtermWhileTheOthersRunOn) {
    Cluster k(80);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const pid_t schedd = k.c.scheddPid();
    EXPECT_EQ(k.c.stopResMgr(), 0) << k.c.resmgrLogText();
    EXPECT_NE(k.c.resmgrLogText().find("Killed by SIGTERM\n"), std::string::npos) << k.c.resmgrLogText();
    EXPECT_EQ(kill(schedd, 0), 0);
    SubmitClient client = SubmitClient::tcp(k.c.scheddPort(), k.c.address());
    SubmitSpec spec;
    spec.executables = {"#!/bin/sh\necho after the resource manager\n"};
    spec.executable = k.c.root() + "/after.sh";
    EXPECT_TRUE(client.submit(spec).accepted()) << E2eCluster::read(k.c.log("ScheddLog"));
    EXPECT_EQ(kill(schedd, 0), 0);
}

// The resource manager is a registered scheduler of the schedd: its own
// registration comes with the 210 of the schedd's reset, and the add event of
// a submitted job reaches its trees through 203.
TEST(Road, ASubmittedJobsAddEventReachesTheResourceManagersTrees) {
    Cluster k(96);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string schedd_log = k.c.log("ScheddLog");
    const std::string resmgr_log = k.c.log("ResourceMgrLog");
    ASSERT_TRUE(E2eCluster::waitFor(schedd_log, "SchedulerRegistration = <, " + k.c.name() + ", "))
        << E2eCluster::read(schedd_log);
    SubmitClient client = SubmitClient::tcp(k.c.scheddPort(), k.c.address());
    SubmitSpec spec;
    spec.executables = {"#!/bin/sh\necho an event for the resource manager\n"};
    spec.executable = k.c.root() + "/event.sh";
    SubmitResult r = client.submit(spec);
    ASSERT_TRUE(r.accepted()) << E2eCluster::read(schedd_log);
    EXPECT_TRUE(E2eCluster::waitFor(resmgr_log, "Receiving RM API event\n")) << k.c.resmgrLogText();
    EXPECT_TRUE(
        E2eCluster::waitFor(resmgr_log, "virtual void RmdEventInboundTransaction::do_command(): received event "
                                        "QVR_JOB_ADD_EVENT\n"))
        << k.c.resmgrLogText();
    EXPECT_TRUE(E2eCluster::waitFor(resmgr_log, "Job " + r.jobId + " added to jobpath\n")) << k.c.resmgrLogText();
}

bool waitJournal(const std::string& path, const std::string& dir, const std::string& cmd, const std::string& id,
                 int seconds = 120) {
    for (int i = 0; i < seconds * 10; ++i) {
        for (auto& m : journal(path))
            if (m["dir"] == dir && m["cmd"] == cmd && (id.empty() || m["id"] == id)) return true;
        usleep(100000);
    }
    return false;
}

// One step printing a line and exiting 0: every stage of the road, and
// nothing of it left behind.
TEST(Road, OneStepPrintingALineRunsToItsEnd) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(72);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, "#!/bin/sh\necho \"a line from $1\"\n", "road");
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string j = k.c.journal();
    ASSERT_TRUE(waitJournal(j, "in", "10", step)) << E2eCluster::read(j);
    EXPECT_TRUE(waitJournal(j, "in", "153", ""));

    // The output, written as the user.
    const std::string out = job.home + "/job.out";
    EXPECT_EQ(E2eCluster::read(out), "a line from road\n");
    struct stat st{};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);

    // 7, the 3 answered 1, 9 and 10 with code 0, in this order; no 8, 11, 12.
    std::vector<std::string> seen;
    for (auto& m : lines(j, {"7", "3", "9", "10", "8", "11", "12"})) {
        if (m["cmd"] == "7" && m["dir"] == "in") seen.push_back("7:" + m["answer"]);
        if (m["id"] != step) continue;
        if (m["cmd"] == "3") seen.push_back("3:" + m["answer"]);
        if (m["cmd"] == "9") seen.push_back("9");
        if (m["cmd"] == "10") seen.push_back("10:" + m["code"]);
        if (m["cmd"] == "8" || m["cmd"] == "11" || m["cmd"] == "12") seen.push_back(m["cmd"]);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"7:1", "3:1", "9", "10:0"})) << E2eCluster::read(j);

    const std::string log = E2eCluster::read(k.c.log("ScheddLog"));
    EXPECT_NE(log.find("@@@ JOB_START: Step id " + step + " received from CM."), std::string::npos);
    EXPECT_NE(log.find("The oldest_qv_version(238) is routed in step " + step + " from the scheduler."),
              std::string::npos);
    EXPECT_EQ(log.find("MACHINELIST IS CORRUPTED"), std::string::npos);

    // One history record: the job trimmed to the step, completed.
    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].job, r.jobId);
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].id, step);
    EXPECT_EQ(h[0].steps[0].state, "COMPLETED");
    EXPECT_EQ(h[0].steps[0].rc, 0);

    bool mailed = false;
    for (int i = 0; i < 1200 && !mailed; ++i) {
        for (const std::string& m : k.c.mails()) mailed = mailed || m.find("Quarvel Job Step: " + step) != std::string::npos;
        if (!mailed) usleep(100000);
    }
    EXPECT_TRUE(mailed);

    // Nothing left: no step directory, spool file or status file, no process
    // of the user's or starter; a later 19 still comes.
    const std::string exec = k.c.root() + "/execute";
    auto leftovers = [&] {
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(exec, ec))
            if (e.path().filename() != "terminated") left.push_back(e.path().string());
        for (const auto& e : std::filesystem::directory_iterator(k.c.root() + "/spool", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("job", 0) == 0 && name.find(".ickpt") != std::string::npos) left.push_back(name);
        }
        return left;
    };
    std::vector<std::string> left;
    for (int i = 0; i < 1200 && !(left = leftovers()).empty(); ++i) usleep(100000);
    EXPECT_TRUE(left.empty()) << left.front();
    std::vector<pid_t> procs;
    for (int i = 0; i < 1200 && !(procs = E2eCluster::processesOf(u.uid)).empty(); ++i) usleep(100000);
    EXPECT_TRUE(procs.empty());
    for (const pid_t p : k.c.leftProcesses())
        EXPECT_EQ(E2eCluster::read("/proc/" + std::to_string(p) + "/cmdline").find("Quarv_sta"), std::string::npos)
            << "a starter is left: pid " << p;
    size_t at10 = 0, n = 0;
    for (auto& m : journal(j)) {
        ++n;
        if (m["cmd"] == "10" && m["id"] == step) at10 = n;
    }
    // The schedd's counts in a 19 after the 10 (when the journal lists them).
    bool later19 = false;
    std::string counted;
    for (int i = 0; i < 1200 && !later19; ++i) {
        size_t idx = 0;
        for (auto& m : journal(j))
            if (++idx > at10 && m["cmd"] == "19" && m["dir"] == "in") {
                later19 = true;
                counted = m.count("steps") ? m["steps"] : "0";
            }
        if (!later19) usleep(100000);
    }
    EXPECT_TRUE(later19) << E2eCluster::read(j);
    EXPECT_EQ(counted, "0");

    // The cluster secret is in no log or journal, raw or as hex.
    k.c.stopAll();
    const std::string secret = E2eCluster::read(k.c.secretFile());
    ASSERT_GE(secret.size(), 16u);
    std::string hex, HEX;
    for (unsigned char ch : secret) {
        char two[3];
        snprintf(two, sizeof two, "%02x", ch);
        hex += two;
        snprintf(two, sizeof two, "%02X", ch);
        HEX += two;
    }
    const std::string probe = secret.substr(0, 16);
    std::error_code ec;
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(k.c.root() + "/log", ec)) {
        const std::string text = E2eCluster::read(e.path().string());
        ++files;
        EXPECT_EQ(text.find(probe), std::string::npos) << e.path();
        EXPECT_EQ(text.find(hex.substr(0, 32)), std::string::npos) << e.path();
        EXPECT_EQ(text.find(HEX.substr(0, 32)), std::string::npos) << e.path();
    }
    EXPECT_GT(files, 3);
    // The resource manager's log among them.
    EXPECT_TRUE(std::filesystem::exists(k.c.resmgrErr()));
}

namespace {

// The wait status the starter reported for the step, from its log piece.
int starterWaitStatus(E2eCluster& c, const std::string& step) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(c.root() + "/log", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("StarterLog.", 0) != 0) continue;
        const std::string text = E2eCluster::read(e.path().string());
        const std::string key = "step " + step + ": pid ";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const size_t w = text.find("ended, wait status ", at);
            const size_t eol = text.find('\n', at);
            if (w != std::string::npos && w < eol) return std::stoi(text.substr(w + 19));
        }
    }
    return -1;
}

// A job that waits until the flag file exists in its directory.
const char* const WaitOnFlag = "#!/bin/sh\nwhile [ ! -e flag ]; do sleep 0.1; done\necho done\n";

void setFlag(const RoadJob& job) { std::ofstream(job.home + "/flag") << "go\n"; }

}  // namespace

// The code in the 10 is the history record's and the wait status the
// starter reported.
// The node brought up by its master: the central manager stand-in, the
// schedd, the startd and the resource manager started in index order; the
// first case's step runs to its history record; the master's SIGTERM stops
// them all and nothing of the cluster is left.
TEST(Road, TheMasterBringsTheNodeUpAndAStepRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the master and the job's user: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(79);
    ASSERT_TRUE(k.c.startThroughMaster()) << k.c.why() << E2eCluster::read(k.c.log("MasterLog"));
    ASSERT_TRUE(k.c.waitStartsLogged()) << k.c.why() << E2eCluster::read(k.c.log("MasterLog"));
    const std::string mlog = E2eCluster::read(k.c.log("MasterLog"));
    size_t last = 0;
    for (const char* d : {"Quarv_negotiator", "Quarv_schedd", "Quarv_startd", "Quarv_resource_mgr"}) {
        size_t p = mlog.find(std::string(d) + " started, pid = ");
        ASSERT_NE(p, std::string::npos) << d << "\n" << mlog;
        EXPECT_GE(p, last) << d;
        last = p;
    }
    RoadJob job(k.c, u, "#!/bin/sh\necho \"a line from $1\"\n", "road");
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    ASSERT_TRUE(waitJournal(k.c.journal(), "in", "10", step)) << E2eCluster::read(k.c.journal());
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "a line from road\n");
    bool recorded = false;
    for (int i = 0; i < 1200 && !recorded; ++i) {
        for (const auto& h : k.c.historyRecords())
            if (h.job == r.jobId) recorded = true;
        if (!recorded) usleep(100000);
    }
    EXPECT_TRUE(recorded);
    // The master and its four daemons read the cluster's segment.
    expectReadFromTheSegment(k.c, {"MasterLog", "NegotiatorLog", "ScheddLog", "StartdLog", "ResourceMgrLog"});
    const std::vector<pid_t> daemons = k.c.masterDaemons();
    k.c.stopAll();
    for (pid_t d : daemons) EXPECT_NE(kill(d, 0), 0) << d;
    EXPECT_TRUE(k.c.leftProcesses().empty());
}

// The master supervises the real daemons, each on the command line it
// builds: an outside SIGTERM to the schedd (an orderly exit 0 while the
// master still wants it) gives an obituary and an immediate restart on a new
// pid that listens again; SIGKILL to the startd gives a restart and no
// obituary.
TEST(Road, TheMasterRestartsItsRealDaemons) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the master: needs root";
    Cluster k(83);
    ASSERT_TRUE(k.c.startThroughMaster()) << k.c.why() << E2eCluster::read(k.c.log("MasterLog"));
    ASSERT_TRUE(k.c.waitStartsLogged()) << k.c.why() << E2eCluster::read(k.c.log("MasterLog"));
    auto started = [&](const std::string& daemon) { return masterStarted(k.c, daemon); };
    auto waitFor = [](const std::function<bool()>& cond) {
        for (int i = 0; i < 12000; ++i) {
            if (cond()) return true;
            usleep(10000);
        }
        return false;
    };
    auto listens = [&](int port) {
        return waitFor([&] { return PeerConnection::tcp(k.c.name().c_str(), port, nullptr, 2, 2000) != nullptr; });
    };
    const std::string comm = k.c.root() + "/comm";
    // Argument 0 is the daemon's name.
    for (const std::string daemon : {"Quarv_schedd", "Quarv_startd"}) {
        ASSERT_EQ(started(daemon).size(), 1u) << daemon;
        std::string cmd = E2eCluster::read("/proc/" + std::to_string(started(daemon)[0]) + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        std::string want = daemon;
        ((want += " -f -c ") += comm) += ' ';
        EXPECT_EQ(cmd, want) << daemon;
    }

    const pid_t schedd = started("Quarv_schedd")[0];
    kill(schedd, SIGTERM);
    ASSERT_TRUE(waitFor([&] { return started("Quarv_schedd").size() == 2; }))
        << E2eCluster::read(k.c.log("MasterLog"));
    EXPECT_NE(started("Quarv_schedd")[1], schedd);
    // The old one has ended before its restart: what listens is the new one.
    EXPECT_TRUE(listens(k.c.scheddPort()));
    // The obituary: other problem mails may come beside it (a daemon that
    // found the resource manager not yet listening tells the master).
    std::string obituary = "\"Quarv_schedd (configured as ";
    (((obituary += QV_SCHEDD_BIN) += ")\" on \"") += k.c.name()) += "\" exited with status 0.\n";
    std::string mail;
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& m : k.c.mails())
            if (m.find(obituary) != std::string::npos) mail = m;
        return !mail.empty();
    }));
    EXPECT_NE(mail.find("Subject: Quarvel Problem"), std::string::npos) << mail;
    EXPECT_NE(mail.find(obituary), std::string::npos) << mail;
    for (const char* block : {"***** The last 25 lines of the \"Quarv_schedd\" logfile follow: *****\n\n",
                              "\n ***** End of the last 25 lines of the \"Quarv_schedd\" logfile *****\n"})
        EXPECT_NE(mail.find(block), std::string::npos) << mail;

    const pid_t startd = started("Quarv_startd")[0];
    kill(startd, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return started("Quarv_startd").size() == 2; }))
        << E2eCluster::read(k.c.log("MasterLog"));
    EXPECT_TRUE(listens(k.c.startdPort()));
    // No obituary for it: one would have been sent before the restart.
    for (const std::string& m : k.c.mails()) EXPECT_EQ(m.find("\"Quarv_startd (configured as "), std::string::npos) << m;
    const std::vector<pid_t> daemons = k.c.masterDaemons();
    k.c.stopAll();
    for (pid_t d : daemons) EXPECT_NE(kill(d, 0), 0) << d;
    EXPECT_TRUE(k.c.leftProcesses().empty());
}

// Through the master: the node first in its region's manager list runs the
// region manager with the master's command line; it announces itself to its
// master (189), and a SIGKILL brings a restart that announces itself again.
TEST(Road, TheMasterStartsTheRegionManagerAndRestartsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the master: needs root";
    Cluster k(98);
    k.c.regmgr = QV_REGMGR_BIN;
    ASSERT_TRUE(k.c.startThroughMaster()) << k.c.why() << E2eCluster::read(k.c.log("MasterLog"));
    ASSERT_TRUE(k.c.waitStartsLogged()) << k.c.why() << E2eCluster::read(k.c.log("MasterLog"));
    const std::string master_log = k.c.log("MasterLog");
    std::vector<pid_t> pids = masterStarted(k.c, "Quarv_region_mgr");
    ASSERT_EQ(pids.size(), 1u) << E2eCluster::read(master_log);
    std::string cmd = E2eCluster::read("/proc/" + std::to_string(pids[0]) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    EXPECT_EQ(cmd, "Quarv_region_mgr -f -c " + k.c.root() + "/comm ");
    const std::string announced =
        "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n";
    auto announcements = [&] {
        size_t n = 0;
        const std::string text = E2eCluster::read(master_log);
        for (size_t at = text.find(announced); at != std::string::npos; at = text.find(announced, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 1200 && announcements() < 1; ++i) usleep(100000);
    ASSERT_EQ(announcements(), 1u) << E2eCluster::read(master_log);

    kill(pids[0], SIGKILL);
    for (int i = 0; i < 1200 && masterStarted(k.c, "Quarv_region_mgr").size() < 2; ++i) usleep(100000);
    pids = masterStarted(k.c, "Quarv_region_mgr");
    ASSERT_EQ(pids.size(), 2u) << E2eCluster::read(master_log);
    EXPECT_NE(pids[1], pids[0]);
    for (int i = 0; i < 1200 && announcements() < 2; ++i) usleep(100000);
    EXPECT_EQ(announcements(), 2u) << E2eCluster::read(master_log);
}

TEST(Road, ACommandExitingWithStatus3) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(73);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, "#!/bin/sh\necho about to fail\nexit 3\n");
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    ASSERT_TRUE(waitJournal(k.c.journal(), "in", "10", step)) << E2eCluster::read(k.c.journal());
    std::string code;
    for (auto& m : lines(k.c.journal(), {"10"}))
        if (m["id"] == step) code = m["code"];
    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    ASSERT_EQ(h.size(), 1u);
    ASSERT_EQ(h[0].steps.size(), 1u);
    const int reported = starterWaitStatus(k.c, step);
    EXPECT_EQ(reported, 3 << 8);
    EXPECT_EQ(code, std::to_string(h[0].steps[0].rc));
    EXPECT_EQ(h[0].steps[0].rc, reported);
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "about to fail\n");
}

// Step 1 is ordered only after step 0 ended; each step leaves a record of
// the job trimmed to it, and the job ends after the second.
TEST(Road, TwoStepsOneSlot) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(74);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, "#!/bin/sh\necho one step\n");
    job.spec.steps = 2;
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string s0 = r.jobId + ".0", s1 = r.jobId + ".1";
    ASSERT_TRUE(waitJournal(k.c.journal(), "in", "10", s1)) << E2eCluster::read(k.c.journal());
    int at_10_of_0 = -1, at_3_of_1 = -1, n = 0;
    for (auto& m : journal(k.c.journal())) {
        ++n;
        if (m["cmd"] == "10" && m["id"] == s0 && at_10_of_0 < 0) at_10_of_0 = n;
        if (m["cmd"] == "3" && m["id"] == s1 && at_3_of_1 < 0) at_3_of_1 = n;
    }
    ASSERT_GT(at_10_of_0, 0);
    EXPECT_GT(at_3_of_1, at_10_of_0) << E2eCluster::read(k.c.journal());
    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).size() < 2; ++i) usleep(100000);
    ASSERT_EQ(h.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(h[i].job, r.jobId);
        ASSERT_EQ(h[i].steps.size(), 1u) << "record " << i;
        EXPECT_EQ(h[i].steps[0].id, i == 0 ? s0 : s1);
        EXPECT_EQ(h[i].steps[0].state, "COMPLETED");
    }
    EXPECT_TRUE(E2eCluster::waitFor(k.c.log("ScheddLog"), "TERMINATE_JOB: Job " + r.jobId + " is terminating."));
    const std::string log = E2eCluster::read(k.c.log("ScheddLog"));
    const size_t ended = log.find("TERMINATE_JOB: Job " + r.jobId + " is terminating.");
    EXPECT_GT(ended, log.find("Step " + s1 + " has current state")) << "the job ends after its second step";
}

// Three jobs waiting on a flag, two slots: never more than two orders out,
// the orders in submission order, and all three complete.
TEST(Road, ThreeOneStepJobsTwoSlots) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(75);
    k.c.slots = 2;
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, WaitOnFlag);
    SubmitClient client = SubmitClient::tcp(k.c.scheddPort(), k.c.address());
    std::vector<std::string> steps;
    for (int i = 0; i < 3; ++i) {
        SubmitResult r = client.submit(job.spec);
        ASSERT_TRUE(r.accepted());
        steps.push_back(r.jobId + ".0");
    }
    const std::string j = k.c.journal();
    ASSERT_TRUE(waitJournal(j, "in", "9", steps[0]) && waitJournal(j, "in", "9", steps[1])) << E2eCluster::read(j);
    // The third waits while both slots are busy.
    sleep(3);
    for (auto& m : lines(j, {"3"})) EXPECT_NE(m["id"], steps[2]) << "ordered while both slots are busy";
    setFlag(job);
    for (const std::string& s : steps) EXPECT_TRUE(waitJournal(j, "in", "10", s)) << s << "\n" << E2eCluster::read(j);

    int out = 0, most = 0;
    std::vector<std::string> order;
    for (auto& m : journal(j)) {
        if (m["cmd"] == "3" && m["dir"] == "out" && m["answer"] == "1") {
            order.push_back(m["id"]);
            most = std::max(most, ++out);
        }
        if (m["dir"] == "in" && (m["cmd"] == "10" || m["cmd"] == "8" || m["cmd"] == "11" || m["cmd"] == "12")) --out;
    }
    EXPECT_LE(most, 2);
    EXPECT_EQ(order, steps);
    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).size() < 3; ++i) usleep(100000);
    EXPECT_EQ(h.size(), 3u);
}

// Submitted before the startd runs: the order's communique cannot reach it,
// the schedd rejects the step on that node, the stand-in hears an 11 naming
// the machine and, after its back-off, a later dispatch runs the step.
TEST(Road, TheStartdStartedAfterTheSubmit) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(76);
    ASSERT_TRUE(k.c.startNegotiator() && k.c.startSchedd()) << k.c.why();
    RoadJob job(k.c, u, "#!/bin/sh\necho late startd\n");
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string j = k.c.journal();
    ASSERT_TRUE(waitJournal(j, "in", "11", step)) << E2eCluster::read(j);
    EXPECT_TRUE(E2eCluster::waitFor(k.c.log("ScheddLog"),
                                    "The Step (" + step + ") is being rejected due to error("))
        << E2eCluster::read(k.c.log("ScheddLog"));
    std::string rejected_by;
    for (auto& m : lines(j, {"11"}))
        if (m["id"] == step && rejected_by.empty()) rejected_by = m["machine"];
    EXPECT_EQ(rejected_by, k.c.name());
    ASSERT_TRUE(k.c.startStartd()) << k.c.why();
    ASSERT_TRUE(waitJournal(j, "in", "10", step)) << E2eCluster::read(j);

    // The dispatch that ran is later than the one rejected.
    std::vector<long> dispatched;
    for (auto& m : lines(j, {"3"}))
        if (m["id"] == step && m["dir"] == "out") dispatched.push_back(std::stol(m["dispatched"]));
    ASSERT_GE(dispatched.size(), 2u);
    for (size_t i = 1; i < dispatched.size(); ++i) EXPECT_GT(dispatched[i], dispatched[i - 1]);
    std::string ran;
    for (auto& m : lines(j, {"10"}))
        if (m["id"] == step) ran = m["dispatched"];
    EXPECT_EQ(ran, std::to_string(dispatched.back()));
    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    sleep(1);
    EXPECT_EQ(k.c.historyRecords().size(), 1u);
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "late startd\n");
}

// The stand-in restarted while the step waits on its flag: it asks for the
// schedd's jobs (25), learns the running step, orders it nowhere again and
// lets the schedd's queues go (118); the 10 comes once the flag is set.
TEST(Road, TheStandInRestartedWhileTheStepWaits) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(77);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, WaitOnFlag);
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string j = k.c.journal();
    ASSERT_TRUE(waitJournal(j, "in", "9", step)) << E2eCluster::read(j);
    const size_t before = journal(j).size();
    const std::string schedd_log = k.c.log("ScheddLog");
    const size_t log_before = E2eCluster::read(schedd_log).size();
    k.c.stopNegotiator();
    ASSERT_TRUE(k.c.startNegotiator()) << k.c.why();
    auto after = [&](const std::string& dir, const std::string& cmd) {
        std::vector<std::map<std::string, std::string>> out;
        auto all = journal(j);
        for (size_t i = before; i < all.size(); ++i)
            if (all[i]["dir"] == dir && all[i]["cmd"] == cmd) out.push_back(all[i]);
        return out;
    };
    for (int i = 0; i < 1200 && after("out", "118").empty(); ++i) usleep(100000);
    auto resync = after("out", "25");
    ASSERT_FALSE(resync.empty()) << E2eCluster::read(j);
    EXPECT_EQ(resync.front()["jobs"], "1");
    EXPECT_FALSE(after("out", "118").empty());
    for (int i = 0; i < 1200; ++i) {
        const std::string tail = E2eCluster::read(schedd_log).substr(log_before);
        if (tail.find("@@@ SEND_ALL_JOBS from CM") != std::string::npos &&
            tail.find("@@@ EnableNegotiatorQueue") != std::string::npos)
            break;
        usleep(100000);
    }
    const std::string tail = E2eCluster::read(schedd_log).substr(log_before);
    EXPECT_NE(tail.find("@@@ SEND_ALL_JOBS from CM"), std::string::npos);
    EXPECT_NE(tail.find("@@@ EnableNegotiatorQueue"), std::string::npos);
    sleep(2);
    EXPECT_TRUE(after("out", "3").empty()) << "a second order for a running step\n" << E2eCluster::read(j);
    setFlag(job);
    ASSERT_TRUE(waitJournal(j, "in", "10", step)) << E2eCluster::read(j);
    EXPECT_TRUE(after("out", "3").empty()) << E2eCluster::read(j);
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "done\n");
}

// The startd killed -9 while the step waits on its flag: the new startd takes
// the step up from its status file, the schedd decodes every status it sends
// and the step completes.
TEST(Road, AStartdKilledWhileTheStepRunsComesBackWithStatusesTheScheddReads) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(78);
    // The startd's items: the form each status goes in.
    k.c.config_extra = "STARTD_DEBUG = 0x200000\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, WaitOnFlag);
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string j = k.c.journal();
    const std::string schedd_log = k.c.log("ScheddLog");
    const std::string running = "@@@ JobStatusCmd received(RUNNING) for step(" + step + ")";
    ASSERT_TRUE(waitJournal(j, "in", "9", step)) << E2eCluster::read(j);
    ASSERT_TRUE(E2eCluster::waitFor(schedd_log, running)) << E2eCluster::read(schedd_log);

    const size_t log_before = E2eCluster::read(schedd_log).size();
    const std::string startd_log = k.c.log("StartdLog");
    const size_t startd_before = E2eCluster::read(startd_log).size();
    k.c.killStartd();
    ASSERT_TRUE(k.c.startStartd()) << k.c.why();
    setFlag(job);
    ASSERT_TRUE(waitJournal(j, "in", "10", step)) << E2eCluster::read(j) << E2eCluster::read(schedd_log);
    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    ASSERT_EQ(h.size(), 1u);
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].id, step);
    EXPECT_EQ(h[0].steps[0].state, "COMPLETED");
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "done\n");

    const std::string tail = E2eCluster::read(schedd_log).substr(log_before);
    EXPECT_EQ(tail.find("Error receiving status for step"), std::string::npos) << tail;
    EXPECT_NE(tail.find("@@@ JobStatusCmd received(COMPLETED) for step(" + step + ")"), std::string::npos) << tail;
    // In the form of the step's version, as before the restart.
    const std::string sent = E2eCluster::read(startd_log).substr(startd_before);
    EXPECT_NE(sent.find("STATUS_SEND: Routing status in fastpath"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("STATUS_SEND: Routing status in slowpath"), std::string::npos) << sent;
}

// Beside 1,000 strangers on the schedd's stream port and 1,000 on the
// startd's, half idle and half sending a byte a second, each opened again
// as soon as the daemon lets it go: the submissions are accepted, the steps
// start and end, the logs stay short and for their owner and group.
TEST(Road, SubmissionsAndStepsGoThroughAFloodOfStrangers) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    constexpr int kFlood = 1000;
    ASSERT_EQ(NetProcess::raiseDescriptorLimit(), 0);
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 2 * kFlood + 512) GTEST_SKIP() << "RLIMIT_NOFILE is too low";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(79);
    const std::vector<std::string> at_schedd{"127.0.0.211", "127.0.0.212", "127.0.0.213", "127.0.0.214"};
    const std::vector<std::string> at_startd{"127.0.0.221", "127.0.0.222", "127.0.0.223", "127.0.0.224"};
    for (const auto* from : {&at_schedd, &at_startd})
        for (const std::string& a : *from) k.c.hosts_extra += a + " flood" + a.substr(a.rfind('.') + 1) + "\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string schedd_log = k.c.log("ScheddLog"), startd_log = k.c.log("StartdLog");

    Flood on_schedd(k.c.address(), k.c.scheddPort(), at_schedd, kFlood);
    Flood on_startd(k.c.address(), k.c.startdPort(), at_startd, kFlood);
    // The flood is on once both daemons refuse strangers and shut those that
    // missed their deadline.
    for (const std::string& log : {schedd_log, startd_log}) {
        ASSERT_TRUE(E2eCluster::waitFor(log, "connections from that address are waiting for their handshake"))
            << E2eCluster::read(log).substr(0, 4000);
        ASSERT_TRUE(E2eCluster::waitFor(log, "closed: no handshake within 5 seconds."));
    }

    RoadJob job(k.c, u, "#!/bin/sh\necho through the flood\n");
    SubmitClient client = SubmitClient::tcp(k.c.scheddPort(), k.c.address());
    std::vector<std::string> steps;
    for (int i = 0; i < 3; ++i) {
        SubmitResult r = client.submit(job.spec);
        ASSERT_TRUE(r.accepted()) << i;
        steps.push_back(r.jobId + ".0");
    }
    const std::string j = k.c.journal();
    for (const std::string& s : steps) {
        EXPECT_TRUE(waitJournal(j, "in", "9", s)) << s << "\n" << E2eCluster::read(j);
        EXPECT_TRUE(waitJournal(j, "in", "10", s)) << s;
    }
    const long schedd_ended = on_schedd.ended(), startd_ended = on_startd.ended();
    // The flood was on before the first submission and is on after the last
    // step: the daemons still turn its strangers away.
    for (int i = 0; i < 1200 && (on_schedd.ended() <= schedd_ended || on_startd.ended() <= startd_ended); ++i)
        usleep(100000);
    EXPECT_GT(on_schedd.ended(), schedd_ended);
    EXPECT_GT(on_startd.ended(), startd_ended);
    EXPECT_GT(on_schedd.opened(), 2 * kFlood);
    EXPECT_GT(on_startd.opened(), 2 * kFlood);

    // Thousands of strangers turned away, a few lines about them (the
    // schedd's trace of every connection served aside).
    for (const std::string& log : {schedd_log, startd_log}) {
        std::istringstream in(E2eCluster::read(log));
        std::string line;
        int about = 0;
        while (std::getline(in, line))
            if ((line.find("127.0.0.2") != std::string::npos || line.find("flood2") != std::string::npos) &&
                (line.find("refused") != std::string::npos || line.find("closed") != std::string::npos ||
                 line.find("broken off") != std::string::npos || line.find("Unable to read") != std::string::npos))
                ++about;
        EXPECT_GT(about, 0) << log;
        EXPECT_LT(about, 100) << log;
        struct stat st{};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask) << log;
    }
}

// The resource manager meets the real schedd and startd: the schedd's 22
// gets the first key range and the "keys" file keeps it, so after the
// resource manager and then the schedd start again the schedd gets the same
// range; the schedd's 19 and the startd's 20 and 27 arrive, and the
// startd's 263 is taken.
TEST(Road, TheResourceManagerServesTheScheddAndTheStartd) {
    Cluster k(81);
    // The startd reports every second, so a report reaches the resource
    // manager that starts after it.
    k.c.config_extra =
        "RESOURCE_MGR_DEBUG = 0x20000000000\nSTARTD_DEBUG = 0x100000\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
    // A second schedd, the peer library on an address and name of its own.
    k.c.hosts_extra = "127.0.0.82 e2e82peer\n";
    k.c.admin_extra = "e2e82peer: type = machine\n  machine_group = frame1\n  schedd_runs_here = true\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string schedd_log = k.c.log("ScheddLog");
    const std::string startd_log = k.c.log("StartdLog");
    const std::string range = "Setting job key range to 00010000.";
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, range)) << E2eCluster::read(schedd_log);
    // After its 22 the schedd gets the registrations, the resource manager's own first.
    const std::string registration = "SchedulerRegistration = <, " + k.c.name() + ", " +
                                     std::to_string(k.c.resmgrPort()) + ">, action = REPLACE_ALL\n";
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, registration)) << E2eCluster::read(schedd_log);
    const std::string keys = k.c.root() + "/spool/keys";
    // The set is recorded under the schedd's name.
    for (int i = 0; i < 1200 && E2eCluster::read(keys).find(k.c.name()) == std::string::npos; ++i) usleep(100000);
    EXPECT_NE(E2eCluster::read(keys).find(k.c.name()), std::string::npos);
    {
        auto peer = PeerConnection::tcp(k.c.address().c_str(), k.c.resmgrPort(), "127.0.0.82");
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->send(Outgoing(ScheddResetCmd).from(QV_XactSchedd).to(QV_XactResd)));
        EXPECT_EQ(peer->readAck(), std::optional<int>(0x20000)) << k.c.resmgrLogText();
    }

    auto inLog = [&](const std::string& text) {
        for (int i = 0; i < 1200; ++i) {
            if (k.c.resmgrLogText().find(text) != std::string::npos) return true;
            usleep(100000);
        }
        return false;
    };
    EXPECT_TRUE(inLog("@@@ ScheddInfo " + k.c.name() + "\n")) << k.c.resmgrLogText();
    EXPECT_TRUE(inLog("@@@ StartdInfo machine " + k.c.name() + "\n")) << k.c.resmgrLogText();
    EXPECT_TRUE(E2eCluster::waitFor(startd_log, "Startd verification request has been sent to"))
        << E2eCluster::read(startd_log);

    // The startd's shutdown report reaches the running resource manager.
    EXPECT_EQ(k.c.stopStartd(), 0);
    EXPECT_TRUE(inLog("@@@ StartdShutdown machine " + k.c.name() + "\n")) << k.c.resmgrLogText();

    // The resource manager, then the schedd, start again; the schedd's log
    // of the first run is set aside so only the new run's lines count.
    EXPECT_EQ(k.c.stopResMgr(), 0) << k.c.resmgrLogText();
    ASSERT_TRUE(k.c.startResMgr()) << k.c.why();
    EXPECT_EQ(k.c.stopSchedd(), 0);
    std::filesystem::rename(schedd_log, schedd_log + ".first");
    ASSERT_TRUE(k.c.startSchedd()) << k.c.why();
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, range)) << E2eCluster::read(schedd_log);
}

namespace {

// The stand-in's 228s whose list names the machine, each as
// "version:available:slots", in journal order with their line numbers.
struct Forward {
    size_t line;
    std::string entry;
};
std::vector<Forward> forwards(const std::string& journal_path, const std::string& machine) {
    std::vector<Forward> out;
    size_t n = 0;
    for (auto& m : journal(journal_path)) {
        ++n;
        if (m["dir"] != "in" || m["cmd"] != "228") continue;
        std::istringstream items(m["list"]);
        for (std::string item; std::getline(items, item, ',');)
            if (item.rfind(machine + ":", 0) == 0) out.push_back({n, item.substr(machine.size() + 1)});
    }
    return out;
}

// The first 228 after journal line `after` that names the machine as entry.
size_t waitForward(const std::string& journal_path, const std::string& machine, const std::string& entry,
                   size_t after = 0) {
    for (int i = 0; i < 1200; ++i) {
        for (const Forward& f : forwards(journal_path, machine))
            if (f.line > after && f.entry == entry) return f.line;
        usleep(100000);
    }
    return 0;
}

}  // namespace

// The resource manager between the real schedd, startd and central manager
// stand-in: the startd's reports reach the stand-in as the resource
// manager's 228, the schedd learns the node's version from it, and the
// startd's shutdown takes the node away until its next start.
TEST(Road, TheResourceManagerForwardsTheNodeToTheCentralManager) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(84);
    k.c.config_extra = "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string j = k.c.journal();
    const std::string node = k.c.name();
    const std::string schedd_log = k.c.log("ScheddLog");

    // The node, its version, available, with its one slot.
    const size_t up = waitForward(j, node, "238:1:1");
    ASSERT_NE(up, 0u) << E2eCluster::read(j) << k.c.resmgrLogText();
    const std::string registration = "SchedulerRegistration = <, " + node + ", " + std::to_string(k.c.resmgrPort()) +
                                     ">, action = REPLACE_ALL\n";
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, registration)) << E2eCluster::read(schedd_log);
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, "mach " + node + " protocol version "))
        << E2eCluster::read(schedd_log);

    // Stopped, the startd's 27 takes the node away.
    EXPECT_EQ(k.c.stopStartd(), 0);
    const size_t down = waitForward(j, node, "238:0:1", up);
    ASSERT_NE(down, 0u) << E2eCluster::read(j) << k.c.resmgrLogText();
    RoadJob job(k.c, u, "#!/bin/sh\necho after the restart\n");
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    ASSERT_TRUE(waitJournal(j, "in", "7", "")) << E2eCluster::read(j);

    // Started again, its first report brings the node back; only then is the
    // step ordered onto it, and it runs to its end.
    ASSERT_TRUE(k.c.startStartd()) << k.c.why();
    const size_t back = waitForward(j, node, "238:1:1", down);
    ASSERT_NE(back, 0u) << E2eCluster::read(j) << k.c.resmgrLogText();
    ASSERT_TRUE(waitJournal(j, "in", "10", step)) << E2eCluster::read(j);
    size_t n = 0;
    for (auto& m : journal(j)) {
        ++n;
        if (m["dir"] == "out" && m["cmd"] == "3" && m["id"] == step) {
            EXPECT_GT(n, back) << E2eCluster::read(j);
        }
    }
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "after the restart\n");
}

// The node's machine in a region that this node manages: the startd reports
// to the region manager, whose 228 reaches the resource manager, and the
// stand-in learns the node from the resource manager's 228. A killed startd
// falls silent and is forwarded unavailable until it starts again. The
// region manager ends on SIGTERM with 0 while the startd runs on.
TEST(Road, TheStartdsReportReachesTheResourceManagerThroughTheRegionManager) {
    Cluster k(97);
    k.c.regmgr = QV_REGMGR_BIN;
    // The schedd and the region manager report more often than the update
    // interval: otherwise the resource manager marks them down between
    // reports, and the verification, forwarded every 5 s, can find the
    // schedd down or no active region manager for its acknowledgement at
    // every forwarding.
    // The startd logs its acknowledgements (D_DAEMON).
    k.c.config_extra = "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nMACHINE_UPDATE_INTERVAL = 2\nSCHEDD_INTERVAL = 1\n"
                       "REGION_MGR_UPDATE_INTERVAL = 1\nSTARTD_DEBUG = 0x100000\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string j = k.c.journal();
    const std::string node = k.c.name();
    ASSERT_TRUE(E2eCluster::waitFor(k.c.log("RegionMgrLog"), "STARTD update for \"" + node + "\"\n"))
        << k.c.regmgrLogText();
    const size_t up = waitForward(j, node, "238:1:1");
    ASSERT_NE(up, 0u) << E2eCluster::read(j) << k.c.resmgrLogText() << k.c.regmgrLogText();
    // Its request to be verified (263) goes through the region manager to
    // the resource manager after the threshold, and the acknowledgement (264)
    // comes back through it to the startd.
    const std::string road[] = {
        ": Adding startd host, " + node + ", to list requesting verification.\n",
        ": Forwarding startd verification requests to resource manager daemon.\n",
        ": Verification acknowledgements queued to: " + node,
    };
    size_t at = 0;
    for (const std::string& step : road) {
        // A bound, not a timing: a loaded machine can delay a report.
        size_t found = std::string::npos;
        for (int i = 0; i < 3000 && found == std::string::npos; ++i) {
            found = k.c.regmgrLogText().find(step, at);
            if (found == std::string::npos) usleep(100000);
        }
        ASSERT_NE(found, std::string::npos) << step << k.c.regmgrLogText();
        at = found;
    }
    const std::string acknowledged = ": Startd verification request has been acknowledged by ";
    ASSERT_TRUE(E2eCluster::waitFor(k.c.log("StartdLog"), acknowledged, 300))
        << E2eCluster::read(k.c.log("StartdLog")) << k.c.regmgrLogText();

    // Killed, the startd falls silent: the region manager marks it down and
    // the stand-in's next 228 has the node unavailable.
    const size_t log_before = k.c.regmgrLogText().size();
    k.c.killStartd();
    bool logged = false;
    for (int i = 0; i < 1200 && !logged; ++i) {
        logged = k.c.regmgrLogText().find("reg_machine " + node + " down\n", log_before) != std::string::npos;
        if (!logged) usleep(100000);
    }
    EXPECT_TRUE(logged) << k.c.regmgrLogText().substr(log_before);
    const size_t down = waitForward(j, node, "238:0:1", up);
    ASSERT_NE(down, 0u) << E2eCluster::read(j) << k.c.regmgrLogText().substr(log_before);
    // Started again, its report brings the node back, and it is verified
    // through the region manager: by its own request, or by an
    // acknowledgement of the first startd's requests still on its way (the
    // startd asked on every report until the first came, and 264 names no
    // process), which it takes as its own.
    const size_t startd_log = E2eCluster::read(k.c.log("StartdLog")).size();
    ASSERT_TRUE(k.c.startStartd()) << k.c.why();
    ASSERT_NE(waitForward(j, node, "238:1:1", down), 0u) << E2eCluster::read(j) << k.c.regmgrLogText();
    bool verified = false;
    for (int i = 0; i < 3000 && !verified; ++i) {
        verified = E2eCluster::read(k.c.log("StartdLog")).find(acknowledged, startd_log) != std::string::npos;
        if (!verified) usleep(100000);
    }
    EXPECT_TRUE(verified) << E2eCluster::read(k.c.log("StartdLog")).substr(startd_log) << k.c.regmgrLogText();
    EXPECT_EQ(k.c.stopRegMgr(), 0) << k.c.regmgrLogText();
    EXPECT_EQ(kill(k.c.startdPid(), 0), 0);
    EXPECT_TRUE(E2eCluster::connects(k.c.address(), k.c.startdPort()));
    // The cluster secret is in no log of the region manager.
    const std::string secret = E2eCluster::read(k.c.secretFile());
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(k.c.regmgrLogText().find(secret), std::string::npos);
}

// A startd killed without its shutdown, its schedd stopped before (the two
// share the machine's time stamp): the resource manager finds the node
// silent after the machine update interval and forwards it unavailable.
TEST(Road, TheResourceManagerFindsAKilledStartdSilent) {
    Cluster k(85);
    k.c.config_extra = "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nMACHINE_UPDATE_INTERVAL = 2\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string j = k.c.journal();
    const std::string node = k.c.name();
    const size_t up = waitForward(j, node, "238:1:1");
    ASSERT_NE(up, 0u) << E2eCluster::read(j) << k.c.resmgrLogText();
    EXPECT_EQ(k.c.stopSchedd(), 0);

    const size_t log_before = k.c.resmgrLogText().size();
    const size_t journal_before = journal(j).size();
    k.c.killStartd();
    const std::string silent = "Startd on machine " + node + " is down\n";
    bool logged = false;
    for (int i = 0; i < 1200 && !logged; ++i) {
        logged = k.c.resmgrLogText().find(silent, log_before) != std::string::npos;
        if (!logged) usleep(100000);
    }
    EXPECT_TRUE(logged) << k.c.resmgrLogText().substr(log_before);
    EXPECT_NE(waitForward(j, node, "238:0:1", journal_before), 0u) << E2eCluster::read(j);
    // No shutdown report came: the silence alone took the node away.
    EXPECT_EQ(k.c.resmgrLogText().find("@@@ StartdShutdown machine " + node, log_before), std::string::npos);
}

// The real schedd stopped with SIGTERM sends its shutdown notice (24), and
// the resource manager marks it down at once: with an hour's machine update
// interval the liveness check cannot be what marked it.
TEST(Road, TheScheddsShutdownNoticeMarksItDownAtOnce) {
    Cluster k(88);
    k.c.config_extra = "MACHINE_UPDATE_INTERVAL = 3600\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string node = k.c.name();
    auto inLog = [&](const std::string& text, size_t from) {
        for (int i = 0; i < 1200; ++i) {
            if (k.c.resmgrLogText().find(text, from) != std::string::npos) return true;
            usleep(100000);
        }
        return false;
    };
    const std::string down = "Schedd on machine " + node + " is down\n";
    ASSERT_TRUE(inLog("Schedd on machine " + node + " is up\n", 0)) << k.c.resmgrLogText();
    const size_t before = k.c.resmgrLogText().size();
    EXPECT_EQ(k.c.resmgrLogText().find(down), std::string::npos) << k.c.resmgrLogText();

    EXPECT_EQ(k.c.stopSchedd(), 0);
    ASSERT_TRUE(inLog(down, before)) << k.c.resmgrLogText().substr(before);
    const std::string text = k.c.resmgrLogText();
    const size_t notice = text.find("@@@ ScheddShutdown machine " + node + "\n", before);
    ASSERT_NE(notice, std::string::npos) << text.substr(before);
    EXPECT_LT(notice, text.find(down, before)) << "the notice marked it down";
}

// A node that comes back without its step (its startd killed, the step's
// status file gone) asks to be verified: its 263 reaches the resource
// manager, which after its threshold forwards the name to the schedd; the
// schedd checks the step it believes there with the startd (55), and the
// resource manager acknowledges the startd (264), which stops asking. The
// startd does not know the step, so the schedd forces it idle; ordered
// again, it runs to its end once. (A startd that finds its step's status
// file knows its steps and asks nothing.)
TEST(Road, ARestartedStartdIsVerifiedThroughTheResourceManager) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(92);
    // The startd's requests, answers and job commands; the resource
    // manager's forwarding.
    k.c.config_extra =
        "RESOURCE_MGR_DEBUG = 0x20000020000\nSTARTD_DEBUG = 0x300000\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, WaitOnFlag);
    job.spec.restart = true;
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string node = k.c.name();
    const std::string j = k.c.journal();
    const std::string schedd_log = k.c.log("ScheddLog");
    const std::string startd_log = k.c.log("StartdLog");
    ASSERT_TRUE(waitJournal(j, "in", "9", step)) << E2eCluster::read(j);
    ASSERT_TRUE(E2eCluster::waitFor(schedd_log, "@@@ JobStatusCmd received(RUNNING) for step(" + step + ")"))
        << E2eCluster::read(schedd_log);

    const size_t schedd_before = E2eCluster::read(schedd_log).size();
    const size_t startd_before = E2eCluster::read(startd_log).size();
    const size_t resmgr_before = k.c.resmgrLogText().size();
    k.c.killStartd();
    std::filesystem::remove(k.c.root() + "/execute/job_status." + step);
    ASSERT_TRUE(k.c.startStartd()) << k.c.why();
    // Each wait reads what came after the restart, up to two minutes.
    auto after = [](const std::function<std::string()>& text, size_t from, const std::string& what) {
        for (int i = 0; i < 1200; ++i) {
            const std::string t = text();
            if (t.size() > from && t.find(what, from) != std::string::npos) return t.find(what, from);
            usleep(100000);
        }
        return std::string::npos;
    };
    auto resmgr = [&] { return k.c.resmgrLogText(); };
    auto schedd = [&] { return E2eCluster::read(schedd_log); };
    auto startd = [&] { return E2eCluster::read(startd_log); };
    EXPECT_NE(after(resmgr, resmgr_before, "Adding startd host, " + node + ", to list requesting verification.\n"),
              std::string::npos)
        << k.c.resmgrLogText().substr(resmgr_before);
    EXPECT_NE(after(resmgr, resmgr_before, ": Threshhold met for forwarding startd verification requests to schedds.\n"),
              std::string::npos)
        << k.c.resmgrLogText().substr(resmgr_before);
    EXPECT_NE(after(schedd, schedd_before, ": Verifying status of step " + step + " with startds.\n"), std::string::npos)
        << schedd().substr(schedd_before);
    EXPECT_NE(after(startd, startd_before, "H_JOBCMD: Received transaction VerifyJobCmd from "), std::string::npos)
        << startd().substr(startd_before);
    const size_t acked =
        after(startd, startd_before, "Startd verification request has been acknowledged by " + node + ".\n");
    ASSERT_NE(acked, std::string::npos) << startd().substr(startd_before);

    // It stops asking: two reports later no request has followed the answer.
    const std::string report = "@@@ StartdInfo machine " + node + "\n";
    size_t seen = k.c.resmgrLogText().size();
    for (int n = 0; n < 2; ++n) {
        const size_t at = after(resmgr, seen, report);
        ASSERT_NE(at, std::string::npos) << k.c.resmgrLogText().substr(resmgr_before);
        seen = at + report.size();
    }
    EXPECT_EQ(startd().find("Queuing startd verification request", acked), std::string::npos)
        << startd().substr(acked);

    // The startd does not know the step: its failure report reaches the
    // schedd, which forces the step idle, and the stand-in orders it again.
    EXPECT_NE(after(schedd, schedd_before,
                    "H_FAILURE:The Hierarchical communication failed on node " + node + " for step " + step +
                        " with error HIC_STEP_NOT_FOUND.Error code(8)\n"),
              std::string::npos)
        << schedd().substr(schedd_before);
    // The step's dispatch times in the journal's lines of cmd, in order.
    auto dispatches = [&](const std::string& dir, const std::string& cmd) {
        std::vector<long> out;
        for (auto& m : lines(j, {cmd}))
            if (m["id"] == step && m["dir"] == dir) out.push_back(std::stol(m["dispatched"]));
        return out;
    };
    std::vector<long> orders;
    for (int i = 0; i < 1200 && (orders = dispatches("out", "3")).size() < 2; ++i) usleep(100000);
    ASSERT_GE(orders.size(), 2u) << E2eCluster::read(j);
    EXPECT_GT(orders[1], orders[0]);
    auto startedAgain = [&] {
        for (long d : dispatches("in", "9"))
            if (d > orders[0]) return true;
        return false;
    };
    for (int i = 0; i < 1200 && !startedAgain(); ++i) usleep(100000);
    ASSERT_TRUE(startedAgain()) << E2eCluster::read(j);

    // Set free, both runs end: the new one completes the step, and the first
    // starter, which the new startd does not know, has its report refused.
    const size_t freed = E2eCluster::read(startd_log).size();
    setFlag(job);
    ASSERT_TRUE(waitJournal(j, "in", "10", step)) << E2eCluster::read(j);
    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    EXPECT_NE(after(startd, freed, "Cannot locate step with id=" + step + " for status update.\n"), std::string::npos)
        << startd().substr(freed);
    h = k.c.historyRecords();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].job, r.jobId);
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].id, step);
    EXPECT_EQ(h[0].steps[0].state, "COMPLETED");
    EXPECT_EQ(h[0].steps[0].rc, 0);
    // One end, that of the last order.
    EXPECT_EQ(dispatches("in", "10"), std::vector<long>{dispatches("out", "3").back()}) << E2eCluster::read(j);
    EXPECT_TRUE(E2eCluster::waitFor(job.home + "/job.out", "done\n")) << E2eCluster::read(job.home + "/job.out");
}

// Detailed accounting on a 1 s accounting interval: while the step runs the
// startd sends its accounting update (60) again and again, and the schedd
// takes each one for the step on this machine.
TEST(Road, TheScheddReceivesTheAccountingUpdatesOfARunningStep) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(99);
    k.c.config_extra = "JOB_ACCT_Q_POLICY = 1\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.1; done\n", k.c.root() + "/home-" + u.name + "/go");
    job.spec.acctingBits = 3;  // accounting on, detailed
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string received = "ACCT_UPDATE: Step " + step + " received usage from Startd for " + k.c.name() + ".";
    auto count = [&] {
        const std::string log = E2eCluster::read(k.c.log("ScheddLog"));
        int n = 0;
        for (size_t at = log.find(received); at != std::string::npos; at = log.find(received, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 1200 && count() < 2; ++i) usleep(100000);
    EXPECT_GE(count(), 2) << E2eCluster::read(k.c.log("ScheddLog"));
    const std::string startd = E2eCluster::read(k.c.log("StartdLog"));
    EXPECT_EQ(startd.find("does not recognize step(" + step + ")"), std::string::npos);
    // The job ends once told to; the step completes.
    std::ofstream(job.home + "/go") << "";
    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    ASSERT_EQ(h.size(), 1u);
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].state, "COMPLETED");
}

namespace {

// The live processes whose process group is the given one.
std::vector<pid_t> processesInGroup(pid_t group) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The fields after the command name: state, parent, group.
        const std::string stat = E2eCluster::read(e.path().string() + "/stat");
        const std::string::size_type close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long parent = 0, pgrp = 0;
        if (!(rest >> state >> parent >> pgrp) || state == 'Z') continue;
        if (pgrp == group) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The text of the starter log pieces of the cluster.
std::string starterLogs(const E2eCluster& c) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(c.root() + "/log", ec))
        if (e.path().filename().string().rfind("StarterLog.", 0) == 0) all += E2eCluster::read(e.path().string());
    return all;
}

}  // namespace

// A hard wall-clock limit of 3 s on a job that sleeps: the startd times it
// and tells the central manager (90), which tells the startd back; the step
// turns terminating, its starter ends the job (78) and the step ends
// REMOVED with one history record and nothing of the job left.
TEST(Road, AHardWallClockLimitEndsTheJobThroughTheCentralManager) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(128);
    k.c.negotiator_args = {"-w"};
    k.c.config_extra = "STARTD_DEBUG = 0x100008\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, "#!/bin/sh\nsleep 600\necho not reached\n");
    job.spec.wallClockHard = 3;
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string j = k.c.journal();
    const std::string startd_log = k.c.log("StartdLog");
    ASSERT_TRUE(waitJournal(j, "in", "90", step)) << E2eCluster::read(j) << E2eCluster::read(startd_log);
    EXPECT_TRUE(waitJournal(j, "out", "90", step)) << E2eCluster::read(j);
    EXPECT_TRUE(E2eCluster::waitFor(startd_log, "Sent STEP_LIMIT (90) for Hard Wall Clock limit for step " + step))
        << E2eCluster::read(startd_log);
    EXPECT_TRUE(E2eCluster::waitFor(
        startd_log, "StepLimit: received StepLimit transaction of type \"Hard Wall Clock\" from cm for step " + step))
        << E2eCluster::read(startd_log);
    EXPECT_TRUE(E2eCluster::waitFor(startd_log, "exceeded the Hard Wall Clock limit of 3\n"))
        << E2eCluster::read(startd_log);
    std::string starters;
    for (int i = 0; i < 1200 && (starters = starterLogs(k.c)).find("78: limit type 2") == std::string::npos; ++i)
        usleep(100000);
    EXPECT_NE(starters.find("78: limit type 2 (hard wall clock), hard 3"), std::string::npos) << starters;

    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    ASSERT_EQ(h.size(), 1u) << E2eCluster::read(k.c.log("ScheddLog"));
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].id, step);
    EXPECT_EQ(h[0].steps[0].state, "REMOVED");
    // Nothing of the job's process group is left (another test's user may
    // have held this uid before and left processes of its own).
    const std::string::size_type at = starters.find("job group ");
    ASSERT_NE(at, std::string::npos) << starters;
    const pid_t group = static_cast<pid_t>(std::stol(starters.substr(at + 10)));
    ASSERT_GT(group, 1);
    std::vector<pid_t> procs;
    for (int i = 0; i < 1200 && !(procs = processesInGroup(group)).empty(); ++i) usleep(100000);
    EXPECT_TRUE(procs.empty()) << "pid " << procs.front() << " of the job's group " << group << " is left";
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out").find("not reached"), std::string::npos);
}

namespace {

// The pid of the job's process group, as the starter logged it with the 78
// it acted on (0 when none was logged).
pid_t jobGroup(const std::string& starters) {
    const std::string::size_type at = starters.find("job group ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(starters.substr(at + 10)));
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// A job that burns CPU under a hard CPU limit of 2 s, checked every second:
// the startd's usage pass sees the job's CPU time pass the limit and sends
// 78, the starter kills the job, and the step ends REMOVED with one history
// record and nothing of the job left.
TEST(Road, AHardCpuLimitEndsAJobThatBurnsCpu) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(126);
    k.c.config_extra = "JOB_LIMIT_POLICY = 1\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, "#!/bin/sh\nwhile :; do :; done\necho not reached\n");
    job.spec.cpuHard = 2;
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string startd_log = k.c.log("StartdLog");
    EXPECT_TRUE(E2eCluster::waitFor(startd_log, "exceeded the task cpu hard limit of 2\n"))
        << E2eCluster::read(startd_log);
    EXPECT_NE(E2eCluster::read(startd_log).find("startd: Children of starter "), std::string::npos);
    std::string starters;
    for (int i = 0; i < 1200 && (starters = starterLogs(k.c)).find("78: limit type 0") == std::string::npos; ++i)
        usleep(100000);
    EXPECT_NE(starters.find("78: limit type 0 (task cpu hard), hard 2"), std::string::npos) << starters;

    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    ASSERT_EQ(h.size(), 1u) << E2eCluster::read(k.c.log("ScheddLog"));
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].id, step);
    EXPECT_EQ(h[0].steps[0].state, "REMOVED");
    const pid_t group = jobGroup(starters);
    ASSERT_GT(group, 1) << starters;
    std::vector<pid_t> procs;
    for (int i = 0; i < 1200 && !(procs = processesInGroup(group)).empty(); ++i) usleep(100000);
    EXPECT_TRUE(procs.empty()) << "pid " << procs.front() << " of the job's group " << group << " is left";
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out").find("not reached"), std::string::npos);
}

// The same job under a soft CPU limit only, trapping SIGXCPU: it gets the
// signal once, even while it burns on past the limit through further
// checks, and the step completes with the job's exit code 3.
TEST(Road, ASoftCpuLimitSendsTheJobSigxcpuOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(127);
    // The limit check and the accounting update share one 1 s timer, so each
    // update the schedd logs follows a check of the limits.
    k.c.config_extra = "JOB_LIMIT_POLICY = 1\nJOB_ACCT_Q_POLICY = 1\n";
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u,
                "#!/bin/sh\n"
                "trap 'echo xcpu; while [ ! -e \"$1\" ]; do :; done; exit 3' XCPU\n"
                "while :; do :; done\n",
                k.c.root() + "/home-" + u.name + "/go");
    job.spec.cpuSoft = 2;
    job.spec.acctingBits = 3;  // accounting on, detailed
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string startd_log = k.c.log("StartdLog");
    EXPECT_TRUE(E2eCluster::waitFor(startd_log, "exceeded the task cpu soft limit of 2\n"))
        << E2eCluster::read(startd_log);
    ASSERT_TRUE(E2eCluster::waitFor(job.home + "/job.out", "xcpu\n")) << E2eCluster::read(job.home + "/job.out");
    // Two more checks pass while the job, over its limit, still burns.
    const std::string received = "ACCT_UPDATE: Step " + step + " received usage from Startd for " + k.c.name() + ".";
    auto updates = [&] { return occurrences(E2eCluster::read(k.c.log("ScheddLog")), received); };
    const int seen = updates();
    for (int i = 0; i < 1200 && updates() < seen + 2; ++i) usleep(100000);
    EXPECT_GE(updates(), seen + 2) << E2eCluster::read(k.c.log("ScheddLog"));
    std::ofstream(job.home + "/go") << "";

    std::vector<E2eCluster::HistoryRecord> h;
    for (int i = 0; i < 1200 && (h = k.c.historyRecords()).empty(); ++i) usleep(100000);
    ASSERT_EQ(h.size(), 1u) << E2eCluster::read(k.c.log("ScheddLog"));
    ASSERT_EQ(h[0].steps.size(), 1u);
    EXPECT_EQ(h[0].steps[0].id, step);
    EXPECT_EQ(h[0].steps[0].state, "COMPLETED");
    EXPECT_EQ(h[0].steps[0].rc, 3 << 8);  // the wait status of an exit with 3
    EXPECT_EQ(E2eCluster::read(job.home + "/job.out"), "xcpu\n");
    const std::string starters = starterLogs(k.c);
    EXPECT_EQ(occurrences(starters, "78: limit type 1 (task cpu soft)"), 1) << starters;
    EXPECT_EQ(occurrences(starters, "78: limit type"), 1) << starters;
    EXPECT_EQ(occurrences(E2eCluster::read(startd_log), "exceeded the task cpu soft limit"), 1);
}

// qvrunproxy on the node of a running step: the starter answers 242 on the
// step's socket, and the command runs as the step's user with the step's
// environment, through the user's shell; the socket goes when the step ends.
TEST(Road, TheRunProxyRunsACommandInARunningStepsEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as a user of its own: needs root";
    TestUser u;
    ASSERT_TRUE(u.made);
    Cluster k(129);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    RoadJob job(k.c, u, WaitOnFlag);
    SubmitResult r = SubmitClient::tcp(k.c.scheddPort(), k.c.address()).submit(job.spec);
    ASSERT_TRUE(r.accepted());
    const std::string step = r.jobId + ".0";
    const std::string socket = k.c.root() + "/comm/." + step + "_child_sun";
    bool there = false;
    for (int i = 0; i < 1200 && !(there = std::filesystem::exists(socket)); ++i) usleep(100000);
    ASSERT_TRUE(there) << socket;

    E2eCluster::CommandRun id = k.c.run({QV_QVRUNPROXY_BIN, "-s", step, "/usr/bin/id", "-un"});
    EXPECT_EQ(id.code, 0) << id.err;
    EXPECT_EQ(id.out, u.name + "\n") << id.err;
    // By name, the command runs in the shell, with the step's environment.
    E2eCluster::CommandRun env = k.c.run({QV_QVRUNPROXY_BIN, "-s", step, "echo", "$USER", "$LOGNAME"});
    EXPECT_EQ(env.code, 0) << env.err;
    EXPECT_EQ(env.out, u.name + " " + u.name + "\n") << env.err;
    // A step that is not there: no environment, no command.
    E2eCluster::CommandRun none = k.c.run({QV_QVRUNPROXY_BIN, "-s", r.jobId + ".9", "/usr/bin/id"}, 120);
    EXPECT_EQ(none.code, 255);
    EXPECT_NE(none.err.find("Failed to fetch job step environment variables"), std::string::npos) << none.err;

    setFlag(job);
    ASSERT_TRUE(waitJournal(k.c.journal(), "in", "10", step)) << E2eCluster::read(k.c.journal());
    bool gone = false;
    for (int i = 0; i < 1200 && !(gone = !std::filesystem::exists(socket)); ++i) usleep(100000);
    EXPECT_TRUE(gone) << socket;
}
