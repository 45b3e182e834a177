// Quarv_startd as a program: its command line, start-up on a node of its
// own, its listeners, the start-up faults and SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "StartdNode.h"
#include "fwork/AllCommands.h"
#include "UnixClient.h"

namespace {

TEST(StartdProgram, CommandLineEndsEarly) {
    const struct {
        std::vector<std::string> args;
        int rc;
        const char* out;
        const char* err;
    } cases[] = {
        {{"-v"}, 0, "Quarv_startd     ", ""},
        {{"-f", "-v"}, 0, "  238\n", ""},
        {{"-x"}, 1, "", "Usage: Quarv_startd [-f] [-v] [-d] [-c <directory>]"},
        {{"-cdir"}, 1, "", "Usage: Quarv_startd [-f] [-v] [-d] [-c <directory>]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        StartdNode node;
        // Nothing of the configuration is read before these end.
        node.write("etc/Quarv.cfg", "QuarvConfig = /nonexistent/config\n");
        node.config_text = "this is not a configuration";
        node.start(c.args);
        EXPECT_EQ(node.wait(), c.rc);
        std::string out = StartdNode::read(node.root + "/stdout");
        std::string err = StartdNode::read(node.root + "/stderr");
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        if (c.rc == 0) {
            EXPECT_EQ(out.find("238\n"), out.size() - 4) << out;
        }
    }
}

TEST(StartdProgram, StartsListensAndShutsDownOnSigterm) {
    StartdNode node;
    node.config_text += "STARTD_DEBUG = 0x20000020000\n";
    node.start({"-f", "-d", "-c", node.comm()});
    ASSERT_TRUE(node.waitFor(node.log(), "**          QUARV_STARTD STARTING UP          **"))
        << StartdNode::read(node.root + "/stderr");
    std::string stream_path = node.comm() + "/startd_unix_stream";
    std::string dgram_path = node.comm() + "/startd_unix_dgram";
    struct stat st {};
    struct stat dg {};
    bool listening = false;
    // The listeners come up after the start-up's files: seconds on a busy disk.
    // The datagram socket is bound on a thread of its own, after the others.
    for (int i = 0; i < 600 && !listening; ++i) {
        listening = stat(stream_path.c_str(), &st) == 0 && node.streamPortListens() &&
                    stat(dgram_path.c_str(), &dg) == 0;
        if (!listening) usleep(50000);
    }
    EXPECT_TRUE(listening);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(S_ISSOCK(dg.st_mode));
    // "-d" drained before the log was open.
    EXPECT_NE(StartdNode::read(node.root + "/stderr").find("Got DRAIN command, type = 0.\n"), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    std::string log = StartdNode::read(node.log());
    const char* banner =
        "************************************************\n"
        "**          QUARV_STARTD STARTING UP          **\n"
        "************************************************\n\n";
    EXPECT_NE(log.find(banner), std::string::npos) << log;
    // The banner, then the switches in their order, then the children's
    // environment (the node's PATH with the system directories).
    size_t at = log.find(banner);
    for (const char* line : {"No Barrier is enabled.\n", "Resolve configured addresses enabled.\n",
                             "Connections per Network Table enabled.\n", "Separate thread to process ntbl is enabled.\n",
                             "Extra NTBL buffer is NOT enabled.\n", "VERSION handshake enabled.\n",
                             "New environment\n", "PATH=/usr/bin:/bin:/etc:/usr/etc\n"}) {
        size_t next = log.find(line, at);
        EXPECT_NE(next, std::string::npos) << line;
        if (next != std::string::npos) at = next;
    }
    // Through the starter table's wait, which has no starter to wait for.
    EXPECT_NE(log.find("Queued work completed. Exiting now.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown completed. Exiting now.\n"), std::string::npos) << log;
}

// A step's own process runs as the step's user and reaches the startd on its
// Unix stream socket; the user from the socket decides what it may send: a
// request of a step's processes is answered, an order of the schedd is not.
TEST(StartdProgram, AStepsProcessReachesTheUnixStreamWithTheUserCommandsOnly) {
    StartdNode node;
    node.start({"-f", "-c", node.comm()});
    const std::string stream_path = node.comm() + "/startd_unix_stream";
    struct stat st {};
    bool listening = false;
    for (int i = 0; i < 400 && !listening; ++i) {
        listening = stat(stream_path.c_str(), &st) == 0 && node.streamPortListens();
        if (!listening) usleep(50000);
    }
    ASSERT_TRUE(listening) << StartdNode::read(node.root + "/stderr");
    // The user traverses the node's directories as it would the real ones.
    std::filesystem::permissions(node.root, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
    constexpr uid_t nobody = 65534;
    // Taken (1), then -8: the node runs no such step.
    unixclient::Seen allowed = unixclient::talkAs(nobody, stream_path, PassOpenSocketCmd, "node23.1.0", 2);
    EXPECT_EQ(allowed.ints, (std::vector<int>{1, -8}));
    // The connection ends unanswered.
    unixclient::Seen refused = unixclient::talkAs(nobody, stream_path, KillJobCmd, "node23.1.0", 1);
    EXPECT_TRUE(refused.ints.empty());
    EXPECT_EQ(refused.rest, "");
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST(StartdProgram, ShutsDownWhenNoManagerListens) {
    StartdNode node;
    // A manager is configured, but nothing listens on its port.
    node.config_text += "RESOURCE_MGR_HOST = rm24\nRESOURCE_MGR_STREAM_PORT = 1\n";
    node.start({"-f", "-c", node.comm()});
    ASSERT_TRUE(node.waitFor(node.log(), "Configuration keyword: JOB_LIMIT_POLICY"));
    for (int i = 0; i < 600 && !node.streamPortListens(); ++i) usleep(50000);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    EXPECT_NE(StartdNode::read(node.log()).find("Shutdown completed. Exiting now.\n"), std::string::npos)
        << StartdNode::read(node.log());
}

TEST(StartdProgram, ConfigurationFaultsEndStartUp) {
    const struct {
        const char* what;
        std::string drop;  // configuration line left out
        bool no_group;
        const char* text;
    } cases[] = {
        {"starter", "STARTER = /bin/true\n", false, "No Starter executable specified in config file, aborting\n"},
        {"releasedir", "RELEASEDIR", false, "RELEASEDIR not specified in config file, aborting\n"},
        {"group", "", true, "This machine does not belong to any machine group.\n"},
        {"prolog", "", false,
         "Access error for prolog program, /nonexistent/prolog. errno = 2: No such file or directory, aborting.\n"},
        {"epilog", "", false, "/etc/Quarv.cfg. errno = 13: Permission denied, aborting\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartdNode node;
        if (!c.drop.empty()) {
            std::string& t = node.config_text;
            size_t at = t.find(c.drop);
            ASSERT_NE(at, std::string::npos);
            t.erase(at, t.find('\n', at) + 1 - at);
        }
        if (c.no_group) node.admin_text = node.name + ": type = machine\n";
        if (std::string(c.what) == "prolog") node.config_text += "JOB_PROLOG = /nonexistent/prolog\n";
        // A file of mode 0644: not executable, even for root.
        if (std::string(c.what) == "epilog") node.config_text += "JOB_EPILOG = " + node.root + "/etc/Quarv.cfg\n";
        node.start({"-f", "-c", node.comm()});
        EXPECT_EQ(node.wait(), 1);
        std::string all = StartdNode::read(node.log()) + StartdNode::read(node.root + "/stderr");
        EXPECT_NE(all.find(c.text), std::string::npos) << all;
    }
}

}  // namespace

namespace {

TEST(StartdProgram, SignalsReachTheManager) {
    const struct {
        int sig;
        const char* trace;   // in the log (full debug)
        const char* sent;    // what the manager receives; "" for nothing
        bool ends;
        int rc;
    } cases[] = {
        {SIGUSR1, "startd machine's state mode has been changed to normal.", "cmd 257 route 0x4c000101 node23", false, 0},
        {SIGUSR2, "SIGUSR2 received .", "", false, 0},
        {SIGHUP, "NVX: ", "", false, 0},
        {SIGTERM, "Received SIGTERM, killing child processes.", "cmd 27 route 0x4c00001b", true, 0},
        {SIGQUIT, "SIGQUIT occurred, shutting down startd.", "", true, 1},
        {SIGINT, "Received SIGINT.", "", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        StartdNode node;
        ASSERT_TRUE(node.startManager());
        node.config_text += "STARTD_DEBUG = 0x80000100020\n";
        node.start({"-f", "-c", node.comm()});
        ASSERT_TRUE(node.waitFor(node.log(), "QUARV_STARTD STARTING UP"));
        ASSERT_TRUE(node.waitFor(node.log(), "Configuration keyword: JOB_LIMIT_POLICY"));
        // The listeners are up once the stream port answers.
        for (int i = 0; i < 600 && !node.streamPortListens(); ++i) usleep(50000);
        kill(node.pid, c.sig);
        EXPECT_TRUE(node.waitFor(node.log(), c.trace)) << StartdNode::read(node.log());
        if (*c.sent) {
            EXPECT_TRUE(node.waitFor(node.manager(), c.sent)) << StartdNode::read(node.manager());
        }
        int rc = c.ends ? node.wait() : node.stop(SIGTERM);
        EXPECT_EQ(rc, c.rc);
        std::string log = StartdNode::read(node.log());
        if (c.sig == SIGTERM) {
            size_t a = log.find("Quarv_startd shutting down now.");
            size_t b = log.find("Shutdown completed. Exiting now.");
            EXPECT_NE(a, std::string::npos);
            EXPECT_NE(b, std::string::npos);
            EXPECT_LT(a, b);
            // The shutdown releases only a configuration hold of its own, and
            // takes the lock for good before it ends.
            size_t none = log.find("Configuration lock not held by this thread, nothing released", a);
            size_t taken = log.rfind("Got Configuration write lock");
            EXPECT_LT(none, taken);
            EXPECT_LT(taken, b);
            EXPECT_GT(taken, a);
        }
    }
}

}  // namespace

namespace {

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits the real verification delay.
TEST(StartdProgram, VerificationUntilAcknowledged) {
    StartdNode node;
    ASSERT_TRUE(node.startManager(2));
    node.config_text += "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nSTARTD_DEBUG = 0x100000\n";
    node.start({"-f", "-c", node.comm()});
    ASSERT_TRUE(node.waitFor(node.log(), "Configuration keyword: JOB_LIMIT_POLICY"));
    // Nothing is asked before the delay has passed.
    ASSERT_TRUE(node.waitFor(node.log(), "Queuing startd verification request", 40));
    EXPECT_NE(StartdNode::read(node.log()).find("Queuing startd verification request"), std::string::npos);
    ASSERT_TRUE(node.waitFor(node.manager(), "cmd 263 route 0x4c000107 0\n", 20));
    ASSERT_TRUE(node.waitFor(node.manager(), "ack264 1\n", 20))
        << StartdNode::read(node.manager()) << StartdNode::read(node.root + "/manager.err") << StartdNode::read(node.log());
    ASSERT_TRUE(node.waitFor(node.log(), "Startd verification request has been acknowledged by rm24."));
    // A few more ticks: at most the request already under way follows.
    int after = countOf(StartdNode::read(node.manager()), "cmd 263 ");
    std::string log = StartdNode::read(node.log());
    int queued = countOf(log, "Queuing startd verification request");
    sleep(3);
    EXPECT_EQ(countOf(StartdNode::read(node.log()), "Queuing startd verification request"), queued);
    EXPECT_LE(countOf(StartdNode::read(node.manager()), "cmd 263 "), after + 1);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace

namespace {

pid_t parentOf(pid_t p) {
    std::string stat = StartdNode::read("/proc/" + std::to_string(p) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    char state;
    int ppid = -1;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

TEST(StartdProgram, OrphanShutsDownInOrder) {
    StartdNode node;
    ASSERT_TRUE(node.startManager());
    node.config_text += "POLLING_FREQUENCY = 1\n";
    pid_t orphan = node.startOrphan({"-f", "-c", node.comm()});
    ASSERT_GT(orphan, 0);
    pid_t parent = -1;
    for (int i = 0; i < 100 && (parent = parentOf(orphan)) != 1 && parent > 0; ++i) usleep(10000);
    if (parent != 1) {
        kill(orphan, SIGKILL);
        GTEST_SKIP() << "the re-parented startd's parent is " << parent << ", not process 1";
    }
    EXPECT_TRUE(node.waitFor(node.log(), "Quarv_startd has been orphaned! startd will shutdown.\n"))
        << StartdNode::read(node.log());
    EXPECT_TRUE(node.waitFor(node.manager(), "cmd 27 route 0x4c00001b"));
    EXPECT_TRUE(node.waitFor(node.log(), "Shutdown completed. Exiting now.\n"));
    // Its exit code goes to its new parent; it is gone.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = kill(orphan, 0) != 0;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
    if (!gone) kill(orphan, SIGKILL);
}

}  // namespace

namespace {

TEST(StartdProgram, FirstReportReachesTheResourceManager) {
    StartdNode node;
    ASSERT_TRUE(node.startManager());
    node.config_text += "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
    node.start({"-f", "-c", node.comm()});
    EXPECT_TRUE(node.waitFor(node.manager(), "cmd 20 route 0x4c000014", 20))
        << StartdNode::read(node.manager()) << StartdNode::read(node.log());
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
