// The execute directory: the start-up scan, the terminated directory, the
// removal of a step's files and directories, and the starter log merge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "startd/StartdExecuteDir.h"
#include "startd/TerminatedList.h"
#include "startd/dir.h"
#include "thread/tests/LogCapture.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"

namespace fs = std::filesystem;

namespace {

// Takes the place of a real log output. It notes the names of the files it is told to copy and
// leaves their contents alone.
class RecordingOutput : public PrinterObj {
public:
    int open(const char*) override { return 0; }
    int dprintfx(string* line) override {
        // The line is handed over to the output, which has to free it.
        delete line;
        return 0;
    }
    int dcopy(const char* file) override {
        // The name is copied into a std::string, so it stays valid after the caller's buffer is
        // gone.
        copied.push_back(file);
        return 0;
    }
    const char* getName() override { return "recording"; }
    std::vector<std::string> copied;
};

// Gives each test its own execute directory and replaces the hooks of StartdExecuteDir that would
// end the process or rebuild steps with ones that record their arguments.
class ExecuteDir : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_exec_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        // mkdtemp creates the directory with mode 0700. Removals run as the owner of an entry, and
        // that user must be able to pass through here to reach it.
        chmod(root.c_str(), 0755);
        exec = root + "/execute";
        fs::create_directory(exec);
        // As execute directories are set up: users remove their own entries.
        chmod(exec.c_str(), 01777);
        x.setExecuteDir(string(exec.c_str()));
        x.verification_needed = &verification;
        // Unlike a real exit, this returns to the caller, so the code after the call runs on. The
        // tests use that to see what the scan does after a fatal error.
        x.exit_process = [this](int code) { exits.push_back(code); };
        x.reconstruct_step = [this](const char* name) { rebuilt.push_back(name); };
        x.reconstruct_terminated_step = [this](const char* path, int hic, const char* host) {
            EXPECT_EQ(0, hic);
            EXPECT_EQ(nullptr, host);
            rebuilt_terminated.push_back(path);
            return 1;
        };
        // The result points to storage that a later lookup may overwrite, and it is null if there
        // is no such user. Tests therefore check it first and copy the uid out early.
        nobody = getpwnam("nobody");
    }
    void TearDown() override { fs::remove_all(root); }

    // Owner 0 means that the file stays with the user running the test. A failed assertion in here
    // leaves just this helper, not the calling test.
    void file(const std::string& p, uid_t owner = 0) {
        std::ofstream(p) << "x";
        if (owner) {
            ASSERT_EQ(0, lchown(p.c_str(), owner, owner));
        }
    }
    // Missing parents are created too, but the owner is applied to the last directory alone.
    void dir(const std::string& p, uid_t owner = 0) {
        fs::create_directories(p);
        if (owner) {
            ASSERT_EQ(0, lchown(p.c_str(), owner, owner));
        }
    }
    // lstat looks at the entry itself, so a link counts as present whatever its target is, even if
    // the target is gone.
    static bool there(const std::string& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    // Changing owners and acting as another user both need root, and the tests need a second user
    // to own the entries.
    bool root_user() const { return geteuid() == 0 && nobody != nullptr; }

    std::string root, exec;
    StartdExecuteDir x;
    std::atomic<bool> verification{true};
    std::vector<int> exits;
    std::vector<std::string> rebuilt, rebuilt_terminated;
    const passwd* nobody = nullptr;
};

TEST_F(ExecuteDir, StartUpScanKeepsWhatBelongsToAStepAndRemovesTheRest) {
    if (!root_user()) GTEST_SKIP() << "removals run as the entries' owners";
    const uid_t u = nobody->pw_uid;
    // A place outside the execute directory that the links point to. If the scan followed one of
    // them, the file in here would be lost.
    const std::string outside = root + "/outside";
    dir(outside);
    file(outside + "/precious");
    struct Entry {
        const char* name;
        enum { FILE, DIR, LINK } kind;
        uid_t owner;
        bool kept;
    };
    // The status file decides for the other entries with the same id: job_status.h.1.0 saves both
    // job_usage.h.1.0 and the directory h.1.0, while h.2.0 and h.3.0 have none and lose theirs. A
    // core file stays, and a leading dot does not protect a file.
    const Entry entries[] = {
        {"job_status.h.1.0", Entry::FILE, 0, true},
        {"job_status_odd", Entry::FILE, 0, true},  // whatever follows the prefix
        {"job_usage.h.1.0", Entry::FILE, u, true},   // its status file is there
        {"job_usage.h.2.0", Entry::FILE, u, false},  // no status file
        {"h.1.0", Entry::DIR, u, true},
        {"h.3.0", Entry::DIR, u, false},  // a step directory without its status file
        {"h.4.0", Entry::LINK, 0, false},  // a link in place of a step directory
        {"core", Entry::FILE, 0, true},
        {"stray.txt", Entry::FILE, u, false},
        {".hidden", Entry::FILE, 0, false},
    };
    for (const Entry& e : entries) {
        const std::string p = exec + "/" + e.name;
        if (e.kind == Entry::FILE) file(p, e.owner);
        if (e.kind == Entry::DIR) dir(p, e.owner);
        if (e.kind == Entry::LINK) fs::create_directory_symlink(outside, p);
    }
    // The doomed step directory holds files, a subdirectory and a link out.
    file(exec + "/h.3.0/out", u);
    dir(exec + "/h.3.0/sub", u);
    file(exec + "/h.3.0/sub/deeper", u);
    fs::create_symlink(outside + "/precious", exec + "/h.3.0/link");
    ASSERT_EQ(0, lchown((exec + "/h.3.0/link").c_str(), u, u));
    // One that its owner cannot empty: it stays, and the failure is logged.
    dir(exec + "/h.5.0", u);
    // This directory belongs to root inside one that belongs to the user. Deleting a file needs
    // write permission on its directory, so the removal, running as the owner of h.5.0, cannot
    // empty it.
    dir(exec + "/h.5.0/roots");
    file(exec + "/h.5.0/roots/file");

    LogCapture log(D_ALWAYS);
    x.cleanup_execute_dir();
    const std::string text = log.take();
    // A directory that could not be removed is logged but does not end the process.
    EXPECT_TRUE(exits.empty());
    for (const Entry& e : entries) EXPECT_EQ(e.kept, there(exec + "/" + e.name)) << e.name;
    // Both links led here, the one in place of h.4.0 and the one inside h.3.0, and both were
    // removed without touching the target.
    EXPECT_TRUE(there(outside + "/precious"));
    EXPECT_TRUE(there(exec + "/h.5.0/roots/file"));
    EXPECT_NE(std::string::npos, text.find("Job " + exec + "/h.5.0 Cannot remove directory"));
    EXPECT_NE(std::string::npos, text.find("Cleanup_dir: Job " + exec + "/h.3.0 Removing directory."));
    EXPECT_NE(std::string::npos, text.find("Cleanup: erasing " + exec + "/stray.txt"));
    EXPECT_EQ(std::string::npos, text.find("erasing " + exec + "/core"));
    // Two entries start with the status prefix, job_status.h.1.0 and job_status_odd, and each is
    // handed to the rebuild hook.
    EXPECT_EQ(2u, rebuilt.size());
    EXPECT_FALSE(verification);
    struct stat st;
    // The scan itself creates this directory. lstat makes sure it is a real directory and not a
    // link to one.
    ASSERT_EQ(0, lstat((exec + "/terminated").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask includes the sticky and set-id bits, so the mode must be exactly 0755. Unlike the
    // execute directory, this one is not writable by other users.
    EXPECT_EQ(0755u, st.st_mode & 07777);
}

TEST_F(ExecuteDir, ScanFailuresEndTheProcess) {
    struct Case {
        const char* what;
        std::string execute;
        const char* text;
    };
    // A path whose "terminated" no longer fits a path name.
    std::string deep = root;
    // Builds a path of exactly 4085 characters from components of at most 200, below the limit of
    // 255 for one name. The path itself can still be used, but "/terminated" adds 11 and makes
    // 4096, which with the closing null byte exceeds the 4096 bytes Linux allows for a path.
    while (deep.size() < 4085) {
        const size_t n = std::min<size_t>(200, 4085 - deep.size() - 1);
        deep += '/';
        deep.append(n, 'd');
    }
    fs::create_directories(deep);
    const std::string plain = root + "/plain";
    file(plain);
    fs::create_directory(root + "/blocked");
    file(root + "/blocked/terminated");  // not a directory: opening it fails
    const Case cases[] = {
        {"missing", root + "/nowhere", "Cannot open execute dir, "},
        {"not a directory", plain, "Cannot open execute dir, "},
        {"terminated cannot be made", deep, "Cannot create terminated dir, "},
        {"terminated is a file", root + "/blocked", "Cannot open terminated dir, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is shared by the cases, so an exit left from the one before would spoil the
        // comparison.
        exits.clear();
        x.setExecuteDir(string(c.execute.c_str()));
        LogCapture log(D_ALWAYS);
        x.cleanup_execute_dir();
        // Exactly one exit is expected. The hook returns, so a scan that carried on after a fatal
        // error could fail again and leave a second entry here.
        EXPECT_EQ(std::vector<int>{1}, exits);
        EXPECT_NE(std::string::npos, log.take().find(c.text));
    }
}

TEST_F(ExecuteDir, TerminatedStepsAreRebuiltOnceOldEnough) {
    if (!root_user()) GTEST_SKIP() << "removals run as the entries' owners";
    const std::string term = exec + "/terminated";
    dir(term);
    const time_t now = 1800000000;
    // A fixed clock makes the ages exact, however long the test takes.
    x.now = [now] { return now; };
    // Sets the times after the file is written, since writing would bring the modification time
    // back to the present. For 61 minutes both times become now - 3660 seconds.
    auto aged = [&](const std::string& name, int minutes) {
        file(term + "/" + name);
        timeval tv[2] = {{now - minutes * 60, 0}, {now - minutes * 60, 0}};
        ASSERT_EQ(0, utimes((term + "/" + name).c_str(), tv));
    };
    // One minute below the limit of 60 used further down; the next file is one minute above it.
    aged("job_status.h.1.0", 59);
    aged("job_status.h.2.0", 61);
    // Kept because the status file for h.1.0 is next to it. The usage file for h.9.0 has no such
    // partner and is removed.
    aged("job_usage.h.1.0", 0);
    aged("job_usage.h.9.0", 0);
    aged("core", 0);
    aged("junk", 0);
    x.check_terminated_dir(60);
    // The hook gets the full path here, whereas the one for steps in the execute directory gets
    // the bare name.
    EXPECT_EQ(std::vector<std::string>{term + "/job_status.h.2.0"}, rebuilt_terminated);
    EXPECT_FALSE(verification);  // the younger one clears it too
    EXPECT_TRUE(there(term + "/job_status.h.1.0"));
    EXPECT_TRUE(there(term + "/job_usage.h.1.0"));
    EXPECT_FALSE(there(term + "/job_usage.h.9.0"));
    EXPECT_TRUE(there(term + "/core"));
    EXPECT_FALSE(there(term + "/junk"));

    // At start-up every terminated step is rebuilt at once.
    rebuilt_terminated.clear();
    x.check_terminated_dir(0);
    // The hook above deletes nothing, so the status file of h.2.0 is still there and is rebuilt
    // again together with h.1.0.
    EXPECT_EQ(2u, rebuilt_terminated.size());
}

TEST_F(ExecuteDir, TheStartUpScanLeavesTheFilesItsOwnStepsMovedToTerminated) {
    const std::string term = exec + "/terminated";
    dir(term);
    file(term + "/job_status.h.7.0");  // left by the earlier daemon
    file(exec + "/job_status.h.8.0");
    file(exec + "/job_usage.h.8.0");
    // The rebuilt step closes at once and moves its files, as a step whose
    // starter is gone does; its status is still on its way to the schedd.
    x.reconstruct_step = [&](const char* name) {
        rebuilt.push_back(name);
        fs::rename(exec + "/job_status.h.8.0", term + "/job_status.h.8.0");
        fs::rename(exec + "/job_usage.h.8.0", term + "/job_usage.h.8.0");
    };
    // During this call the hook moves the files of h.8.0 into the terminated directory, so the
    // contents of that directory change while the scan is under way.
    x.cleanup_execute_dir();
    EXPECT_EQ(std::vector<std::string>{"job_status.h.8.0"}, rebuilt);
    // The step h.8.0 was already rebuilt from the execute directory. If the scan took whatever
    // lies in the terminated directory after that move, it would rebuild the same step a second
    // time.
    EXPECT_EQ(std::vector<std::string>{term + "/job_status.h.7.0"}, rebuilt_terminated);
    EXPECT_TRUE(there(term + "/job_status.h.8.0"));
    // The usage file must survive as well, although its status file is no longer in the execute
    // directory.
    EXPECT_TRUE(there(term + "/job_usage.h.8.0"));
}

TEST_F(ExecuteDir, DeleteStatusFilesRemovesBothAndReportsRealFailures) {
    const std::string term = exec + "/terminated";
    dir(term);
    file(term + "/job_status.h.1.0");
    file(term + "/job_usage.h.1.0");
    {
        LogCapture log(0x100000 | D_ALWAYS);
        x.delete_status_files(string("h.1.0"));
        // The whole log text is compared, so an extra error line would fail the test, as would the
        // two names in the other order.
        EXPECT_EQ("Removing status files:\n" + term + "/job_status.h.1.0\n" + term + "/job_usage.h.1.0\n",
                  log.take());
        EXPECT_FALSE(there(term + "/job_status.h.1.0"));
        EXPECT_FALSE(there(term + "/job_usage.h.1.0"));
        x.delete_status_files(string("h.1.0"));  // already gone: no error
        EXPECT_EQ(std::string::npos, log.take().find("2539-"));
    }
    // Directories in their place cannot be unlinked.
    dir(term + "/job_status.h.2.0/x");
    dir(term + "/job_usage.h.2.0/x");
    {
        LogCapture log(D_ALWAYS);
        x.delete_status_files(string("h.2.0"));
        const std::string text = log.take();
        EXPECT_NE(std::string::npos, text.find("2539-605 Cannot remove status file, " + term + "/job_status.h.2.0"));
        // The usage file is tried even though the status file has just failed, so both failures
        // are reported.
        EXPECT_NE(std::string::npos, text.find("2539-608 Cannot remove usage file, " + term + "/job_usage.h.2.0"));
    }
    // Ids that are no names touch nothing.
    file(term + "/job_status.");
    file(term + "/job_usage.");
    file(exec + "/job_status.x");
    // The last id needs its length given, because the literal would otherwise end at the null
    // byte. Used as a C path it would be cut to "a" and name a different step than the id does.
    for (const string& id : {string(""), string("."), string(".."), string("../job_status.x"), string("a\0b", 3)}) {
        LogCapture log(D_ALWAYS);
        x.delete_status_files(id);
        EXPECT_NE(std::string::npos, log.take().find("nothing removed"));
    }
    EXPECT_TRUE(there(term + "/job_status."));
    EXPECT_TRUE(there(term + "/job_usage."));
    EXPECT_TRUE(there(exec + "/job_status.x"));
}

TEST_F(ExecuteDir, RemoveDirNeverFollowsALink) {
    const std::string target = root + "/target";
    dir(target);
    file(target + "/keep");
    const std::string d = exec + "/h.1.0";
    dir(d + "/sub");
    // One link leads to a directory and lies a level down, the other leads to a file. Each must be
    // removed as a link, without descending into its target or deleting it.
    fs::create_directory_symlink(target, d + "/sub/to_target");
    fs::create_symlink(target + "/keep", d + "/to_keep");
    EXPECT_EQ(0, removeDir(d.c_str()));
    EXPECT_FALSE(there(d));
    EXPECT_TRUE(there(target + "/keep"));

    // The directory itself as a link is refused.
    fs::create_directory_symlink(target, d);
    LogCapture log(D_ALWAYS);
    // A link given as the top directory is an error, not something to unlink, and the target keeps
    // its contents.
    EXPECT_EQ(-1, removeDir(d.c_str()));
    EXPECT_NE(std::string::npos, log.take().find("Unable to open " + d));
    EXPECT_TRUE(there(target + "/keep"));
}

TEST_F(ExecuteDir, RemoveDirSkipsEntriesThatVanish) {
    const std::string d = exec + "/h.1.0";
    dir(d);
    // Large enough that the thread and removeDir are likely to be working on the directory at the
    // same time.
    constexpr int N = 3000;
    for (int i = 0; i < N; ++i) file(d + "/f" + std::to_string(i));
    // Holds the thread back until the main thread is ready, so that the two start close together.
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go) std::this_thread::yield();
        // The result is ignored because removeDir may have taken the file first.
        for (int i = N - 1; i >= 0; --i) unlink((d + "/f" + std::to_string(i)).c_str());
    });
    std::vector<std::string> lines;
    go = true;
    const int rc = removeDir(d.c_str(), [&](const char* line) { lines.push_back(line); });
    // The thread must be joined before the first ASSERT: an early return with a joinable thread
    // would end the whole process.
    other.join();
    // An entry that was listed but is gone by the time it is removed does not count as a failure.
    // The first line is a heading, so the second would hold the first error and is shown here.
    EXPECT_EQ(0, rc) << (lines.size() > 1 ? lines[1] : "");
    EXPECT_FALSE(there(d));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines[0].rfind("ruid(", 0));
}

TEST_F(ExecuteDir, RemoveDirTakesPathsUpToTheLimitAndRefusesLonger) {
    // A chain of directories made through descriptors, whose last file's
    // path is `total` long: removed at 4096, refused (nothing else left
    // behind but the chain) at 4097.
    struct Case {
        size_t total;
        int rc;
    } cases[] = {{4096, 0}, {4097, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        const std::string d = exec + "/h.1.0";
        dir(d);
        file(d + "/plain");
        // The chain is built relative to an open descriptor because the full path of the leaf
        // would be too long to pass in one call.
        int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        size_t len = d.size();
        // Stops when the rest fits one slash and a leaf of at most 255 characters, the limit for a
        // name. For example, with 445 characters left, the next name gets min(200, 445 - 1 - 256)
        // = 188, which leaves 445 - 189 = 256: the slash and a leaf of exactly 255.
        while (c.total - len > 1 + 255) {
            const std::string name(std::min<size_t>(200, c.total - len - 1 - 256), 'd');
            ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
            const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            // The subdirectory was opened before its parent was closed, and from here on fd is the
            // deepest directory. The assignment sits inside the check so that a failed open stops
            // the test.
            ASSERT_GE(fd = sub, 0);
            len += 1 + name.size();
        }
        const std::string leaf(c.total - len - 1, 'f');
        const int f = openat(fd, leaf.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(f, 0);
        close(f);
        std::vector<std::string> lines;
        EXPECT_EQ(c.rc, removeDir(d.c_str(), [&](const char* line) { lines.push_back(line); }));
        if (c.rc == 0) {
            EXPECT_FALSE(there(d));
            // A successful removal reports just the heading line.
            EXPECT_EQ(1u, lines.size()) << lines.back();
        } else {
            ASSERT_EQ(2u, lines.size());
            EXPECT_EQ(0u, lines[1].rfind("Unable to fetch status on " + d + "/", 0)) << lines[1];
            // Error 36 is ENAMETOOLONG on Linux. The one error line names the leaf, so the
            // directories above it add no messages of their own.
            EXPECT_NE(std::string::npos, lines[1].find("/" + leaf + ", errno(36)")) << lines[1];
            // Without the leaf the rest goes.
            EXPECT_EQ(0, unlinkat(fd, leaf.c_str(), 0));
            EXPECT_EQ(0, removeDir(d.c_str(), [](const char*) {}));
            EXPECT_FALSE(there(d));
        }
        // If the removal succeeded, the directory behind this descriptor is already gone from the
        // tree, but the descriptor itself still has to be closed.
        close(fd);
    }
}

TEST_F(ExecuteDir, StarterLogPiecesAreMergedOrReportedMissing) {
    auto* out = new RecordingOutput;
    auto* printer = new Printer(out, 1);
    // The test holds its own reference because it reads the output's record up to the end; the
    // matching release comes last.
    printer->get_ref(nullptr);
    x.starterPrinter = printer;
    x.starter_log = string((root + "/StarterLog").c_str());
    int sleeps = 0;
    // Counts the waits instead of sleeping, so the retry loop runs at full speed.
    x.sleep_ms = [&](int ms) {
        EXPECT_EQ(100, ms);
        ++sleeps;
    };
    file(root + "/StarterLog.4242");
    {
        LogCapture log(0x100000);
        x.clean_starter_log(4242);
        const std::string text = log.take();
        // The missing ".old" piece is reported at once. There is no waiting for it, and the
        // current piece was found at the first look.
        EXPECT_EQ(0, sleeps);
        EXPECT_NE(std::string::npos, text.find("Log file " + root + "/StarterLog.4242.old does not exist"));
        EXPECT_NE(std::string::npos, text.find("Initiating merge of starter log " + root + "/StarterLog.4242 with"));
        EXPECT_EQ(std::vector<std::string>{root + "/StarterLog.4242"}, out->copied);
    }
    {
        LogCapture log(0x100000);
        x.clean_starter_log(77);
        // Ten looks, a wait before each but the first.
        EXPECT_EQ(9, sleeps);
        EXPECT_NE(std::string::npos, log.take().find("Log file " + root + "/StarterLog.77 does not exist, cannot merge with " +
                                                     root + "/StarterLog.\n"));
        // Still the one file from the first call: a log that never appears is not passed on to the
        // printer.
        EXPECT_EQ(1u, out->copied.size());
    }
    printer->rel_ref(nullptr);
}

// The queue and its event work together: adding a pid also posts the event that a waiting cleaner
// reacts to.
TEST(TerminatedListTest, PidsQueueInOrderAndWakeTheCleaner) {
    TerminatedList t;
    LogCapture log(0x20000);
    t.add_pid_to_terminated_list(101);
    t.add_pid_to_terminated_list(102);
    EXPECT_NE(std::string::npos, log.take().find("Add terminated Starter pid 102 to terminated_list.\n"));
    EXPECT_TRUE(t.terminated_list_event.is_posted());
    EXPECT_EQ(1, t.terminated_list_event.getCode());
    // Both pids are kept although there is a single event, so a cleaner that wakes once has to
    // take pids until none is left.
    EXPECT_EQ(2, t.size());
    int pid = 0;
    ASSERT_TRUE(t.take(pid));
    EXPECT_EQ(101, pid);
    ASSERT_TRUE(t.take(pid));
    EXPECT_EQ(102, pid);
    // On an empty list take returns false at once and does not wait.
    EXPECT_FALSE(t.take(pid));
}

}  // namespace
