// The master's options against the real program: what each prints, whether
// it reads the configuration, and how it ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "MasterNode.h"

namespace {

const char* const Usage = "Usage: Quarv_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]";

TEST(MasterOptions, EachRowPrintsAndEndsAsItShould) {
    struct Row {
        std::vector<std::string> args;
        const char* out;  // in standard output ("" nothing)
        const char* err;  // in standard error
        int rc;
    } rows[] = {
        {{"-f", "-v"}, "Quarv_master     1.0.0.0  quarv", "", 0},
        {{"-v"}, "Quarv_master     1.0.0.0  quarv", "", 0},
        // "-fx" acts as "-f".
        {{"-fx", "-v"}, "Quarv_master     1.0.0.0  quarv", "", 0},
        {{"-f", "-x"}, "", Usage, 1},
        {{"-f", "word"}, "", Usage, 1},
        {{"-f", "-"}, "", Usage, 1},
        // "-C" last: a usage error, nothing past the arguments is read.
        {{"-f", "-C"}, "", Usage, 1},
        // Seven arguments with the program's name.
        {{"-f", "-q", "-q", "-q", "-q", "-v"}, "", Usage, 1},
        {{"-f", "-q", "-q", "-q", "-v"}, "Quarv_master", "", 0},
        {{"-f", "-C", "/tmp", "-v"}, "Quarv_master", "", 0},
    };
    MasterNode node(61);
    // No configuration exists: any row that read it would fail.
    node.keywords.clear();
    for (const Row& r : rows) {
        std::string what;
        for (const auto& a : r.args) what += a + " ";
        SCOPED_TRACE(what);
        pid_t pid = node.start(r.args);
        ASSERT_EQ(MasterNode::waitExit(pid), r.rc);
        const std::string out = node.out(), err = node.err();
        if (*r.out) {
            EXPECT_NE(out.find(r.out), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        if (*r.err) {
            EXPECT_NE(err.find(r.err), std::string::npos) << err;
        }
        if (r.rc == 0) {
            // Exactly one banner line.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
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
