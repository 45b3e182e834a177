// The master's parameter checks with the real program: refused
// environments and settings, the RAS log, TIME-WAIT recycling around the
// stop, and the 169 announcement of a node that runs neither startd nor
// schedd.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "MasterNode.h"
#include "fwork/StreamSecurity.h"
#include "standins/peer/Peer.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

const char* const Terminated = "Quarvel will be terminated";

// Each row runs a node in the foreground with its log on the terminal; a
// refused row ends by the orderly shutdown (0) without starting a daemon, an
// accepted one starts its daemons.
TEST(MasterParams, RefusalsAndAcceptedValues) {
    struct Row {
        const char* what;
        // Runs on the fresh node before its configuration is written and the master started, so it
        // can change keywords, stanzas, hosts and environment alike.
        std::function<void(MasterNode&)> setup;
        // Each text must appear somewhere in standard error, in no particular order. An '@' stands
        // for the node's root directory, which is known only once the row's node exists.
        std::vector<std::string> lines;
        // Also picks what the row waits for: the master's exit when true, a started resource
        // manager when false.
        bool refused;
        size_t terminated;  // "Quarvel will be terminated" lines at least
        // Looked for in the node's error log, with '@' filled in as in the lines; "" skips the
        // check.
        const char* error_log;
    } rows[] = {
        {"MALLOCTYPE alone", [](MasterNode& n) { n.env_extra = {"MALLOCTYPE=buckets"}; },
         {"MALLOCTYPE = buckets\n", "Quarvel daemons cannot be run with environment variable MALLOCTYPE set. Quarvel has "
                                    "NOT been started.\n"},
         true, 0, ""},
        {"MALLOCTYPE as QV_MALLOCTYPE",
         [](MasterNode& n) { n.env_extra = {"MALLOCTYPE=buckets", "QV_MALLOCTYPE=buckets"}; }, {}, false, 0, ""},
        {"MALLOCTYPE empty", [](MasterNode& n) { n.env_extra = {"MALLOCTYPE="}; }, {}, false, 0, ""},
        {"LDR_CNTRL large pages", [](MasterNode& n) { n.env_extra = {"LDR_CNTRL=LARGE_PAGE_DATA=Y"}; },
         {"LDR_CNTRL = LARGE_PAGE_DATA=Y\n", "Quarvel daemons cannot be run with large pages enabled.\n"}, true, 0, ""},
        {"LDR_CNTRL other", [](MasterNode& n) { n.env_extra = {"LDR_CNTRL=large_page_data=n"}; }, {}, false, 0, ""},
        {"VKSEC", [](MasterNode& n) { n.keywords["SEC_ENABLEMENT"] = "vksec"; },
         {"Quarv_master: 2512-047 Version 1.0.0.0 of Quarvel for Linux does not support VKSEC security.\n"}, true, 1,
         ""},
        {"DCE", [](MasterNode& n) { n.keywords["DCE_ENABLEMENT"] = "true"; },
         {"Quarv_master: 2512-047 Version 1.0.0.0 of Quarvel for Linux does not support DCE security.\n"}, true, 1, ""},
        {"DCE and VKSEC",
         [](MasterNode& n) {
             // Two refusals in one run: each must print its own line and its own termination line,
             // so the first may not cut the checks short. The value is upper case here and lower
             // case in the row with VKSEC alone, and both are refused.
             n.keywords["DCE_ENABLEMENT"] = "true";
             n.keywords["SEC_ENABLEMENT"] = "VKSEC";
         },
         {"does not support DCE security.\n", "does not support VKSEC security.\n"}, true, 2, ""},
        {"MASTER missing", [](MasterNode& n) { n.keywords["MASTER"] = ""; },
         {"MASTER not specified in config file.\n"}, true, 1, "MASTER not specified in config file. Exiting"},
        {"MASTER not executable", [](MasterNode& n) { n.keywords["MASTER"] = n.root + "/etc/Quarv.cfg"; },
         {"MASTER=" + std::string("@/etc/Quarv.cfg: cannot execute, accessx rc = -1, errno = 13\n")}, true, 1,
         "MASTER=@/etc/Quarv.cfg: cannot execute. Exiting"},
        {"QUARV_ADMIN empty", [](MasterNode& n) { n.keywords["QUARV_ADMIN"] = ""; },
         {"QUARV_ADMIN not specified in config file\n"}, true, 1, "QUARV_ADMIN not specified in config file. Exiting"},
        {"unknown administrative user", [](MasterNode& n) { n.user_id = "qv_no_such_user"; },
         {"Quarv_master: 2512-712 Quarvel daemons cannot be run while QuarvUserid \"qv_no_such_user\" is not in "
          "/etc/passwd file.\n"},
         true, 1, ""},
        {"off the machine list",
         [](MasterNode& n) {
             // The machine stanza goes to another name, which gets an address of its own in the
             // hosts file, so this node's host is left without a stanza while machine
             // authentication is on.
             n.machine_stanza = "othernode";
             n.keywords["MACHINE_AUTHENTICATE"] = "true";
             n.hosts_extra = "127.0.0.250 othernode\n";
         },
         {"Quarvel cannot continue; this host not in machine list\n"}, true, 0,
         "This machine is not in machine list. Exiting"},
        {"several at once",
         [](MasterNode& n) {
             // Two settings at fault must give two termination lines; the error log is not looked
             // at in this row.
             n.keywords["MASTER"] = "";
             n.keywords["QUARV_ADMIN"] = "";
         },
         {"MASTER not specified in config file.\n", "QUARV_ADMIN not specified in config file\n"}, true, 2, ""},
        // The startd is started only with a starter it can execute.
        {"starter not executable", [](MasterNode& n) { n.keywords["STARTER"] = n.root + "/etc/Quarv.cfg"; },
         {"Quarv_starter=@/etc/Quarv.cfg: cannot execute. accessx rc = -1, errno = 13\n"}, true, 1,
         "Quarv_starter=@/etc/Quarv.cfg: cannot execute."},
        {"restart limit above 120", [](MasterNode& n) { n.keywords["RESTARTS_PER_HOUR"] = "121"; },
         {"Reduced RESTARTS_PER_HOUR to 120\n"}, false, 0, ""},
        {"negative restart limit", [](MasterNode& n) { n.keywords["RESTARTS_PER_HOUR"] = "-3"; },
         {"WARNING: Value specified for RESTARTS_PER_HOUR (-3) is invalid; 0 will be used.\n"}, false, 0, ""},
        {"heartbeat and time-out", [](MasterNode& n) {
             // The 0 retries are reported under the name CENTRAL_MANAGER_TIMEOUT and not used as
             // they are: the time-outs expected are 360, six times the interval of 60.
             n.keywords["FAILOVER_HEARTBEAT_INTERVAL"] = "60";
             n.keywords["FAILOVER_HEARTBEAT_RETRIES"] = "0";
         },
         {"CM_heartbeat = 60\n", "CM_timeout = 360\n", "RESD_timeout = 360\n", "REGMGR_timeout = 360\n",
          "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (0) \n"},
         false, 0, ""},
    };
    // The 18 rows take the node numbers 90 to 107; the next test begins at 110, so a longer table
    // must stay below that.
    int n = 90;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MasterNode node(n++);
        // The order matters: a keyword set after writeConfiguration would not be in the files the
        // master reads.
        r.setup(node);
        node.writeConfiguration();
        pid_t m = node.start({"-f", "-t"});
        // With the root "/tmp/n", "MASTER=@/etc/Quarv.cfg" becomes "MASTER=/tmp/n/etc/Quarv.cfg".
        // After each replacement the search starts again at the beginning, so the root itself must
        // hold no '@'.
        auto fill = [&](std::string s) {
            for (size_t p = s.find('@'); p != std::string::npos; p = s.find('@')) s.replace(p, 1, node.root);
            return s;
        };
        // Once the master has ended, its standard error is complete and it can start nothing more,
        // which gives the empty schedd list its meaning.
        if (r.refused) {
            EXPECT_EQ(MasterNode::waitExit(m), 0) << node.err();
            EXPECT_TRUE(node.startedPids("Quarv_schedd").empty());
        } else {
            // A time-out here leaves the whole test, not just this row, since ASSERT returns from
            // the function.
            ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_resource_mgr").empty(); }))
                << node.err();
        }
        const std::string err = node.err();
        for (const std::string& l : r.lines) EXPECT_TRUE(has(err, fill(l))) << fill(l) << "\n" << err;
        // A lower bound: for a row with 0 it checks nothing.
        EXPECT_GE(count(err, Terminated), r.terminated) << err;
        if (*r.error_log) {
            EXPECT_TRUE(has(node.errorLog(), fill(r.error_log))) << node.errorLog();
        }
        if (!r.refused) {
            EXPECT_FALSE(has(err, "NOT been started")) << err;
        }
    }
}

// The RAS log: only a node with a central role writes one.
TEST(MasterParams, RasLogOnlyWithACentralRole) {
    for (int role = 0; role < 2; ++role) {
        MasterNode node(110 + role);
        node.keywords["RAS_DIR"] = node.root + "/log";
        if (!role) {
            // Round 0 moves both the central manager and the resource manager to another host, so
            // this node keeps neither role; round 1 leaves the fixture's own settings.
            node.hosts_extra = "127.0.0.251 cmhost\n";
            node.keywords["CENTRAL_MANAGER_HOST"] = "cmhost";
            node.keywords["RESOURCE_MGR_LIST"] = "cmhost";
        }
        node.writeConfiguration();
        node.start({"-f"});
        // The startd is started in both rounds, so waiting for it gives the missing file in round
        // 0 a definite moment to be checked at.
        ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_startd").empty(); })) << node.log();
        EXPECT_EQ(std::filesystem::exists(node.root + "/log/MASTER.RAS"), role == 1) << role;
    }
}

// TIME-WAIT recycling around the stop, on a fixture file watched with
// inotify: opened only with QV_ENABLE_TCP_REUSE "yes" (any case), written
// twice ("1", then "0") when it was "0", never written when it was "1".
TEST(MasterParams, TimeWaitRecyclingAroundTheStop) {
    // In each row the file ends as it began, so the last character alone cannot show a switch to
    // "1" and back; the event counts do.
    struct Row {
        const char* env;  // QV_ENABLE_TCP_REUSE ("" unset)
        char before;
        bool opened;
        int writes;
        char after;
    } rows[] = {{"", '0', false, 0, '0'}, {"1", '0', false, 0, '0'}, {"Yes", '0', true, 2, '0'}, {"Yes", '1', true, 0, '1'}};
    int n = 112;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.env) + " " + r.before);
        MasterNode node(n++);
        const std::string dir = node.root + "/sys/proc/sys/net/ipv4";
        std::filesystem::create_directories(dir);
        const std::string file = dir + "/tcp_tw_recycle";
        // The temporary stream closes at the end of the statement, before the watch is added, so
        // the fixture's own open and write are not counted.
        std::ofstream(file) << r.before << "\n";
        // Makes the master look for the /proc file below the fixture's directory instead of the
        // machine's own.
        node.env_extra = {"QV_SYSROOT=" + node.root + "/sys"};
        if (*r.env) node.env_extra.push_back(std::string("QV_ENABLE_TCP_REUSE=") + r.env);
        node.writeConfiguration();
        // Non-blocking, so that the read loop below ends when the queue is empty instead of
        // waiting for another event.
        const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(in, 0);
        // The watch must be in place before the master starts; events then queue up until they are
        // read after its exit.
        ASSERT_GE(inotify_add_watch(in, file.c_str(), IN_OPEN | IN_MODIFY), 0);
        node.start({"-f"});
        ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_resource_mgr").empty(); }))
            << node.log();
        pid_t m = node.masterPid();
        kill(m, SIGTERM);
        EXPECT_EQ(MasterNode::waitExit(m), 0);
        int opens = 0, writes = 0;
        // The buffer is read through inotify_event pointers and so needs that type's alignment.
        alignas(inotify_event) char buf[4096];
        for (ssize_t got; (got = read(in, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + got;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->mask & IN_OPEN) ++opens;
                if (e->mask & IN_MODIFY) ++writes;
                // Events vary in size: len counts the name bytes that follow the header, and is 0
                // for a file watched directly.
                p += sizeof(inotify_event) + e->len;
            }
        }
        close(in);
        // inotify merges identical successive events that are still unread, so opens are only
        // tested for being there. Two writes count as 2 because an open lies between them.
        EXPECT_EQ(opens > 0, r.opened);
        EXPECT_EQ(writes, r.writes);
        EXPECT_EQ(node.read(file)[0], r.after);
    }
}

// A node whose machine runs neither a startd nor a schedd tells the central
// manager (169: two XDR ints 0 and 0) at start and after SIGHUP.
TEST(MasterParams, DaemonsRunHereAnnouncement) {
    MasterNode node(116);
    node.schedd_runs_here = false;
    node.startd_runs_here = false;
    const std::string cm_address = "127.0.0.117";
    // The central manager's name resolves to the address the peer below listens on, so the
    // master's announcement reaches this test.
    node.hosts_extra = cm_address + " cmhost\n";
    node.keywords["CENTRAL_MANAGER_HOST"] = "cmhost";
    node.writeConfiguration();
    // The peer runs in this process and must use the same cluster secret file as the node.
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    Peer cm;
    // Listening comes before the start, so the first announcement finds the port open; it must be
    // the very port written in the configuration.
    ASSERT_EQ(cm.listenTcp(cm_address.c_str(), node.port("CENTRAL_MANAGER_STREAM_PORT")),
              node.port("CENTRAL_MANAGER_STREAM_PORT"));
    node.start({"-f"});
    auto first = cm.next(169, 60000);
    ASSERT_TRUE(first) << node.log();
    BodyReader body = first->reader();
    EXPECT_EQ(body.readInt(), 0);
    EXPECT_EQ(body.readInt(), 0);
    // Both reads succeeded and nothing follows them, so the record is exactly two integers.
    EXPECT_TRUE(body.ok() && body.atEnd());
    kill(node.masterPid(), SIGHUP);
    EXPECT_TRUE(cm.next(169, 60000)) << node.log();
    // The master goes first, so the peer still listens while it shuts down.
    node.stop();
    cm.stop();
}

}  // namespace
