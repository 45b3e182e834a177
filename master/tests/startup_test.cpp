// The start-up hand-shake between the starter and the master, and the
// start-ups the master refuses, with the real program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "MasterNode.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The starter sees the banner and the resource manager, then gets control
// back (0) while the master runs on and starts its daemons.
TEST(MasterStartup, StarterSeesBannerAndIsReleased) {
    MasterNode node(63);
    pid_t starter = node.start({});
    ASSERT_EQ(MasterNode::waitExit(starter), 0) << node.err();
    EXPECT_TRUE(has(node.out(), "Quarv_master     1.0.0.0")) << node.out();
    EXPECT_TRUE(has(node.out(), "ResourceManager = " + node.name + "\n")) << node.out();
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_startd").empty(); })) << node.log();
    EXPECT_GT(node.masterPid(), 0);
}

// "-q": no banner and no resource manager line, but the checks run (a port
// in use still ends the start).
TEST(MasterStartup, QuietStillChecks) {
    MasterNode node(64);
    pid_t starter = node.start({"-q"});
    ASSERT_EQ(MasterNode::waitExit(starter), 0) << node.err();
    EXPECT_EQ(node.out(), "");
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_schedd").empty(); })) << node.log();
    node.stop();

    // The schedd's and the startd's ports taken on the node's address: one
    // heading pair, a line per port in the check's order, and the end.
    std::vector<int> fds;
    for (const char* port : {"SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT"}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(node.port(port)));
        inet_pton(AF_INET, node.address.c_str(), &a.sin_addr);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(fd, 4), 0);
        fds.push_back(fd);
    }
    starter = node.start({"-q"});
    EXPECT_EQ(MasterNode::waitExit(starter), 1);
    for (int fd : fds) close(fd);
    const std::string err = node.err();
    const std::string heading =
        "Quarvel daemons are already running on this machine or the ports they require are already in use.\n"
        "The following daemons must be killed, or the corresponding ports made available, before startup can "
        "continue:\n";
    std::string lines = heading + "\tQuarv_startd, port ";
    lines += std::to_string(node.port("STARTD_STREAM_PORT"));
    lines += "\n\tQuarv_schedd, port ";
    lines += std::to_string(node.port("SCHEDD_STREAM_PORT"));
    lines += "\nQuarvel not started.\n";
    EXPECT_TRUE(has(err, lines)) << err;
    EXPECT_EQ(err.find(heading), err.rfind(heading)) << err;
    EXPECT_EQ(node.startedPids("Quarv_schedd").size(), 1u);
}

// "-n": no banner, no daemon, and the starter waits until the master ends.
TEST(MasterStartup, NoDaemonsKeepsTheStarterWaiting) {
    MasterNode node(65);
    pid_t starter = node.start({"-n"});
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        return has(node.log(), "NOT Starting \"" + node.fake + "\" because the -n option was specified.\n");
    })) << node.log();
    EXPECT_TRUE(node.running(starter));
    EXPECT_EQ(node.out(), "");
    pid_t master = node.masterPid();
    ASSERT_GT(master, 0);
    ASSERT_NE(master, starter);
    kill(master, SIGTERM);
    EXPECT_EQ(MasterNode::waitExit(starter), 0);
    EXPECT_TRUE(node.startedPids("Quarv_schedd").empty());
    // Each runnable daemon: one "NOT Starting" line (the negotiator, schedd,
    // startd and resource manager all run the fake daemon).
    const std::string log = node.log();
    size_t n = 0;
    for (size_t p = log.find("NOT Starting"); p != std::string::npos; p = log.find("NOT Starting", p + 1)) ++n;
    EXPECT_EQ(n, 4u);
}

// "-r" (a recycled master) releases its starter at once: no banner.
TEST(MasterStartup, RecycledReleasesAtOnce) {
    MasterNode node(66);
    pid_t starter = node.start({"-r"});
    EXPECT_EQ(MasterNode::waitExit(starter), 0);
    EXPECT_EQ(node.out(), "");
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_schedd").empty(); })) << node.log();
}

// A user who is not root: refused before anything is read.
TEST(MasterStartup, RefusedToAUser) {
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    MasterNode node(87);
    node.writeConfiguration();
    node.run_as = nobody->pw_uid;
    // The record goes to the default error log under the system root; the
    // user may write there.
    char tmpl[] = "/tmp/qv-master-sysroot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string sysroot = tmpl;
    const std::string errlog_dir = sysroot + "/var/log/quarvel";
    std::filesystem::create_directories(errlog_dir);
    std::filesystem::permissions(sysroot, std::filesystem::perms(0755));
    ASSERT_EQ(chown(errlog_dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    node.env_extra.push_back("QV_SYSROOT=" + sysroot);
    pid_t m = node.start({"-f"});
    EXPECT_EQ(MasterNode::waitExit(m), 1);
    EXPECT_TRUE(has(node.err(), "The Quarv_master binary must be owned by root and have its set-user-id bit set.\n"))
        << node.err();
    EXPECT_TRUE(node.startedPids("Quarv_schedd").empty());
    const std::string errlog = node.read(errlog_dir + "/HolvikErrorLog");
    EXPECT_TRUE(has(errlog, " 0x7e329831 " + node.program + " owner must be root, and set-user-id bit set. Exiting."))
        << errlog;
    std::filesystem::remove_all(sysroot);
}

// Refusals: each logs its lines and ends as the table says; the starter
// gets the master's exit code.
TEST(MasterStartup, Refusals) {
    struct Row {
        const char* what;
        std::function<void(MasterNode&)> setup;
        std::vector<std::string> lines;  // in the log (or standard error)
        int rc;
        bool mail;
        const char* error_log = "";  // a record of the system error log
    } rows[] = {
        // The starter was released before this check: it gets 0.
        {"START_DAEMONS false", [](MasterNode& n) { n.keywords["START_DAEMONS"] = "false"; },
         {"START_DAEMONS flag was set to False.  Exiting.\n"}, 0, false,
         " 0xaf2764d6 START_DAEMONS flag was set to False. Exiting.\n"},
        {"no resource manager", [](MasterNode& n) { n.keywords["RESOURCE_MGR_LIST"] = ""; },
         {"Cannot get name of Primary Resource Manager. Cannot continue.\n"}, 0, false},
        {"versions differ",
         [](MasterNode& n) {
             for (const char* d : {"scheduler", "resmgr"})
                 std::filesystem::create_directories(n.root + "/sys/opt/tarselqv/Quarv/" + d);
             std::ofstream(n.root + "/sys/opt/tarselqv/Quarv/scheduler/vrmfFile") << "1.2.0.0\n";
             std::ofstream(n.root + "/sys/opt/tarselqv/Quarv/resmgr/vrmfFile") << "1.3.0.0\n";
             n.env_extra.push_back("QV_SYSROOT=" + n.root + "/sys");
         },
         {"Quarvel cannot start because different versions of the scheduler and resource manager are installed on "
          "this machine:\n\tScheduler version = 1.2.0.0\tResource manager version = 1.3.0.0"},
         0, false},
        {"communication directory",
         [](MasterNode& n) { std::filesystem::permissions(n.root + "/comm", std::filesystem::perms(0700)); },
         {"Access is not permitted for all users to the communication directory ",
          "Quarvel daemons cannot run on ", "The \"COMM\" keyword in the configuration file must be changed on "},
         1, true},
    };
    int n = 67;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MasterNode node(n++);
        r.setup(node);
        pid_t starter = node.start({});
        EXPECT_EQ(MasterNode::waitExit(starter), r.rc) << node.err() << node.log();
        // The master itself ends (it may have been released first).
        EXPECT_TRUE(MasterNode::waitUntil([&] { return node.masterPid() < 0; })) << node.log();
        const std::string all = node.err() + node.log();
        for (const std::string& l : r.lines) EXPECT_TRUE(has(all, l)) << l << "\n" << all;
        EXPECT_TRUE(node.startedPids("Quarv_schedd").empty());
        if (*r.error_log) {
            EXPECT_TRUE(has(node.errorLog(), r.error_log)) << node.errorLog();
        }
        if (r.mail) {
            auto mails = node.mails();
            ASSERT_EQ(mails.size(), 1u);
            EXPECT_TRUE(has(mails[0], "Subject: Quarvel Problem"));
            for (const std::string& l : r.lines) EXPECT_TRUE(has(mails[0], l)) << mails[0];
        }
    }
}

}  // namespace
