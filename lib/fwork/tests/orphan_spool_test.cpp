// The frame's orphan check and its preparation of the spool directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fwork/QvNetProcess.h"
#include "thread/tests/LogCapture.h"

namespace {

// Answers the orphan check from plain fields, so a case can pretend that its parent is gone.
// orphaned only counts its calls, which keeps the test process alive.
class Daemon : public QvNetProcess {
public:
    const char* myName() override { return name; }
    bool orphanCheckApplies() override { return applies; }
    bool parentGone() override { return gone; }
    void orphaned() override { ++ends; }

    // The spool cases keep this default, and their expected log lines start with it.
    const char* name = "Quarv_resource_mgr";
    bool applies = true;
    bool gone = false;
    int ends = 0;
};

TEST(OrphanCheck, AnOrphanLogsAndEndsOnceTheCheckApplies) {
    // The second name in the message lacks the "Quarv_" prefix: "Quarv_resource_mgr" becomes
    // "resource_mgr", with its inner underscore kept, while "lonely" has no prefix and stays
    // whole.
    const struct {
        const char* name;
        bool gone;
        bool applies;
        const char* log;
    } cases[] = {
        {"Quarv_resource_mgr", true, true, "Quarv_resource_mgr has been orphaned! resource_mgr will shutdown.\n"},
        {"Quarv_startd", true, true, "Quarv_startd has been orphaned! startd will shutdown.\n"},
        {"lonely", true, true, "lonely has been orphaned! lonely will shutdown.\n"},
        {"Quarv_startd", false, true, ""},
        // A daemon that is already ending does nothing more.
        {"Quarv_startd", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.gone ? " gone" : "") + (c.applies ? " applies" : ""));
        LogCapture log(D_ALWAYS);
        Daemon d;
        d.name = c.name;
        d.gone = c.gone;
        d.applies = c.applies;
        d.check_orphan();
        EXPECT_EQ(log.take(), c.log);
        // An expected message goes with exactly one call of orphaned, an empty one with none.
        EXPECT_EQ(d.ends, *c.log ? 1 : 0);
    }
}

// The spool source is a plain function pointer, which only a lambda without captures converts to,
// so the path has to reach it through a global.
std::string g_spool;

class SpoolDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // The source is static and shared by every daemon in the process, so TearDown must put it
        // back.
        saved = QvNetProcess::spoolDirectorySource;
        QvNetProcess::spoolDirectorySource = [] { return string(g_spool.c_str()); };
        // The process id keeps runs at the same time apart; the removal below clears what an
        // earlier process with the same id left.
        root = std::filesystem::temp_directory_path() / ("qv_spool_test." + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    void TearDown() override {
        QvNetProcess::spoolDirectorySource = saved;
        std::filesystem::remove_all(root);
    }
    string (*saved)();
    std::filesystem::path root;
};

TEST_F(SpoolDirectory, PreparedOrLeftEmpty) {
    std::ofstream(root / "plain") << "x";
    // The order matters: the first case creates the directory that the second finds existing. One
    // daemon serves all the cases, so the failures after them show that the earlier path is
    // dropped.
    const struct {
        const char* what;
        std::string path;
        int rc;
        const char* log;  // the start of the logged line, empty for none
    } cases[] = {
        {"missing: made", (root / "spool").string(), 0, ""},
        {"existing", (root / "spool").string(), 0, ""},
        {"no keyword", "", 1, "Quarv_resource_mgr: The SPOOL keyword names no spool directory.\n"},
        {"a file", (root / "plain").string(), 1, "Quarv_resource_mgr: The spool directory "},
        {"parent missing", (root / "none" / "spool").string(), 1,
         "Quarv_resource_mgr: Cannot create the spool directory "},
    };
    Daemon d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        g_spool = c.path;
        EXPECT_EQ(d.init_spool(), c.rc);
        // A failed preparation forgets the directory an earlier one named.
        EXPECT_EQ(std::string(d.spoolDirectory().c_str()), c.rc == 0 ? c.path : "");
        // With start position 0, rfind can match only at the beginning, so this compares a prefix
        // and leaves the rest of the line open.
        EXPECT_EQ(log.take().rfind(c.log, 0), 0u);
    }
    struct stat st {};
    ASSERT_EQ(::stat((root / "spool").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask can be read only by setting it, so it is set to 0 and put back at once. A mask of
    // 027, for example, makes the expected mode 0750.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
    // Only the last part of a path is created, so a missing parent stays missing.
    EXPECT_FALSE(std::filesystem::exists(root / "none"));

    // Without a configuration there is no spool directory.
    QvNetProcess::spoolDirectorySource = nullptr;
    // With no source to ask, the result is 1, the same as for an empty path.
    EXPECT_EQ(d.init_spool(), 1);
    EXPECT_EQ(d.spoolDirectory().length(), 0);
}

}  // namespace
