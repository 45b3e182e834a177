// The master's options against the real program: what each prints, whether
// it reads the configuration, and how it ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "MasterNode.h"

namespace {

const char* const Usage = "Usage: Quarv_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]";

// Every row runs with a configuration file that cannot be read: a row that
// reads it says so on standard error and ends with 1 ("-c" reports and ends
// with 0).
TEST(MasterOptions, EachRowPrintsAndEndsAsItShould) {
    const char* const Banner = "Quarv_master     1.0.0.0  quarv";
    const char* const Unread = "Quarv_master: The configuration could not be read.\n";
    struct Row {
        std::vector<std::string> args;
        const char* out;  // in standard output ("" nothing)
        const char* err;  // in standard error
        int rc;
        bool reads;  // the configuration
    } rows[] = {
        {{"-f", "-v"}, Banner, "", 0, false},
        // Without "-f" the waiting parent ends with its child's code.
        {{"-v"}, Banner, "", 0, false},
        // "-fx" acts as "-f".
        {{"-fx", "-v"}, Banner, "", 0, false},
        {{"-f", "-x"}, "", Usage, 1, false},
        {{"-f", "word"}, "", Usage, 1, false},
        {{"-f", "-"}, "", Usage, 1, false},
        // "-C" last: a usage error, nothing past the arguments is read.
        {{"-f", "-C"}, "", Usage, 1, false},
        // Seven arguments with the program's name.
        {{"-f", "-q", "-q", "-q", "-q", "-v"}, "", Usage, 1, false},
        {{"-f", "-q", "-q", "-q", "-v"}, Banner, "", 0, false},
        {{"-f", "-C", "/tmp", "-v"}, Banner, "", 0, false},
        // The options off the usage line are accepted; these read the
        // configuration.
        {{"-f", "-d", "-t", "-q"}, "", Unread, 1, true},
        {{"-f", "-n"}, "", Unread, 1, true},
        {{"-f", "-r"}, "", Unread, 1, true},
        {{"-f", "-V"}, "", Unread, 1, true},
        {{"-f", "-E"}, "", Unread, 1, true},
        {{"-f", "-c"}, "", "The configuration could not be read.\n", 0, true},
    };
    MasterNode node(61);
    node.writeConfiguration();
    std::filesystem::remove(node.root + "/etc/Quarv.cfg");
    for (const Row& r : rows) {
        std::string what;
        for (const auto& a : r.args) what += a + " ";
        SCOPED_TRACE(what);
        pid_t pid = node.start(r.args);
        ASSERT_EQ(MasterNode::waitExit(pid), r.rc) << node.err();
        const std::string out = node.out(), err = node.err();
        if (*r.out) {
            EXPECT_NE(out.find(r.out), std::string::npos) << out;
            // Exactly one banner line.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        if (*r.err) {
            EXPECT_NE(err.find(r.err), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("no configuration file is named") != std::string::npos, r.reads) << err;
    }
}

// Only the first argument decides the fork: "-f" later still forks, and the
// starter gets control back while the master runs on.
TEST(MasterOptions, LaterForegroundStillForks) {
    MasterNode node(62);
    pid_t pid = node.start({"-q", "-f"});
    ASSERT_EQ(MasterNode::waitExit(pid), 0) << node.err() << node.log();
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_schedd").empty(); })) << node.log();
    pid_t master = node.masterPid();
    ASSERT_GT(master, 0);
    EXPECT_NE(master, pid);
    EXPECT_EQ(node.out(), "");  // "-q"
}

// "-c" reads the configuration, reports what it finds and ends with 0 even
// when the check found faults; it starts nothing.
TEST(MasterOptions, ConfigurationCheck) {
    MasterNode node(60);
    node.writeConfiguration();
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken);
        if (broken) std::filesystem::remove(node.root + "/etc/Quarv_admin");
        pid_t pid = node.start({"-f", "-c"});
        EXPECT_EQ(MasterNode::waitExit(pid), 0) << node.err();
        EXPECT_EQ(node.err().find("cannot read the administration file") != std::string::npos, broken) << node.err();
        EXPECT_TRUE(node.startedPids("Quarv_schedd").empty());
        EXPECT_EQ(node.out(), "");
    }
}

}  // namespace
