// The product's checkpoint orders (94) through the real Quarv_master: peers
// play the startd that sends them (its address is the order's requesting
// machine) and the job's schedd. The product's program is the recording
// stand-in, found beside the configured starter; what it prints reaches the
// master's log.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "MasterNode.h"
#include "api/common/CkptParms.h"
#include "api/common/CkptUpdateData.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/ZelmarCkptParms.h"
#include "api/common/tests/CkptUpdateOf.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace {

const char* const StartdAddress = "127.0.0.173";
const char* const ScheddAddress = "127.0.0.174";

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

using ckpttest::Update;
using ckpttest::updateOf;

// The next update at peer for step (updates of other steps are passed over).
std::optional<Update> nextFor(Peer& peer, const std::string& step) {
    for (;;) {
        std::optional<Received> got = peer.next(CkptUpdateCmd, 120000);
        if (!got) return std::nullopt;
        std::optional<Update> u = updateOf(*got);
        if (u && u->step == step) return u;
    }
}

// The pid of the running stand-in whose command line is argv, or -1.
pid_t programPid(const std::vector<std::string>& argv) {
    std::string want;
    for (const std::string& a : argv) want += a + std::string(1, '\0');
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (MasterNode::read(e.path().string() + "/cmdline") == want) return std::stoi(name);
    }
    return -1;
}

// The stand-in has blocked SIGINT, or waits for it (the wait lifts the
// block while it lasts): an interruption is now taken by the program.
bool interruptBlocked(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (has(MasterNode::read(proc + "/wchan"), "sigtimedwait")) return true;
    const std::string st = MasterNode::read(proc + "/status");
    const size_t at = st.find("SigBlk:\t");
    if (at == std::string::npos) return false;
    return (std::stoull(st.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
}

struct OrderSetup {
    std::string step, requesting = "ckstartd", job = "4711", dir, schedd = "ckschedd";
    CkptParms::ckpt_type type = CkptParms::CKPT_AND_CONTINUE;
    bool sealed = true;
    int softExceeded = 0;
};

// A master node whose starter's directory holds the product's stand-in;
// mode is the stand-in's QV_ZDCR_STANDIN.
struct CkptNode {
    MasterNode node{172};
    Peer startd, schedd;
    std::string ckpt;
    uid_t uid = 0;
    gid_t gid = 0;
    bool ready = false;
    explicit CkptNode(const std::string& mode = "") {
        struct passwd* pw = getpwnam("nobody");
        if (pw == nullptr || geteuid() != 0) return;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        std::filesystem::create_directories(node.root + "/bin");
        std::filesystem::create_symlink(QV_ZDCR_CHECKPOINT, node.root + "/bin/qv_zdcr-checkpoint");
        ckpt = node.root + "/ckpt";
        std::filesystem::create_directories(ckpt);
        node.schedd_runs_here = false;
        node.startd_runs_here = false;
        node.hosts_extra = std::string(StartdAddress) + " ckstartd\n" + ScheddAddress + " ckschedd\n";
        node.keywords["STARTER"] = node.root + "/bin/Quarv_starter";
        node.keywords["MASTER_DEBUG"] = "0x20000020200";  // D_COMMAND | D_FULLDEBUG | D_CKPT
        // The master sends to the node's daemon ports on the peers' hosts.
        const int startdPort = startd.listenTcp(StartdAddress, node.port("STARTD_STREAM_PORT"));
        const int scheddPort = schedd.listenTcp(ScheddAddress, node.port("SCHEDD_STREAM_PORT"));
        if (!mode.empty()) node.env_extra.push_back("QV_ZDCR_STANDIN=" + mode);
        node.writeConfiguration();
        setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
        node.start({"-f"});
        ready = startdPort > 0 && scheddPort > 0 &&
                MasterNode::waitUntil([&] { return !node.startedPids("Quarv_resource_mgr").empty(); }, 120) &&
                StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()) == 0;
    }
    ~CkptNode() {
        node.stop();
        StreamSecurity::reset();
        unsetenv("QV_HOSTS_FILE");
    }
    bool send(const OrderSetup& how) {
        auto* p = new ZelmarCkptParms(CMD_FROM_SCHEDD);
        p->get_ref("test");
        p->stepId = how.step.c_str();
        p->requestingMachine = how.requesting.c_str();
        p->type = how.type;
        p->jobId = how.job.c_str();
        p->ckptDir = (how.dir.empty() ? ckpt : how.dir).c_str();
        p->scheddHost = how.schedd.c_str();
        p->softLimitExceeded = how.softExceeded;
        p->ckptTimeLimit2.hard = 20;
        p->ckptTimeLimit2.soft = 1;
        p->ckptTimeLimit2.name = "ckpt_time_limit";
        auto* c = new Credential();
        c->userName(string("nobody"));
        c->uid(uid);
        c->gid(gid);
        // The parameters' reference is the only one.
        p->credential(c);
        p->setCmd(CkptOrderCmd);
        if (how.sealed) enCryptData(p, p->encryptionData());
        auto conn = PeerConnection::tcp(node.name.c_str(), node.port("MASTER_STREAM_PORT"), StartdAddress);
        bool ok = conn && conn->send(Outgoing(CkptOrderCmd).from(QV_XactStartd).to(QV_XactMaster).put([&](QvStream& s) {
            Element* e = p;
            return s.route(e) != 0;
        }));
        if (conn) conn->endOfTransmission();
        p->rel_ref("test");
        return ok;
    }
    bool logHas(const std::string& what) {
        return MasterNode::waitUntil([&] { return has(node.log(), what); }, 120);
    }
};

}  // namespace

// A checkpoint runs the program with the order's values as its arguments,
// as the owner in a process group of its own; its start goes to the startd
// that sent the order and its end, with the code, to the job's schedd. The
// tag picks the other subdirectory.
TEST(MasterCkptOrder, TheProgramRunsAsTheOwnerAndItsStartAndEndAreReported) {
    CkptNode n;
    if (n.uid == 0) GTEST_SKIP() << "running a program as another user needs root and the user nobody";
    ASSERT_TRUE(n.ready) << n.node.log() << n.node.err();
    struct Case {
        const char* what;
        const char* tag;
        CkptParms::ckpt_type type;
        const char* digit;
        bool kill;
    } cases[] = {
        {"no tag, continue", nullptr, CkptParms::CKPT_AND_CONTINUE, "0", false},
        {"tag 0, vacate", "0", CkptParms::CKPT_AND_VACATE, "1", true},
        {"tag 1, hold", "1", CkptParms::CKPT_AND_HOLD, "0", true},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string step = "ckschedd.30." + std::to_string(k++);
        std::filesystem::remove(n.ckpt + "/.zelmar_ckpt_tag");
        if (c.tag != nullptr) std::ofstream(n.ckpt + "/.zelmar_ckpt_tag") << c.tag << "\n";
        OrderSetup how;
        how.step = step;
        how.type = c.type;
        const time_t before = time(nullptr);
        ASSERT_TRUE(n.send(how));
        std::optional<Update> started = nextFor(n.startd, step);
        ASSERT_TRUE(started) << n.node.log() << n.node.err();
        EXPECT_EQ(started->event, CkptUpdateData::CKPT_START);
        EXPECT_GE(started->start, before);
        std::optional<Update> ended = nextFor(n.schedd, step);
        ASSERT_TRUE(ended) << n.node.log();
        EXPECT_EQ(ended->event, CkptUpdateData::CKPT_STATUS);
        EXPECT_EQ(ended->rc, 0) << ended->message;
        EXPECT_EQ(ended->start, started->start);
        EXPECT_GE(ended->end, ended->start);
        const std::string log = n.node.log();
        EXPECT_TRUE(has(log, "CKPT: Queueing CkptUpdateOutboundTransaction(CKPT_START) to Startd on ckstartd.\n"))
            << log;
        EXPECT_TRUE(has(log, "arg 0=" + n.node.root + "/bin/qv_zdcr-checkpoint\narg 1=4711\narg 2=" + n.ckpt +
                                 "/ckpt_" + c.digit + "\narg 3=5\n" + (c.kill ? "arg 4=-k\n" : "uid=")))
            << log;
        EXPECT_TRUE(has(log, "uid=" + std::to_string(n.uid) + " gid=" + std::to_string(n.gid) + " euid=" +
                                 std::to_string(n.uid) + " egid=" + std::to_string(n.gid) + "\n"))
            << log;
        EXPECT_TRUE(has(log, "pgrp_leader=1\n")) << log;
        // D_CKPT is on: the program's log goes beside the master's.
        EXPECT_TRUE(has(log, "log=" + n.node.root + "/log/ckptlog.")) << log;
        // The end in the log names the schedd it goes to.
        EXPECT_TRUE(has(log, "CKPT: Queueing CkptUpdateOutboundTransaction(CKPT_STATUS) to Schedd on ckschedd.\n"))
            << log;
    }
    // Without the program in the starter's directory (never one from PATH)
    // the end says so.
    std::filesystem::remove(n.node.root + "/bin/qv_zdcr-checkpoint");
    OrderSetup missing;
    missing.step = "ckschedd.30.9";
    ASSERT_TRUE(n.send(missing));
    std::optional<Update> ended = nextFor(n.schedd, missing.step);
    ASSERT_TRUE(ended) << n.node.log();
    EXPECT_EQ(ended->event, CkptUpdateData::CKPT_STATUS);
    EXPECT_EQ(ended->rc, 127);
    EXPECT_TRUE(has(ended->message, "qv_zdcr-checkpoint: Unable to exec. errno=2 [")) << ended->message;
}

// An order that lacks a value, or whose values could change what the
// command line does, ends as 2512-753 to the startd (or only a log line
// without a step id); an unsealed order is dropped before anything runs.
TEST(MasterCkptOrder, MissingOrUnsafeValuesAndUnsealedOrders) {
    CkptNode n;
    if (n.uid == 0) GTEST_SKIP() << "running a program as another user needs root and the user nobody";
    ASSERT_TRUE(n.ready) << n.node.log() << n.node.err();
    struct Case {
        const char* what;
        OrderSetup how;
        const char* reason;
    } cases[] = {
        {"no requesting machine", {"ckschedd.31.0", "", "4711", "", "ckschedd"}, "Unable to receive requesting machine."},
        {"no product job id", {"ckschedd.31.1", "ckstartd", "", "", "ckschedd"}, "Unable to receive Zelmar jobid."},
        {"an unknown schedd", {"ckschedd.31.2", "ckstartd", "4711", "", "nohost"},
         "Unable to receive name of job manager machine."},
        {"a schedd named like an option", {"ckschedd.31.3", "ckstartd", "4711", "", "-x"},
         "Unable to receive name of job manager machine."},
        {"a job id of letters", {"ckschedd.31.4", "ckstartd", "47a1", "", "ckschedd"},
         "Unsafe order: the product job id is not decimal digits."},
        {"a relative directory", {"ckschedd.31.5", "ckstartd", "4711", "ckpt/../x", "ckschedd"},
         "Unsafe order: the checkpoint directory is not a plain absolute path."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(n.send(c.how));
        std::optional<Update> failed = nextFor(n.startd, c.how.step);
        ASSERT_TRUE(failed) << n.node.log();
        EXPECT_EQ(failed->event, CkptUpdateData::CKPT_START_FAIL);
        EXPECT_TRUE(has(failed->message, "2512-753 Checkpoint of job step " + c.how.step +
                                             " failed due to an internal error (\"" + c.reason + "\", File: "))
            << failed->message;
    }
    // Without a step id the startd cannot be told.
    OrderSetup nameless;
    ASSERT_TRUE(n.send(nameless));
    EXPECT_TRUE(n.logHas("CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n"));
    EXPECT_TRUE(has(n.node.log(), "2512-753 Checkpoint of job step <unknown> failed due to an internal error (\"Unable "
                                  "to receive job step id.\""))
        << n.node.log();
    // Unsealed: refused with a line, nothing runs and nothing is sent.
    OrderSetup bare;
    bare.step = "ckschedd.31.9";
    bare.sealed = false;
    ASSERT_TRUE(n.send(bare));
    EXPECT_TRUE(n.logHas("CKPT: CkptOrder for step ckschedd.31.9 from ckstartd refused: not a daemon's sealed "
                         "order.\n"));
    EXPECT_FALSE(has(n.node.log(), "CkptOrder: step=ckschedd.31.9"));
    for (const Received& r : n.startd.received()) {
        std::optional<Update> u = updateOf(r);
        ASSERT_TRUE(u);
        EXPECT_NE(u->step, "ckschedd.31.9");
    }
    EXPECT_TRUE(n.schedd.received().empty());
}

// An abort interrupts the step's running program; one for a step without
// a program changes nothing. After an abort that carried the soft limit's
// flag, the program's exit 1 reports the soft limit.
TEST(MasterCkptOrder, AnAbortInterruptsTheRunningProgram) {
    CkptNode n("wait");
    if (n.uid == 0) GTEST_SKIP() << "running a program as another user needs root and the user nobody";
    ASSERT_TRUE(n.ready) << n.node.log() << n.node.err();
    OrderSetup idle;
    idle.step = "ckschedd.32.1";
    idle.type = CkptParms::CKPT_ABORT;
    ASSERT_TRUE(n.send(idle));
    ASSERT_TRUE(n.logHas("CKPT: CkptOrder: step=ckschedd.32.1, startd=ckstartd schedd=ckschedd.\n"));

    OrderSetup run;
    run.step = "ckschedd.32.0";
    ASSERT_TRUE(n.send(run));
    std::optional<Update> started = nextFor(n.startd, run.step);
    ASSERT_TRUE(started) << n.node.log();
    EXPECT_EQ(started->event, CkptUpdateData::CKPT_START);
    ASSERT_TRUE(n.logHas("CKPT: Invoking \"" + n.node.root + "/bin/qv_zdcr-checkpoint 4711 " + n.ckpt +
                         "/ckpt_0 5\".\n"));
    pid_t pid = -1;
    ASSERT_TRUE(MasterNode::waitUntil(
        [&] {
            pid = programPid({n.node.root + "/bin/qv_zdcr-checkpoint", "4711", n.ckpt + "/ckpt_0", "5"});
            return pid > 0 && interruptBlocked(pid);
        },
        120))
        << n.node.log();
    // The program is listed once it runs: an abort may find it only then.
    OrderSetup abort = run;
    abort.type = CkptParms::CKPT_ABORT;
    abort.softExceeded = 1;
    bool signalled = false;
    for (int i = 0; i < 600 && !signalled; ++i) {
        ASSERT_TRUE(n.send(abort));
        signalled = MasterNode::waitUntil(
            [&] { return has(n.node.log(), "CKPT: ABORT checkpoint for step ckschedd.32.0. Sending SIGINT to pid "); },
            1);
    }
    ASSERT_TRUE(signalled) << n.node.log();
    std::optional<Update> ended = nextFor(n.schedd, run.step);
    ASSERT_TRUE(ended) << n.node.log();
    EXPECT_EQ(ended->event, CkptUpdateData::CKPT_STATUS);
    EXPECT_EQ(ended->rc, 1);
    EXPECT_TRUE(has(ended->message, "Soft ckpt_time_limit limit exceeded. Soft limit 1, Hard limit 20\n"))
        << ended->message;
    // The idle step's abort sent nothing anywhere.
    for (Peer* p : {&n.startd, &n.schedd})
        for (const Received& r : p->received()) {
            std::optional<Update> u = updateOf(r);
            ASSERT_TRUE(u);
            EXPECT_NE(u->step, idle.step);
        }
    EXPECT_FALSE(has(n.node.log(), "ABORT checkpoint for step ckschedd.32.1"));
}

// A program killed by a signal reports -1 and 2512-841.
TEST(MasterCkptOrder, AProgramKilledByASignalReports841) {
    CkptNode n("signal");
    if (n.uid == 0) GTEST_SKIP() << "running a program as another user needs root and the user nobody";
    ASSERT_TRUE(n.ready) << n.node.log() << n.node.err();
    OrderSetup run;
    run.step = "ckschedd.33.0";
    ASSERT_TRUE(n.send(run));
    std::optional<Update> ended = nextFor(n.schedd, run.step);
    ASSERT_TRUE(ended) << n.node.log();
    EXPECT_EQ(ended->event, CkptUpdateData::CKPT_STATUS);
    EXPECT_EQ(ended->rc, -1);
    EXPECT_TRUE(has(ended->message, "2512-841 Checkpoint or migration failed because the process initiating the "
                                    "operation terminated abnormally (exit code = 0 signal = 9).\n"))
        << ended->message;
    EXPECT_TRUE(has(n.node.log(), "CKPT: qv_zdcr-checkpoint exits with rc=0, termsig=9, coredump=0.\n")) << n.node.log();
}

// The master's SIGTERM ends the programs it runs for jobs.
TEST(MasterCkptOrder, TheMastersShutdownEndsTheListedPrograms) {
    CkptNode n("wait");
    if (n.uid == 0) GTEST_SKIP() << "running a program as another user needs root and the user nobody";
    ASSERT_TRUE(n.ready) << n.node.log() << n.node.err();
    OrderSetup run;
    run.step = "ckschedd.34.0";
    ASSERT_TRUE(n.send(run));
    std::optional<Update> started = nextFor(n.startd, run.step);
    ASSERT_TRUE(started) << n.node.log();
    // The program runs as nobody with the step's job id as its argument.
    pid_t pid = -1;
    ASSERT_TRUE(MasterNode::waitUntil(
        [&] {
            pid = programPid({n.node.root + "/bin/qv_zdcr-checkpoint", "4711", n.ckpt + "/ckpt_0", "5"});
            return pid > 0;
        },
        120))
        << n.node.log();
    const std::string log = n.node.root + "/log/MasterLog";
    n.node.stop();
    EXPECT_TRUE(has(MasterNode::read(log), "Master::terminateUserProcesses: Sending SIGTERM to pid " +
                                               std::to_string(pid) + ".\n"))
        << MasterNode::read(log);
    EXPECT_TRUE(MasterNode::waitUntil([&] { return !n.node.running(pid); }, 120));
}
