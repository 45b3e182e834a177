// The frame every command starts and ends with: the library's process
// object and configuration, the printers, and a command on the frame run as
// a program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "commands/cmdutil/CmdFrame.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "util/Printer.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

extern char** environ;

namespace {

const char* const WithResmgr = "RESOURCE_MGR_LIST = rm1 rm2\n";

class Frame : public ::testing::Test {
protected:
    // The text follows the line that names the administration file, so an empty text still gives a
    // readable configuration with one cluster, just without a resource manager list.
    void configure(const char* text) {
        files.config(std::string("ADMIN_FILE = Quarv_admin\n") + text);
        files.admin("qv_cluster: type = cluster\n");
    }
    ConfigFiles files;
};

// Follows one handle from init to free: the handle is the process object itself, and freeing it
// also drops the configuration and nulls the caller's pointer, so a second free fails with an
// error object.
TEST_F(Frame, InitLoadsTheConfigurationAndSetsTheProcessObject) {
    configure(WithResmgr);
    void* handle = nullptr;
    QvError* err = nullptr;
    ASSERT_EQ(qvr_init_resmgr(410, &handle, &err), 0);
    EXPECT_EQ(err, nullptr);
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(handle, p);
    ASSERT_NE(QvSingleNetProcess::theConfig, nullptr);
    EXPECT_NE(dynamic_cast<QvConfigApi*>(QvSingleNetProcess::theConfig), nullptr);
    EXPECT_EQ(p->config_complete, 1);
    ASSERT_NE(QvConfig::this_cluster, nullptr);
    EXPECT_STREQ(QvConfig::this_cluster->get_primary_resd().data(), "rm1");

    ASSERT_EQ(qvr_free_resmgr(&handle, &err), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ResourceManagerApiProcess::theResourceManagerApiProcess, nullptr);
    EXPECT_EQ(QvSingleNetProcess::theConfig, nullptr);
    // A handle that is no longer open.
    EXPECT_NE(qvr_free_resmgr(&handle, &err), 0);
    ASSERT_NE(err, nullptr);
    delete err;
}

TEST_F(Frame, OnlyInterfaceVersion410) {
    configure(WithResmgr);
    // The neighbours 409 and 411 show that the version must match exactly, not merely be at least
    // or at most 410.
    for (int version : {0, 409, 411, -410}) {
        SCOPED_TRACE(version);
        // The handle starts non-null, so the null found below must have been stored by the refused
        // call.
        void* handle = &handle;
        QvError* err = nullptr;
        EXPECT_NE(qvr_init_resmgr(version, &handle, &err), 0);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(ResourceManagerApiProcess::theResourceManagerApiProcess, nullptr);
        ASSERT_NE(err, nullptr);
        const std::string why = err->message().data();
        EXPECT_NE(why.find(std::to_string(version)), std::string::npos) << why;
        EXPECT_NE(why.find("410"), std::string::npos) << why;
        delete err;
    }
}

// A missing list is no failure of init; the primary manager's name is just empty. It is the
// command frame that turns this into exit code 1, as the case "no resource manager" below shows.
TEST_F(Frame, AnEmptyResourceManagerListStillInitialises) {
    configure("");
    void* handle = nullptr;
    QvError* err = nullptr;
    ASSERT_EQ(qvr_init_resmgr(410, &handle, &err), 0);
    ASSERT_NE(QvSingleNetProcess::theConfig, nullptr);
    ASSERT_NE(QvConfig::this_cluster, nullptr);
    EXPECT_TRUE(QvConfig::this_cluster->get_primary_resd().empty());
    EXPECT_EQ(qvr_free_resmgr(&handle, &err), 0);
}

// Init returns 0 here too, so a caller must test theConfig before using it; the process object
// exists all the same and has to be freed.
TEST_F(Frame, AConfigurationThatCannotBeReadLeavesNoConfigurationObject) {
    files.master("QuarvUserid = root\nQuarvConfig = " + files.path("missing") + "\n");
    void* handle = nullptr;
    QvError* err = nullptr;
    ASSERT_EQ(qvr_init_resmgr(410, &handle, &err), 0);
    EXPECT_NE(ResourceManagerApiProcess::theResourceManagerApiProcess, nullptr);
    EXPECT_EQ(QvSingleNetProcess::theConfig, nullptr);
    EXPECT_EQ(qvr_free_resmgr(&handle, &err), 0);
}

TEST_F(Frame, EveryPrinterAndTheProcessObjectAreReleasedOnce) {
    configure(WithResmgr);
    char prog[] = "qvtestcmd";
    char* argv[] = {prog, nullptr};
    // -1 means carry on; a result of 0 or more would be the exit code to leave with.
    ASSERT_EQ(CmdFrame::start(1, argv, "qvtestcmd"), -1);
    ASSERT_NE(null_printer, nullptr);
    ASSERT_NE(stdout_printer, nullptr);
    ASSERT_NE(stderr_printer, nullptr);
    EXPECT_EQ(Printer::defPrinter(), stdout_printer);
    EXPECT_EQ(stdout_printer->debugFlags(), D_ALWAYS);
    EXPECT_EQ(stderr_printer->debugFlags(), D_SEVERE);
    EXPECT_EQ(catd, 0);
    // Hold each printer beyond the frame, to see what the frame releases.
    Printer* held[] = {null_printer, stdout_printer, stderr_printer};
    for (Printer* p : held) p->get_ref("test");

    ASSERT_EQ(CmdFrame::initLibrary(true), -1);
    EXPECT_EQ(api_process, ResourceManagerApiProcess::theResourceManagerApiProcess);
    EXPECT_STREQ(activeResd, "rm1");

    EXPECT_EQ(CmdFrame::end(7), 7);
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    EXPECT_EQ(ResourceManagerApiProcess::theResourceManagerApiProcess, nullptr);
    EXPECT_EQ(api_process, nullptr);
    EXPECT_EQ(activeResd, nullptr);
    EXPECT_EQ(null_printer, nullptr);
    for (Printer* p : held) {
        // A count of 1 is the reference taken above: the frame gave up its own, and gave it up
        // once. The release below drops the last one.
        EXPECT_EQ(p->display_ref(), 1);
        p->rel_ref("test");
    }
}

// Runs the test command; its exit code and what it printed (standard output
// and standard error, in order).
struct CommandRun {
    // Stays -1 when the program could not be started, a value no exit status (0 to 255) can equal.
    int rc = -1;
    std::string out;
};

CommandRun runCommand(const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> words = {QV_TEST_COMMAND};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words, so words must not change from here until the spawn.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in this order: descriptor 1 is opened first, then copied to 2, so both
    // streams share one file offset and neither overwrites the other. O_TRUNC matters because the
    // cases reuse one path.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    CommandRun r;
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        // A death by signal becomes 128 plus its number, such as 139 for signal 11, and cannot
        // pass for the 0 or 1 the cases expect.
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    std::ifstream in(out_path);
    std::stringstream s;
    s << in.rdbuf();
    r.out = s.str();
    return r;
}

// Builds the expected text from the VersionLine values, so it follows the build. The name fills 16
// columns: qvtestcmd has nine characters and gets seven blanks.
std::string versionLine() {
    string line;
    dprintfToBuf(line, D_CATALOG | D_ALWAYS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", "qvtestcmd",
                 VersionLine::ReleaseText, VersionLine::BuildId, VersionLine::buildDate(), VersionLine::BuildPlatform,
                 VersionLine::ProtocolVersion);
    return line.data();
}

TEST_F(Frame, ACommandOnTheFrame) {
    const std::string out = files.path("out");
    // The printed texts also pin the order of the passes. -v ends the run in the first pass, so
    // the -x before it prints nothing; -H works without a resource manager because the library is
    // opened only after that pass; the q of -qx goes through the first pass silently and is
    // reported by the second.
    const struct {
        const char* name;
        const char* config;  // null: the configuration file is missing
        std::vector<std::string> args;
        int rc;
        std::string printed;
    } cases[] = {
        {"queries", WithResmgr, {"-x"}, 0, "qvtestcmd: option x\nqvtestcmd: resource manager rm1\n"},
        {"second pass letters", WithResmgr, {"-qx"}, 0,
         "qvtestcmd: unknown option\nqvtestcmd: option x\nqvtestcmd: resource manager rm1\n"},
        {"no resource manager", "", {}, 1,
         "qvtestcmd: The resource manager is not defined in the Quarvel configuration file.\n"},
        // The reader says first why it could not read the configuration.
        {"no configuration", nullptr, {}, 1,
         "cannot read the configuration file: No such file or directory\nThe configuration could not be read.\n"
         "qvtestcmd: 2512-023 Could not obtain configuration data.\n"},
        {"version", WithResmgr, {"-x", "-v"}, 0, versionLine()},
        {"usage", WithResmgr, {"-?"}, 0, "Usage: qvtestcmd [-?] [-H] [-v] [-x] [-z value]\n"},
        {"help", "", {"-H"}, 0, "qvtestcmd: a command for the frame's tests.\n"},
        // A value glued to a letter the first pass does not know is not read as letters.
        {"unknown letter's rest", WithResmgr, {"-zv"}, 0, "qvtestcmd: option z v\nqvtestcmd: resource manager rm1\n"},
        {"not ascii", WithResmgr, {"caf\xc3\xa9"}, 1,
         "qvtestcmd: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.config) {
            // Written anew for each case, since the case without a configuration leaves the master
            // file pointing at a missing path.
            files.master("QuarvUserid = root\nQuarvConfig = " + files.path("Quarv_config") + "\n");
            configure(c.config);
        } else {
            files.master("QuarvUserid = root\nQuarvConfig = " + files.path("missing") + "\n");
        }
        const CommandRun r = runCommand(c.args, out);
        EXPECT_EQ(r.rc, c.rc);
        if (c.config) {
            EXPECT_EQ(r.out, c.printed);
        } else {
            ASSERT_GE(r.out.size(), c.printed.size()) << r.out;
            // Only the end is compared, as other output may come before the expected lines; the
            // size check above keeps the subtraction from wrapping.
            EXPECT_EQ(r.out.substr(r.out.size() - c.printed.size()), c.printed);
        }
    }
}

}  // namespace
