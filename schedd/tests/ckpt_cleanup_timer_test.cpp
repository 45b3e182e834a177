// The checkpoint clean-up round trip with a stand-in program: the list moved
// aside, the program run as the administrative user over the copy, and what
// it leaves appended after the entries recorded meanwhile.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "schedd/CkptCleanupTimer.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Process.h"
#include "thread/ProcessMgr.h"

namespace {

// Fires CkptCleanupTimer's interval action once over a scratch directory and compares the list
// file afterwards. SetUp writes a shell script that plays the clean-up program, run configures a
// new timer and calls it in this thread, and the tests read the list back and count moved copies
// left behind. Without root the whole suite skips.
int fd_of(FileDesc* f) { return f->fd(); }

std::string readFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

// Counts names that begin with ckpt_file_list_. The list itself has no final underscore and so is
// not counted.
int leftoverCopies(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("ckpt_file_list_", 0) == 0) ++n;
    closedir(d);
    return n;
}

class CkptCleanup : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        ProcessMgr::descriptor_number = fd_of;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the program runs as another user";
        char tmpl[] = "/tmp/schedd-ckpt-XXXXXX";
        dir = mkdtemp(tmpl);
        // mkdtemp makes the directory with mode 0700, but the script runs as nobody and has to
        // create its temporary file here.
        chmod(dir.c_str(), 0777);
        script = dir + "/cleanup.sh";
        // Keeps the lines holding "keep" and records a new entry meanwhile.
        writeFile(script,
                  "#!/bin/sh\n"
                  "echo \"cleaning $1 every $2\" >&2\n"
                  "echo new-entry >> \"$(dirname \"$1\")/ckpt_file_list\"\n"
                  "grep keep \"$1\" > \"$1.tmp\"; cat \"$1.tmp\" > \"$1\"; rm -f \"$1.tmp\"\n");
        chmod(script.c_str(), 0755);
        list = dir + "/ckpt_file_list";
        nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when dir is still empty and there is nothing
        // to remove.
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    void run(const std::string& programText, int uid, int gid) {
        CkptCleanupTimer t(lock);
        t.configure(programText.c_str(), dir.c_str(), 300, uid, gid);
        t.IntervalAction();
    }
    std::mutex lock;
    std::string dir, script, list;
    const passwd* nobody = nullptr;
};

}  // namespace

TEST_F(CkptCleanup, RemainderFollowsTheNewEntries) {
    writeFile(list, "keep-1\ndrop-1\nkeep-2\n");
    // The path stands behind other words, so the timer has to pick it out of the configured text.
    run("cleanup program at " + script, static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid));
    EXPECT_EQ(readFile(list), "new-entry\nkeep-1\nkeep-2\n");
    EXPECT_EQ(leftoverCopies(dir), 0);
}

TEST_F(CkptCleanup, EntriesStayWhenTheProgramDoesNotRun) {
    // The cases stop at different points: a text without a path, a path without a file, and a good
    // script with unknown ids.
    struct Case {
        std::string text;
        int uid, gid;
    } cases[] = {
        {"no program here", 0, 0},
        {"/nonexistent/cleanup", static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid)},
        {script, -1, -1},  // the administrative user is unknown: never run as root
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        writeFile(list, "keep-1\ndrop-1\n");
        run(k.text, k.uid, k.gid);
        // A run of the script would have dropped drop-1 and added new-entry, so unchanged text
        // shows that it did not run and that the list is in place under its own name.
        EXPECT_EQ(readFile(list), "keep-1\ndrop-1\n");
        EXPECT_EQ(leftoverCopies(dir), 0);
    }
}

TEST_F(CkptCleanup, ALinkInPlaceOfTheListIsNotMoved) {
    const std::string target = dir + "/elsewhere";
    writeFile(target, "keep-1\n");
    ASSERT_EQ(symlink(target.c_str(), list.c_str()), 0);
    run(script, static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid));
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report on the target.
    ASSERT_EQ(lstat(list.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(target), "keep-1\n");
    EXPECT_EQ(leftoverCopies(dir), 0);
}
