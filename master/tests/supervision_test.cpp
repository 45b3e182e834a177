// Supervision with the real program: command lines, deaths and restarts,
// obituaries, the restart limit, and the signals the master handles. The
// fake daemon plays every slot; its journal shows what reached it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "MasterNode.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string argvOf(MasterNode& node, const std::string& daemon) {
    auto starts = node.events(daemon, "start");
    return starts.empty() ? std::string() : starts.back()["argv"];
}

// Each child journals its own start, in no fixed order: a test waits for
// every daemon it uses.
bool started(MasterNode& node, const std::string& daemon, size_t n) {
    return MasterNode::waitUntil([&] { return node.startedPids(daemon).size() >= n; });
}

// The last signal in a daemon's journal, once there is one (a daemon
// journals a signal a moment after it was sent, maybe after the master
// ended); "" when none came within the bound.
std::string lastSignal(MasterNode& node, const std::string& daemon) {
    MasterNode::waitUntil([&] { return !node.events(daemon, "signal").empty(); });
    auto signals = node.events(daemon, "signal");
    return signals.empty() ? std::string() : signals.back()["signal"];
}

const char* const All[] = {"Quarv_negotiator", "Quarv_schedd", "Quarv_startd", "Quarv_resource_mgr"};

TEST(MasterSupervision, CommandLines) {
    struct Row {
        std::vector<std::string> options;
        std::string core;  // core dump directory of the schedd and startd
        std::string schedd, startd;
    } rows[] = {
        {{"-f"}, "", "Quarv_schedd,-f,-c,@", "Quarv_startd,-f,-c,@"},
        {{"-f", "-d"}, "", "Quarv_schedd,-f,-c,@", "Quarv_startd,-f,-d,-c,@"},
        {{"-f", "-d"}, "/tmp/cores", "Quarv_schedd,-f,-c,@,-C,/tmp/cores", "Quarv_startd,-f,-d,-C,/tmp/cores,-c,@"},
        {{"-f"}, "/tmp/cores", "Quarv_schedd,-f,-c,@,-C,/tmp/cores", "Quarv_startd,-f,-C,/tmp/cores,-c,@"},
    };
    int n = 71;
    for (const Row& r : rows) {
        MasterNode node(n++);
        SCOPED_TRACE(node.name);
        node.keywords["SCHEDD_COREDUMP_DIR"] = r.core;
        node.keywords["STARTD_COREDUMP_DIR"] = r.core;
        pid_t m = node.start(r.options);
        for (const char* d : All) ASSERT_TRUE(started(node, d, 1)) << d << node.log();
        // The last start's log line is written before its child journals.
        ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "Quarv_resource_mgr started, pid = "); }));
        auto expand = [&](std::string s) { return s.replace(s.find('@'), 1, node.root + "/comm"); };
        EXPECT_EQ(argvOf(node, "Quarv_schedd"), expand(r.schedd));
        EXPECT_EQ(argvOf(node, "Quarv_startd"), expand(r.startd));
        // The same in the kernel's view of the child.
        pid_t s = node.startedPids("Quarv_startd").back();
        std::string cmd = node.read("/proc/" + std::to_string(s) + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ',';
        EXPECT_EQ(cmd, expand(r.startd) + ",");
        // Started in index order, with their log lines and error-log records.
        const std::string log = node.log();
        size_t last = 0;
        for (const char* d : All) {
            size_t p = log.find(std::string(d) + " started, pid = ");
            ASSERT_NE(p, std::string::npos) << d;
            EXPECT_GT(p, last) << d;
            last = p;
            EXPECT_TRUE(has(node.errorLog(), std::string("Started ") + d + ", pid and pgroup = ")) << node.errorLog();
        }
        // The clean environment: the master's path, the node's name.
        auto start = node.events("Quarv_schedd", "start").back();
        EXPECT_EQ(start["node"], node.name);
        EXPECT_EQ(start["ppid"], std::to_string(m));
    }
}

TEST(MasterSupervision, DeathsRestartsAndObituaries) {
    MasterNode node(75);
    node.keywords["OBITUARY_LOG_LENGTH"] = "3";
    {
        std::ofstream log(node.root + "/log/ScheddLog");
        for (int i = 1; i <= 10; ++i) log << "schedd line " << i << "\n";
    }
    node.start({"-f"});
    for (const char* d : All) ASSERT_TRUE(started(node, d, 1)) << d << node.log();

    // An outside SIGTERM: an orderly exit 0 while the master still wants the
    // daemon: an obituary and an immediate restart.
    pid_t schedd = node.startedPids("Quarv_schedd").back();
    kill(schedd, SIGTERM);
    ASSERT_TRUE(started(node, "Quarv_schedd", 2)) << node.log();
    EXPECT_NE(node.startedPids("Quarv_schedd").back(), schedd);
    ASSERT_TRUE(MasterNode::waitUntil([&] { return node.mails().size() == 1; })) << node.log();
    const std::string mail = node.mails()[0];
    EXPECT_TRUE(has(mail, "Subject: Quarvel Problem")) << mail;
    EXPECT_TRUE(has(mail, "\"Quarv_schedd (configured as " + node.fake + ")\" on \"" + node.name +
                              "\" exited with status 0.\n\n"))
        << mail;
    const std::string block = "***** The last 3 lines of the \"Quarv_schedd\" logfile follow: *****\n\n"
                              "schedd line 8\nschedd line 9\nschedd line 10\n\n"
                              " ***** End of the last 3 lines of the \"Quarv_schedd\" logfile *****\n";
    EXPECT_TRUE(has(mail, block)) << mail;
    // No helper file beside the log.
    EXPECT_FALSE(std::filesystem::exists(node.root + "/log/ScheddLog.temp"));
    EXPECT_TRUE(has(node.errorLog(), "The Quarv_schedd (process " + std::to_string(schedd) + ") died."));

    // SIGKILL: a restart and no obituary.
    pid_t startd = node.startedPids("Quarv_startd").back();
    kill(startd, SIGKILL);
    ASSERT_TRUE(started(node, "Quarv_startd", 2)) << node.log();
    EXPECT_TRUE(has(node.log(), "\"Quarv_startd\" on \"" + node.name + "\" died due to signal 9, attempting to restart\n"));
    EXPECT_EQ(node.mails().size(), 1u);
}

// A death by signal 11 (the fake daemon on demand): the obituary says so.
// The restart count is above 0 after the first death, so the second mail
// comes from a fresh node.
TEST(MasterSupervision, DeathBySignal) {
    MasterNode node(76);
    node.start({"-f"});
    ASSERT_TRUE(started(node, "Quarv_negotiator", 1)) << node.log();
    node.control("Quarv_negotiator", "signal=11");
    kill(node.startedPids("Quarv_negotiator").back(), SIGUSR1);
    ASSERT_TRUE(MasterNode::waitUntil([&] { return node.mails().size() == 1; })) << node.log();
    EXPECT_TRUE(has(node.mails()[0], "\"Quarv_negotiator\" on \"" + node.name + "\" died due to signal 11\n\n"))
        << node.mails()[0];
    node.control("Quarv_negotiator", "");
}

// RESTARTS_PER_HOUR 2: two quick deaths are restarted, the third mails
// "HELP!" and shuts the node down.
TEST(MasterSupervision, RestartLimitShutsTheNodeDown) {
    MasterNode node(77);
    node.keywords["RESTARTS_PER_HOUR"] = "2";
    node.start({"-f"});
    for (const char* d : All) ASSERT_TRUE(started(node, d, 1)) << d << node.log();
    // Every start of the schedd from now on dies at once.
    node.control("Quarv_schedd", "exit=3");
    kill(node.startedPids("Quarv_schedd").back(), SIGUSR1);
    pid_t master = node.masterPid();
    EXPECT_EQ(MasterNode::waitExit(master), 0) << node.log();
    const std::string log = node.log();
    EXPECT_EQ(count(log, "Quarv_schedd started, pid = "), 3u) << log;
    EXPECT_TRUE(has(log, "Quarv_schedd daemon exceeded Restarts_Per_Hour\n")) << log;
    auto mails = node.mails();
    ASSERT_EQ(mails.size(), 2u);  // the first death's obituary, then the limit
    EXPECT_TRUE(has(mails[0], "exited with status 3.")) << mails[0];
    EXPECT_TRUE(has(mails[1], "HELP!\n\nThe Quarv_master Daemon on [" + node.name +
                                  "] has exceeded 2 restarts/hour for [Quarv_schedd]\nQuarvel will be terminated.\n"))
        << mails[1];
    // The node is down: every other daemon got SIGTERM.
    for (const char* d : {"Quarv_negotiator", "Quarv_startd", "Quarv_resource_mgr"})
        EXPECT_EQ(lastSignal(node, d), "15") << d;
}

// A program removed after its validation: the restart's child cannot
// execute it, says so on its standard error and ends with 127, a death
// counted against the limit like any other.
TEST(MasterSupervision, ProgramRemovedAfterValidation) {
    MasterNode node(82);
    const std::string program = node.root + "/etc/negotiator";
    std::filesystem::copy_file(node.fake, program);
    node.keywords["NEGOTIATOR"] = program;
    node.keywords["RESTARTS_PER_HOUR"] = "2";
    // The log on the terminal, where the children's standard error goes.
    node.start({"-f", "-t"});
    for (const char* d : All) ASSERT_TRUE(started(node, d, 1)) << d << node.err();
    std::filesystem::remove(program);
    kill(node.startedPids("Quarv_negotiator").back(), SIGKILL);
    EXPECT_EQ(MasterNode::waitExit(node.masterPid()), 0) << node.err();
    const std::string err = node.err();
    EXPECT_EQ(count(err, "Error: exec of Quarv_negotiator process failed, errno = 2.\n"), 2u) << err;
    EXPECT_EQ(count(err, "\"Quarv_negotiator (configured as " + program + ")\" on \"" + node.name +
                             "\" exited with status 127, attempting to restart.\n"),
              2u)
        << err;
    EXPECT_TRUE(has(err, "Quarv_negotiator daemon exceeded Restarts_Per_Hour\n")) << err;
    // (No obituary after the first death: its restart is still counted.)
    auto mails = node.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(has(mails[0], "HELP!")) << mails[0];
    EXPECT_EQ(node.startedPids("Quarv_negotiator").size(), 1u);
}

// With PUBLISH_OBITUARIES off no obituary, only the limit's mail; with no
// administrator no mail at all (and the parameter check ends the node).
TEST(MasterSupervision, NoMailWithoutObituariesOrAdministrators) {
    for (int without_admin = 0; without_admin < 2; ++without_admin) {
        MasterNode node(78 + without_admin);
        SCOPED_TRACE(node.name);
        node.keywords["RESTARTS_PER_HOUR"] = "1";
        if (without_admin)
            node.keywords["QUARV_ADMIN"] = "";
        else
            node.keywords["PUBLISH_OBITUARIES"] = "false";
        node.start({"-f"});
        if (!without_admin) {
            for (const char* d : All) ASSERT_TRUE(started(node, d, 1)) << d << node.log();
            node.control("Quarv_schedd", "exit=4");
            kill(node.startedPids("Quarv_schedd").back(), SIGUSR1);
        }
        // With QUARV_ADMIN empty the parameter check shuts the node down.
        EXPECT_EQ(MasterNode::waitExit(node.masterPid()), 0) << node.log();
        if (!without_admin) {
            EXPECT_TRUE(has(node.log(), "Quarv_schedd daemon exceeded Restarts_Per_Hour\n")) << node.log();
            auto mails = node.mails();
            ASSERT_EQ(mails.size(), 1u);
            EXPECT_TRUE(has(mails[0], "HELP!"));
        } else {
            EXPECT_TRUE(has(node.log(), "QUARV_ADMIN not specified in config file\n")) << node.log();
            EXPECT_TRUE(has(node.errorLog(), "QUARV_ADMIN not specified in config file. Exiting")) << node.errorLog();
            EXPECT_TRUE(node.mails().empty());
        }
    }
}

// The region manager runs on the node that is first in its region's manager
// list, its region named by its machine stanza or else its machine group,
// and is supervised like the others. The resource manager comes after it in
// the start order, so its start line closes the decision.
TEST(MasterSupervision, TheFirstHostOfItsRegionRunsTheRegionManager) {
    struct Row {
        const char* what;
        const char* machine_region;  // the machine stanza's region ("" none)
        const char* group_region;    // the machine group's region ("" none)
        bool first;                  // this node first in the list, else second
        bool runs;
    } rows[] = {
        {"first, the region from the machine stanza", "north", "", true, true},
        {"first, the region from the machine group", "", "north", true, true},
        {"the stanza's region wins over the group's", "south", "north", true, false},
        {"second in the list", "north", "", false, false},
        {"in no region", "", "", true, false},
    };
    int n = 171;
    for (const Row& r : rows) {
        MasterNode node(n++);
        SCOPED_TRACE(r.what);
        node.keywords["REGION_MGR"] = node.fake;
        node.keywords["REGION_MGR_LOG"] = node.root + "/log/RegionMgrLog";
        const std::string other = "mn" + std::to_string(n + 100);
        node.hosts_extra = "127.0.0." + std::to_string(n + 100) + " " + other + "\n";
        std::string stanza = node.name + ": type = machine\n  machine_group = frame1\n  schedd_runs_here = true\n"
                                         "  startd_runs_here = true\n";
        if (*r.machine_region != '\0') stanza += std::string("  region = ") + r.machine_region + "\n";
        // The default stanza goes to a name of no host; this node's is above.
        node.machine_stanza = node.name + "_unused";
        node.admin_extra = stanza + other + ": type = machine\n  machine_group = frame1\n";
        const std::string list = r.first ? node.name + " " + other : other + " " + node.name;
        node.admin_extra += "north: type = region\n  region_mgr_list = " + list +
                            "\nsouth: type = region\n  region_mgr_list = " + other + "\n";
        node.writeConfiguration();
        if (*r.group_region != '\0') {
            // The machine group stanza carries the region.
            std::string admin = MasterNode::read(node.root + "/etc/Quarv_admin");
            const std::string g = "frame1: type = machine_group\n";
            admin.replace(admin.find(g), g.size(), g + "  region = " + r.group_region + "\n");
            std::ofstream(node.root + "/etc/Quarv_admin", std::ios::trunc) << admin;
        }
        node.start({"-f"});
        ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "Quarv_resource_mgr started, pid = "); }))
            << node.log();
        EXPECT_TRUE(has(node.log(), std::string(" - RegMgr_runs_here = ") + (r.runs ? "true" : "false") + "\n"))
            << node.log();
        if (!r.runs) {
            EXPECT_TRUE(node.startedPids("Quarv_region_mgr").empty());
            continue;
        }
        ASSERT_TRUE(started(node, "Quarv_region_mgr", 1)) << node.log();
        EXPECT_EQ(argvOf(node, "Quarv_region_mgr"), "Quarv_region_mgr,-f,-c," + node.root + "/comm");
        // A death brings a restart.
        pid_t regmgr = node.startedPids("Quarv_region_mgr").back();
        kill(regmgr, SIGKILL);
        ASSERT_TRUE(started(node, "Quarv_region_mgr", 2)) << node.log();
        EXPECT_NE(node.startedPids("Quarv_region_mgr").back(), regmgr);
    }
}

TEST(MasterSignals, HupIntUsr2TermAndQuit) {
    MasterNode node(80);
    node.start({"-f"});
    for (const char* d : All) ASSERT_TRUE(started(node, d, 1)) << d << node.log();
    pid_t master = node.masterPid();

    // SIGUSR2 reaches every daemon; SIGUSR1 changes nothing.
    kill(master, SIGUSR1);
    kill(master, SIGUSR2);
    for (const char* d : All) EXPECT_EQ(lastSignal(node, d), "12") << d;

    // SIGHUP after the schedd was switched off: the schedd gets SIGTERM and
    // is not restarted, the others SIGHUP.
    node.schedd_runs_here = false;
    node.writeConfiguration();
    kill(master, SIGHUP);
    for (const char* d : All)
        ASSERT_TRUE(MasterNode::waitUntil([&] { return node.events(d, "signal").size() == 2; })) << d << node.log();
    EXPECT_EQ(node.events("Quarv_schedd", "signal").back()["signal"], "15");
    for (const char* d : {"Quarv_negotiator", "Quarv_startd", "Quarv_resource_mgr"})
        EXPECT_EQ(node.events(d, "signal").back()["signal"], "1") << d;
    // Switched on again: it starts.
    node.schedd_runs_here = true;
    node.writeConfiguration();
    kill(master, SIGHUP);
    ASSERT_TRUE(started(node, "Quarv_schedd", 2)) << node.log();

    // SIGINT: every daemon is killed and restarted on a new pid; the master
    // goes on.
    std::map<std::string, size_t> before;
    for (const char* d : All) before[d] = node.startedPids(d).size();
    kill(master, SIGINT);
    for (const char* d : All) ASSERT_TRUE(started(node, d, before[d] + 1)) << d << node.log();
    EXPECT_TRUE(node.running(master));

    // Two SIGTERMs: one shutdown, every daemon gets SIGTERM, nothing left.
    kill(master, SIGTERM);
    kill(master, SIGTERM);
    EXPECT_EQ(MasterNode::waitExit(master), 0);
    for (const char* d : All) {
        pid_t p = node.startedPids(d).back();
        EXPECT_TRUE(MasterNode::waitUntil([&] { return !node.running(p); })) << d;
        EXPECT_EQ(lastSignal(node, d), "15") << d;
    }
    // One shutdown: each daemon's last run got one SIGTERM. (Two SIGTERMs
    // sent at once may reach the master as one.)
    EXPECT_GE(count(node.log(), "Received SIGTERM, shutting down master...\n"), 1u);
    for (const char* d : All) {
        const std::string pid = std::to_string(node.startedPids(d).back());
        size_t terms = 0;
        for (auto& e : node.events(d, "signal"))
            if (e["pid"] == pid && e["signal"] == "15") ++terms;
        EXPECT_EQ(terms, 1u) << d;
    }
}

TEST(MasterSignals, QuitActsAsTerm) {
    MasterNode node(81);
    node.start({"-f"});
    for (const char* d : All) ASSERT_TRUE(started(node, d, 1)) << d;
    pid_t master = node.masterPid();
    kill(master, SIGQUIT);
    EXPECT_EQ(MasterNode::waitExit(master), 0);
    EXPECT_TRUE(has(node.log(), "Received SIGQUIT, shutting down master...\n"));
    for (const char* d : All) EXPECT_EQ(lastSignal(node, d), "15") << d;
}

}  // namespace
