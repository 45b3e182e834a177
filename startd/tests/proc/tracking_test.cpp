// Process tracking on a fixture freezer tree under QV_SYSROOT: the start-up
// (mount table, root, the startd's group), a starter's registration, the
// state writer, the killing of a group's tasks (real children of the test),
// the cleaning thread with the WLM class helper, the shutdown's removal and
// the small queries. The fixture's tasks files are plain files: they keep
// listing what the code killed unless the test empties them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "startd/DeleteWLMProcess.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/tests/SysFixture.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLog = D_ALWAYS | D_FULLDEBUG | D_DAEMON;

// A plain substring search, so the newline in a searched text matters: "task 1\n" does not match a
// line about task 17, while "task 1" would.
bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// A missing file reads as an empty string. Several checks use this, such as the one that the
// deletion helper has not been called yet.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The 60 s default is a ceiling for slow machines, well above the 5 s retry timer some tests sit
// through. The condition runs in the test's thread, or in the cleaning thread when a delay hook
// calls this.
bool waitFor(const std::function<bool()>& done, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A child of the test that waits to be killed.
pid_t sleeper() {
    const pid_t p = fork();
    if (p == 0) {
        // pause() returns after a handled signal, so the loop keeps the child there until a signal
        // ends it.
        for (;;) pause();
    }
    return p;
}

// How a child of the test ended: its signal, or -1 while it runs on.
int endedBy(pid_t p, bool wait) {
    // With wait false, waitpid returns 0 for a child that still runs, which gives -1. A plain exit
    // gives 0. Success also reaps the child, so a second call for the same pid gives -1 too, and
    // the pid has to be passed to reaped().
    int st = 0;
    const pid_t r = waitpid(p, &st, wait ? 0 : WNOHANG);
    if (r != p) return -1;
    return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

// A killed child of the test that is not reaped yet.
bool zombie(pid_t p) {
    const std::string stat = readAll("/proc/" + std::to_string(p) + "/stat");
    // The state letter stands two characters after the parenthesis that closes the program name.
    // The name may hold parentheses itself, so the last one is searched. In "42 (sh) Z 1" it is at
    // index 6 and the Z at index 8. Unlike waitpid, this look leaves the child to be reaped later;
    // a pid without a stat file gives false.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The state writer's waits, recorded; the hook may play the kernel. The
// cleaning thread runs them too.
std::mutex hook_lock;
// -1 means no exit was asked for. The exit hook stores the code and returns, so the startd's code
// runs on after it and its result can be checked as well.
int exit_code = -1;
std::vector<int> delays;
std::function<void(int)> on_delay;

void onDelay(std::function<void(int)> f) {
    std::lock_guard<std::mutex> g(hook_lock);
    on_delay = std::move(f);
}

// Returns a copy taken under the lock, as the cleaning thread may be adding a wait at the same
// moment. Hooks call it to learn which wait they are in.
std::vector<int> waits() {
    std::lock_guard<std::mutex> g(hook_lock);
    return delays;
}

// A startd with tracking on over a fixture tree whose mount table names
// one freezer mount, "/cg/freezer" under the prefix.
class Tracking : public testing::Test {
public:
    void SetUp() override {
        Thread::init_origin_thread();
        Startd::installCreationFunctions();
        exit_code = -1;
        delays.clear();
        on_delay = nullptr;
        // Both hooks are static members and would stay in place for later tests, so TearDown puts
        // these values back.
        saved_delay = Startd::trackingDelay;
        saved_exit = Startd::trackingExit;
        // The hook is a plain function pointer, so the lambda can capture nothing; that is why its
        // state sits at file scope. It does not sleep: the requested time is recorded and the wait
        // is over at once, so full retry sequences run without their real delays.
        Startd::trackingDelay = [](int us) {
            std::function<void(int)> f;
            {
                // The wait is recorded first, so a hook sees its own wait in waits(): size 2 means
                // the second wait is under way. The hook is copied and called after the lock is
                // released, because it may call waits(), which takes the same non-recursive mutex
                // and would deadlock.
                std::lock_guard<std::mutex> g(hook_lock);
                delays.push_back(us);
                f = on_delay;
            }
            if (f) f(us);
        };
        Startd::trackingExit = [](int code) { exit_code = code; };
        d.process_tracking = 1;
        mounts("cgroup /cg/freezer cgroup rw,nosuid,relatime,freezer 0 0\n");
        // The mount table names the directory as the system would, without the prefix; fix.path()
        // gives the place on disk, which is also what the startd has to report.
        mount = fix.path("cg/freezer");
        root = mount + "/Quarv";
        me = std::to_string(getpid());
    }
    void TearDown() override {
        // Children still listed are killed and reaped. One that was reaped earlier must be out of
        // the list by now, or the signal could go to an unrelated process that has been given its
        // pid since.
        for (pid_t p : children) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        Startd::trackingDelay = saved_delay;
        Startd::trackingExit = saved_exit;
        onDelay(nullptr);
        // The groups are the fixture's: the destructor leaves them alone.
        d.process_tracking = 0;
    }
    // Replaces the whole table. The proc line comes first, so the search has to pass over an entry
    // of another type.
    void mounts(const std::string& text) { fix.write("proc/mounts", "proc /proc proc rw 0 0\n" + text); }
    // A group directory as the kernel makes it: tasks and freezer.state.
    void group(const std::string& dir, const std::string& tasks = "", const std::string& state = "THAWED\n") {
        fs::create_directories(dir);
        std::ofstream(dir + "/tasks") << tasks;
        std::ofstream(dir + "/freezer.state") << state;
    }
    // The startd's state as a start leaves it, with the root and its group.
    void started() {
        // Sets the members directly instead of calling process_tracking_start(), which would try
        // to remove and remake the group, and lays out the files the kernel would supply.
        group(root);
        group(root + "/" + me);
        d.freezer_dir = mount.c_str();
        d.qv_freezer_dir = root.c_str();
        d.the_startd_pid = me.c_str();
    }
    pid_t child() {
        const pid_t p = sleeper();
        children.push_back(p);
        return p;
    }
    void reaped(pid_t p) {
        // Takes out the one matching pid and returns at once, since the erase makes the iterator
        // unusable. An unknown pid changes nothing.
        for (auto it = children.begin(); it != children.end(); ++it)
            if (*it == p) {
                children.erase(it);
                return;
            }
    }

    // Declared before the startd, so it is built first and destroyed last: the tree is still there
    // while the startd's destructor runs.
    SysFixture fix;
    Startd d{1};
    std::string mount, root, me;
    std::vector<pid_t> children;
    void (*saved_delay)(int) = nullptr;
    void (*saved_exit)(int) = nullptr;
};

// Each case starts from one mount with no root, then changes what it needs. The result is 1, not
// 0, in the cases that find the mount, since a directory made on a plain file system gets no tasks
// or freezer.state file.
TEST_F(Tracking, StartUpFindsTheMountMakesTheRootAndTheStartdsGroup) {
    struct Case {
        const char* name;
        std::function<void(Tracking&)> prepare;
        int exit;          // the exit asked for, -1 none
        int rc;            // process_tracking_start's result
        const char* text;  // logged
        const char* dir;   // freezer_dir under the prefix ("" unset)
    };
    const std::string fn = "int Startd::process_tracking_freezer_mount()";
    const Case cases[] = {
        {"two mounts, the last wins",
         [](Tracking& t) {
             t.mounts("cgroup /cg/first cgroup rw,freezer 0 0\ncgroup /cg/freezer cgroup rw,relatime,freezer 0 0\n");
         },
         -1, 1, "The directory for the freezer control group is ", "cg/freezer"},
        {"no freezer mount",
         [](Tracking& t) {
             // Neither entry fits: the first has another file system type, the second is a cgroup
             // mount without the freezer option. The startd asks for exit 1 and, as the hook
             // returns, then gives -1.
             t.mounts("cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\ncgroup /cg/cpu cgroup rw,cpu 0 0\n");
         },
         1, -1, "Unable to mount freezer file system. process_tracking_freezer_mount failed with rc=-1.\n", ""},
        {"no mount table", [](Tracking& t) { t.fix.remove("proc/mounts"); }, 1, -1,
         "The setmntent function failed for ", ""},
        {"a root without tasks", [](Tracking&) {}, -1, 1, "error, tasks file or freezer.state file is not found in ",
         "cg/freezer"},
        {"a group left by an earlier daemon",
         [](Tracking& t) {
             // The group bears this process's own pid, as if the number had been used before. It
             // is left empty so that the startd can remove it; with files inside the removal would
             // fail.
             t.group(t.root);
             fs::create_directories(t.root + "/" + t.me);
         },
         -1, 1, "error, ", "cg/freezer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mount);
        fs::remove_all(fix.path("cg"));
        fs::create_directories(mount);
        mounts("cgroup /cg/freezer cgroup rw,nosuid,relatime,freezer 0 0\n");
        // Both names are cleared, or the value of the case before could pass the directory checks
        // of this one.
        d.freezer_dir = "";
        d.qv_freezer_dir = "";
        exit_code = -1;
        c.prepare(*this);
        // An old group is marked by its time: the new one is made now.
        const std::string group_dir = root + "/" + me;
        const bool old_group = fs::exists(group_dir);
        // The time is set to the clock's zero point. A group that was merely kept would still show
        // it, so a different time below proves that the directory was removed and made again.
        if (old_group) fs::last_write_time(group_dir, fs::file_time_type{});
        LogCapture log(kLog);
        EXPECT_EQ(c.rc, d.process_tracking_start());
        const std::string text = log.take();
        EXPECT_EQ(c.exit, exit_code);
        EXPECT_TRUE(has(text, c.text)) << text;
        // The pid string is expected in all cases, also where no freezer mount was found.
        EXPECT_EQ(me, std::string(d.the_startd_pid.data()));
        // An empty dir marks the cases without a mount, where freezer_dir has to stay empty.
        if (*c.dir != '\0') {
            EXPECT_EQ(fix.path(c.dir), std::string(d.freezer_dir.data()));
            EXPECT_EQ(fix.path(c.dir) + "/Quarv", std::string(d.qv_freezer_dir.data()));
            EXPECT_TRUE(has(text, fn + ": The directory for the freezer control group is " + fix.path(c.dir) + "\n"))
                << text;
            // A fixture directory has no kernel files: the fresh group gives 1.
            EXPECT_TRUE(fs::is_directory(root + "/" + me));
            EXPECT_FALSE(has(text, "can not remove directory")) << text;
            if (old_group) {
                EXPECT_NE(fs::file_time_type{}, fs::last_write_time(group_dir)) << "made again";
            }
        } else {
            EXPECT_TRUE(d.freezer_dir.empty());
        }
    }
}

// The starter's subgroup stands for a running step. Registering the startd again first tries to
// remove its group, which fails with ENOTEMPTY; the result is -1 and the files below, those of the
// step included, have to be untouched.
TEST_F(Tracking, AReconfigurationWhileStepsRunKeepsTheStartdsGroup) {
    started();
    group(root + "/" + me + "/4321");
    LogCapture log(kLog);
    EXPECT_EQ(-1, d.process_tracking_register_startd());
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "int Startd::process_tracking_register_startd(): can not remove directory " + root + "/" +
                              me + ", errno=" + std::to_string(ENOTEMPTY) + " ["))
        << text;
    EXPECT_TRUE(fs::exists(root + "/" + me + "/4321/tasks"));
}

TEST_F(Tracking, ARootRemovedByAnotherStartdsEndIsMadeAgain) {
    // The start found the root; another startd's end removed it since.
    d.freezer_dir = mount.c_str();
    d.qv_freezer_dir = root.c_str();
    d.the_startd_pid = me.c_str();
    fs::create_directories(mount);
    // The mount stays and just the root is missing, while qv_freezer_dir still names it. The root
    // has to come back before the group: making the group under a missing parent would fail and
    // log "can not make directory".
    fs::remove_all(root);
    LogCapture log(kLog);
    EXPECT_EQ(1, d.process_tracking_register_startd()) << "a fixture group has no kernel files";
    EXPECT_TRUE(fs::is_directory(root + "/" + me));
    EXPECT_FALSE(has(log.take(), "can not make directory"));
}

TEST_F(Tracking, TrackingOffDoesNothing) {
    d.process_tracking = 0;
    // Without a mount table a start that ignored the switch would log the failure and ask for an
    // exit. The empty log and the untouched exit code therefore show that each call returned
    // before doing any work.
    fix.remove("proc/mounts");
    LogCapture log(kLog);
    EXPECT_EQ(0, d.process_tracking_start());
    EXPECT_EQ(0, d.process_tracking_freezer_mount());
    EXPECT_EQ(0, d.process_tracking_register_startd());
    EXPECT_EQ(0, Startd::process_tracking_register_job(4321));
    EXPECT_EQ(0, d.process_tracking_get_starter_list());
    EXPECT_EQ(0, d.process_tracking_suspend_job(4321, 0));
    EXPECT_EQ(0, d.process_tracking_resume_job(4321, 0));
    EXPECT_EQ(0, d.process_tracking_freezer_umount());
    EXPECT_EQ(-1, exit_code);
    EXPECT_EQ("", log.take());
    // Nothing would ever take an ended starter's pid: none is kept.
    d.add_pid_to_terminated_list(4321);
    // This fixture leaves resource enforcement alone. With enforcement on, the pid is taken even
    // when tracking is off, as the last Cleaning test shows.
    EXPECT_EQ(0, d.terminated_list.size());
}

// Three results are told apart: 0 for a group with both files, 1 for a starter that was registered
// although its group lacks a file, and -1 when the startd's own tasks file can't be opened, in
// which case no starter group is left behind.
TEST_F(Tracking, RegisteringAStarter) {
    struct Case {
        const char* name;
        std::function<void(Tracking&)> prepare;
        int rc;
        const char* text;
        bool appended;
    };
    const Case cases[] = {
        {"an existing group is reused",
         [](Tracking& t) { t.group(t.root + "/" + t.me + "/4321"); }, 0,
         "Directory %g already exists. The directory will be reused \n", true},
        {"a group without its files", [](Tracking&) {}, 1, "error, %g/tasks or %g/freezer.state does not exist", true},
        {"a group without freezer.state",
         [](Tracking& t) {
             t.group(t.root + "/" + t.me + "/4321");
             fs::remove(t.root + "/" + t.me + "/4321/freezer.state");
         },
         1, "error, %g/tasks or %g/freezer.state does not exist", true},
        {"no tasks file for the startd",
         [](Tracking& t) { fs::remove(t.root + "/" + t.me + "/tasks"); }, -1, "Can not open file %s/tasks, errno=2 [",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        started();
        // The 17 is there to show that the pid is appended: the file must read 17, then 4321. This
        // comes before prepare, since the last case deletes the file and writing it afterwards
        // would bring it back.
        std::ofstream(root + "/" + me + "/tasks") << "17\n";
        c.prepare(*this);
        LogCapture log(kLog);
        EXPECT_EQ(c.rc, Startd::process_tracking_register_job(4321));
        const std::string text = log.take();
        std::string want = c.text;
        // Each pass replaces the first mark that is left, and the path put in holds no mark, so
        // the loop ends. "%g/tasks or %g/freezer.state" needs two passes.
        for (size_t at; (at = want.find("%g")) != std::string::npos;) want.replace(at, 2, root + "/" + me + "/4321");
        for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, root + "/" + me);
        EXPECT_TRUE(has(text, want)) << text;
        EXPECT_TRUE(has(text, "Registering job with starter pid = 4321 with process tracking.\n")) << text;
        if (c.appended) {
            EXPECT_EQ("17\n4321\n", readAll(root + "/" + me + "/tasks"));
            EXPECT_TRUE(fs::is_directory(root + "/" + me + "/4321"));
        } else {
            EXPECT_FALSE(fs::exists(root + "/" + me + "/4321"));
        }
    }
}

// The result depends on the word. A successful THAWED returns the bytes written, 7 for the six
// letters and the newline; a successful FROZEN returns 1, after the state was read back. Failure
// is -1 for both.
TEST_F(Tracking, TheStateWriter) {
    started();
    const std::string dir = root + "/" + me + "/4321";
    const std::string state = dir + "/freezer.state";
    const std::string fn = "int Startd::send_process_tracking_cmd(const char*, const char*, int): ";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* word;
        int rc;
        std::vector<int> waits;  // the state writer's waits, in order
        const char* text;
        int err;  // cfgErrno afterwards (-1: untouched)
    };
    std::vector<int> checks;
    // The expected waits between checks of a freeze double from 100 to 102400 over 11 checks,
    // 204700 in all. None is really slept, thanks to the hook.
    for (int w = 100, i = 0; i < 11; ++i, w *= 2) checks.push_back(w);
    // One wait of 10000 for each of the 5 tries that the call below allows, when the write itself
    // fails.
    const std::vector<int> retries(5, 10000);
    const Case cases[] = {
        {"THAWED", [&] { group(dir); }, "THAWED", 7, {}, "send command THAWED to file ", -1},
        {"FROZEN at the first check", [&] { group(dir); }, "FROZEN", 1, {100}, "state in %s has been set to FROZEN\n", -1},
        {"FROZEN that stays transitional",
         [&] {
             group(dir);
             // Runs in every wait, between the writer's FROZEN and its check, so each check reads
             // FREEZING and all 11 are used up. The path is captured by value because the hook
             // stays installed after prepare returns.
             onDelay([state](int) { std::ofstream(state) << "FREEZING\n"; });
         },
         "FROZEN", -1, checks, "state in %s can not be set to FROZEN\n", -2},
        {"every THAWED write fails",
         [&] {
             group(dir);
             fs::remove(state);
             // /dev/full can be opened but refuses each write with ENOSPC, errno 28, so the case
             // reaches the retries and not the open failure.
             fs::create_symlink("/dev/full", state);
         },
         "THAWED", -1, retries, "Process tracking command \"THAWED\" failed, rc = -1, errno=28 [", ENOSPC},
        {"every FROZEN write fails and THAWED is written back",
         [&] {
             group(dir);
             fs::remove(state);
             // After its five failed tries a freeze attempts to write THAWED, so that the group is
             // not left half frozen. That write fails here too and is logged, and it adds no wait
             // to the five.
             fs::create_symlink("/dev/full", state);
         },
         "FROZEN", -1, retries, "Failed to write THAWED to %s, errno=28 [", ENOSPC},
        {"a state file that is a directory",
         [&] {
             group(dir);
             fs::remove(state);
             // Opening a directory for writing fails with EISDIR, errno 21. An open failure is not
             // retried, hence the empty list of waits.
             fs::create_directories(state);
         },
         "FROZEN", -1, {}, "Failed to open %s for write, errno=21 [", EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This deletes a symbolic link left by the case before, not the device it points to.
        fs::remove_all(dir);
        {
            // The reset comes before prepare, which may install a hook of its own for the case.
            std::lock_guard<std::mutex> g(hook_lock);
            delays.clear();
            on_delay = nullptr;
        }
        c.prepare();
        // No real errno is -1, so finding it afterwards shows that the writer did not set the
        // value.
        Startd::cfgErrno(-1);
        LogCapture log(kLog);
        EXPECT_EQ(c.rc, d.send_process_tracking_cmd(state.c_str(), c.word, 5));
        const std::string text = log.take();
        std::string want = c.text;
        if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, state);
        EXPECT_TRUE(has(text, fn + want)) << text;
        EXPECT_TRUE(has(text, fn + "send command " + c.word + " to file " + state + ", return code " +
                                  std::to_string(c.rc) + "\n"))
            << text;
        EXPECT_EQ(c.waits, waits());
        // -2 in the table asks just for some change: the case with the lasting FREEZING has no
        // system error of its own to name.
        if (c.err == -2) {
            EXPECT_NE(-1, Startd::cfgErrno());
        } else {
            EXPECT_EQ(c.err, Startd::cfgErrno());
        }
        if (c.rc == 7) {
            EXPECT_EQ("THAWED\n", readAll(state));
        }
    }
}

// The group is frozen, its tasks are signalled, and it is thawed so that they can die, as a frozen
// task does not act on SIGKILL. It is then frozen and read again to see what is left, which makes
// two waits when each freeze holds at its first check.
TEST_F(Tracking, TerminatingTheTasksOfAGroup) {
    started();
    const std::string dir = root + "/" + me + "/4321";
    for (bool emptied : {true, false}) {
        SCOPED_TRACE(emptied ? "the second reading is empty" : "tasks are left");
        const pid_t a = child(), b = child();
        // Junk and the pids of init and of no process are never signalled.
        group(dir, std::to_string(a) + "\n1\n0\njunk\n12x\n" + std::to_string(b) + "\n");
        {
            std::lock_guard<std::mutex> g(hook_lock);
            // The hook below counts to 2, so waits left from the first round would make it miss
            // its moment in the second.
            delays.clear();
        }
        // The second freeze, after the kill: the kernel would have emptied it.
        onDelay([&, emptied](int) {
            if (emptied && waits().size() == 2) std::ofstream(dir + "/tasks", std::ios::trunc);
        });
        LogCapture log(kLog);
        EXPECT_EQ(emptied ? 0 : -1, d.terminate_tasks_of_group(dir.c_str()));
        const std::string text = log.take();
        // This blocks until the child is gone, so the real process has died whatever the plain
        // tasks file still says.
        EXPECT_EQ(SIGKILL, endedBy(a, true));
        EXPECT_EQ(SIGKILL, endedBy(b, true));
        reaped(a);
        reaped(b);
        const std::string fn = "int Startd::terminate_tasks_of_group(const char*): ";
        EXPECT_TRUE(has(text, fn + "kill all tasks in " + dir + "/tasks\n")) << text;
        EXPECT_TRUE(has(text, fn + "send SIGKILL to task " + std::to_string(a) + "\n")) << text;
        EXPECT_TRUE(has(text, fn + "send SIGKILL to task " + std::to_string(b) + "\n")) << text;
        EXPECT_FALSE(has(text, "send SIGKILL to task 1\n")) << text;
        EXPECT_FALSE(has(text, "send SIGKILL to task 0\n")) << text;
        // "12x" must be dropped as a whole and not be read as 12.
        EXPECT_FALSE(has(text, "send SIGKILL to task 12\n")) << text;
        EXPECT_EQ(!emptied, has(text, fn + "error, task " + std::to_string(a) + " can not be terminated.\n"));
        // Pid 1 is passed over when signalling but still counts as left when the file is read
        // again, so a group that lists it is not reported as emptied.
        EXPECT_EQ(!emptied, has(text, fn + "error, task 1 can not be terminated.\n"));
        // Expected in both rounds: a failed cleaning must not leave the group frozen either.
        EXPECT_EQ("THAWED\n", readAll(dir + "/freezer.state"));
        fs::remove_all(dir);
    }
}

TEST_F(Tracking, PidsFromFilesAndDirectories) {
    started();
    const std::string base = root + "/" + me;
    group(base + "/4321");
    group(base + "/77");
    fs::create_directories(base + "/notapid");
    fs::create_directories(base + "/12ab");
    std::vector<int> pids;
    d.get_pids_from_dir(base.c_str(), pids);
    // A directory is read in no fixed order. Sorting puts the two -1 entries, from "notapid" and
    // "12ab", at the front.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ((std::vector<int>{-1, -1, 77, 4321}), pids) << "files are not listed, names that are no numbers are -1";
    LogCapture log(kLog);
    pids.clear();
    // Missing paths give a log line and add nothing, so callers see the same empty list as for a
    // group without tasks.
    d.get_pids_from_dir((base + "/none").c_str(), pids);
    d.get_pids_from_file((base + "/none").c_str(), pids);
    EXPECT_TRUE(pids.empty());
    const std::string text = log.take();
    EXPECT_TRUE(has(text, ": Can not open directory " + base + "/none, errno=2 [")) << text;
    EXPECT_TRUE(has(text, ": Failed to open " + base + "/none, errno=2 [")) << text;
    // Five of the seven lines are refused: " 6" and "7 " for their spaces, "-8" for its sign, and
    // 99999999999 because it is beyond an int's 2147483647. That leaves 5 and the unfinished last
    // line, 9.
    std::ofstream(base + "/tasks") << "5\n 6\n7 \n-8\n99999999999\n9";
    d.get_pids_from_file((base + "/tasks").c_str(), pids);
    EXPECT_EQ((std::vector<int>{5, 9}), pids) << "only decimal numbers, a last line without its newline too";
    EXPECT_EQ(nullptr, d.getStepFromPID(getpid()));
    EXPECT_EQ(nullptr, d.getStepFromPID(0));
    // No starter 4321 is in the table here, and the call still reports 0.
    EXPECT_EQ(0, d.process_tracking_set_state(4321, 512));
}

TEST_F(Tracking, SuspendAndResumeWriteTheStarterGroupsState) {
    started();
    const std::string dir = root + "/" + me + "/4321";
    group(dir);
    LogCapture log(kLog);
    EXPECT_EQ(0, d.process_tracking_suspend_job(4321, 0));
    EXPECT_EQ("FROZEN\n", readAll(dir + "/freezer.state"));
    EXPECT_EQ(0, d.process_tracking_resume_job(4321, 0));
    EXPECT_EQ("THAWED\n", readAll(dir + "/freezer.state"));
    // Starter 999 has no group directory, so its state file can't be opened. Both calls pass the
    // writer's failure on as -1, while a success is turned into 0, not the 7 or 1 the writer
    // returns.
    EXPECT_EQ(-1, d.process_tracking_suspend_job(999, 0));
    EXPECT_EQ(-1, d.process_tracking_resume_job(999, 0));
    const std::string text = log.take();
    EXPECT_TRUE(has(text, ": Suspended job with starter pid 4321.\n")) << text;
    EXPECT_TRUE(has(text, ": Resumed job with starter pid 4321.\n")) << text;
    EXPECT_TRUE(has(text, ": Failed to suspend job with starter pid 999.\n")) << text;
    EXPECT_TRUE(has(text, ": Failed to resume job with starter pid 999.\n")) << text;
}

TEST_F(Tracking, TheStarterListReportsEveryGroupAndChangesNothing) {
    started();
    // Three groups cover the three outcomes: 4321 has a readable state but no step in the table,
    // 4322 has no state file, and 4323 has an empty one. The last two are logged and passed over,
    // and the result stays 0.
    const std::string base = root + "/" + me;
    group(base + "/4321", "", "FROZEN\n");
    group(base + "/4322");
    fs::remove(base + "/4322/freezer.state");
    group(base + "/4323", "", "");
    LogCapture log(kLog);
    EXPECT_EQ(0, d.process_tracking_get_starter_list());
    const std::string text = log.take();
    const std::string fn = "int Startd::process_tracking_get_starter_list(): ";
    EXPECT_TRUE(has(text, fn + "process tracking reports starter with pid=4321, state=FROZEN\n")) << text;
    EXPECT_TRUE(has(text, fn + "step with starter pid 4321 not found in StarterTable\n")) << text;
    EXPECT_TRUE(has(text, fn + "Failed to open " + base + "/4322/freezer.state, errno=2 [")) << text;
    EXPECT_TRUE(has(text, fn + "Failed to read state info from file " + base + "/4323/freezer.state")) << text;
    // The query must leave a frozen group without a step as it is, neither thawing nor removing
    // it.
    EXPECT_EQ("FROZEN\n", readAll(base + "/4321/freezer.state"));
}

// Enforcement on: a cluster and a local machine that both enforce, and a
// stand-in deletion helper that records its arguments.
class Cleaning : public Tracking {
public:
    void SetUp() override {
        // The base goes first: it installs the delay hook, and with it in place no wait of the
        // cleaning thread is really slept.
        Tracking::SetUp();
        saved_cluster = QvConfig::this_cluster;
        QvConfig::this_cluster = &cluster;
        cluster.enforceResources(1);
        machine = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("track-node"));
        // The test holds its own reference while the machine is the local one. TearDown unsets the
        // local machine before it gives the reference back, so the static pointer does not outlive
        // it.
        machine->get_ref("test");
        machine->enforceResources(1);
        StartdMachine::setLocal(machine);
        helper_dir = fix.path("bin");
        fs::create_directories(helper_dir);
        const std::string helper = helper_dir + "/qvdeleteWLMClass";
        // Each call appends its first argument as a line, so the file shows which classes were
        // deleted and in what order.
        std::ofstream(helper) << "#!/bin/sh\necho \"$1\" >> " << helper_dir << "/called\nexit 0\n";
        chmod(helper.c_str(), 0755);
        saved_path = DeleteWLMProcess::startdProgramPath;
        // The replaced function is a plain pointer and its lambda can't capture, so the path is
        // static. It is assigned anew in each SetUp because the fixture's directory can differ.
        // The program itself is not created: its path leads the startd to the helper in the same
        // directory.
        static std::string program;
        program = helper_dir + "/Quarv_startd";
        DeleteWLMProcess::startdProgramPath = [] { return string(program.c_str()); };
    }
    void TearDown() override {
        // The thread has to stop first, since it uses the machine, the cluster, the program path
        // and the delay hooks that the following lines take away.
        d.stopTerminatedListThread();
        DeleteWLMProcess::startdProgramPath = saved_path;
        StartdMachine::setLocal(nullptr);
        machine->rel_ref("test");
        QvConfig::this_cluster = saved_cluster;
        Tracking::TearDown();
    }
    std::string called() { return readAll(helper_dir + "/called"); }

    QvCluster cluster{"track"};
    QvCluster* saved_cluster = nullptr;
    StartdMachine* machine = nullptr;
    std::string helper_dir;
    string (*saved_path)() = nullptr;
};

TEST_F(Cleaning, AnEndedStartersGroupIsEmptiedAndRemovedAndItsClassDeleted) {
    started();
    const pid_t job = child();
    const std::string dir = root + "/" + me + "/4321";
    group(dir, std::to_string(job) + "\n");
    // The kernel empties the group once its task is gone: the freeze after
    // the kill (the second wait) finds it empty.
    onDelay([job, dir](int) {
        // The job becomes a zombie and stays one, as the test reaps it in TearDown, so this wait
        // has a lasting state to find. It runs inside the delay hook, which is called without the
        // lock held.
        if (waits().size() >= 2 && waitFor([job] { return zombie(job); }))
            std::ofstream(dir + "/tasks", std::ios::trunc);
    });
    LogCapture log(kLog);
    d.add_pid_to_terminated_list(4321);
    // The helper writes its file before the startd has logged the helper's result, so the log is
    // waited for separately; taking it after the first wait could miss the last lines.
    ASSERT_TRUE(waitFor([&] { return called() == "4321\n"; })) << log.text();
    ASSERT_TRUE(waitFor([&] { return has(log.text(), "succeeded in child process for class QUARV/4321"); }));
    const std::string text = log.take();
    const std::string fn = "static void Startd::handle_terminated_list(): ";
    EXPECT_TRUE(has(text, fn + "remove directory " + dir + "\n")) << text;
    // A fixture group keeps its files, which the kernel's never do.
    EXPECT_TRUE(has(text, fn + "can not remove directory " + dir + ", rc = -1, errno=" + std::to_string(ENOTEMPTY)))
        << text;
    // The group counts as cleaned once its tasks are gone. That the directory can't be removed
    // here does not bring a retry: the class is deleted and the pid leaves the list.
    EXPECT_FALSE(has(text, "processes left")) << text;
    EXPECT_TRUE(has(text, fn + "Forking child to call wlm_delete_class for class QUARV/4321. [Startd]\n")) << text;
    EXPECT_EQ(0, d.terminated_list.size());
}

TEST_F(Cleaning, AGroupAlreadyGoneIsReportedAndItsClassStillDeleted) {
    started();
    LogCapture log(kLog);
    // No group was made for 4400. There is nothing to kill, so the thread goes straight on to the
    // class.
    d.add_pid_to_terminated_list(4400);
    ASSERT_TRUE(waitFor([&] { return has(log.text(), "class QUARV/4400, rc = 0"); })) << log.text();
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "static void Startd::handle_terminated_list(): starter directory " + root + "/" + me +
                              "/4400 has already been removed.\n"))
        << text;
    EXPECT_EQ("4400\n", called());
}

TEST_F(Cleaning, AGroupWhoseTasksSurviveIsRetriedSoonerWhenAnotherStarterEnds) {
    started();
    const std::string dir = root + "/" + me + "/4321";
    // A listed task that the kill does not remove from the file.
    const pid_t stubborn = child();
    group(dir, std::to_string(stubborn) + "\n");
    LogCapture log(kLog);
    d.add_pid_to_terminated_list(4321);
    // The timer's line is logged after the first attempt has failed, so the checks below look at a
    // finished round.
    ASSERT_TRUE(waitFor([&] { return has(log.text(), "Enabling terminated_list_timer for 5s.\n"); })) << log.text();
    EXPECT_TRUE(fs::exists(dir));
    EXPECT_TRUE(has(log.text(), "error, there are some processes left when starter 4321 exits.\n"));
    EXPECT_TRUE(has(log.text(), "Not all processes could be cleaned up.\n"));
    EXPECT_EQ("", called()) << "no class is deleted while the group stays";
    // Another starter ends: the thread wakes before its timer and cleans
    // the second group; the first is tried again.
    onDelay([dir](int) { std::ofstream(dir + "/tasks", std::ios::trunc); });
    // 4500 has no group of its own and serves to wake the thread. The hook was changed before
    // this, so the retry of 4321 finds an empty tasks file.
    d.add_pid_to_terminated_list(4500);
    // The retried pid went back to the list before the new one came.
    ASSERT_TRUE(waitFor([&] { return called() == "4321\n4500\n"; })) << log.text() << called();
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "terminated_list_timer interrupted by event.\n")) << text;
    EXPECT_TRUE(has(text, "Woke up from terminated_list_timer.\n")) << text;
}

TEST_F(Cleaning, AGroupWhoseTasksSurviveIsRetriedByItsTimer) {
    started();
    const std::string dir = root + "/" + me + "/4321";
    const pid_t stubborn = child();
    group(dir, std::to_string(stubborn) + "\n");
    LogCapture log(kLog);
    // The same start as in the test before, but no second starter ends, so the retry depends on
    // the 5 s timer alone.
    d.add_pid_to_terminated_list(4321);
    ASSERT_TRUE(waitFor([&] { return has(log.text(), "Enabling terminated_list_timer for 5s.\n"); })) << log.text();
    onDelay([dir](int) { std::ofstream(dir + "/tasks", std::ios::trunc); });
    // The wait's 60 s leave ample room for the timer, which runs in real time: the delay hook
    // replaces the freezer's waits, not this one.
    ASSERT_TRUE(waitFor([&] { return has(called(), "4321\n"); })) << log.text();
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "Woke up from terminated_list_timer.\n")) << text;
    EXPECT_FALSE(has(text, "interrupted by event")) << text;
}

TEST_F(Cleaning, TrackingOffStillDeletesTheClassOfAnEndedStarter) {
    d.process_tracking = 0;
    LogCapture log(kLog);
    // Enforcement is on in this fixture, so the pid is kept for its class although there is no
    // group to clean.
    d.add_pid_to_terminated_list(4600);
    ASSERT_TRUE(waitFor([&] { return called() == "4600\n"; })) << log.text();
    // The helper's file can be complete before the thread is done with the entry, so the list is
    // polled as well.
    ASSERT_TRUE(waitFor([&] { return d.terminated_list.size() == 0; }));
    EXPECT_FALSE(has(log.text(), "has already been removed")) << "no group is looked for";
}

TEST_F(Tracking, ShutdownRemovesTheGroupsOfGoneDaemonsButNotOfRunningOnes) {
    started();
    // This startd's group with an emptied starter group (the killing is
    // shown above), a group of a daemon that is gone, and one of a startd
    // that still runs.
    group(root + "/" + me + "/4321");
    const pid_t gone = child();
    kill(gone, SIGKILL);
    // The child has to be reaped and not just killed: a zombie still holds its pid and would pass
    // for a running daemon. Taking it from the list then keeps TearDown from signalling a number
    // that may be reused.
    endedBy(gone, true);
    reaped(gone);
    group(root + "/" + std::to_string(gone));
    group(root + "/" + std::to_string(gone) + "/777");
    const pid_t running = child();
    group(root + "/" + std::to_string(running));
    LogCapture log(kLog);
    // The result is 0 although the fixture's groups keep their files and stay on disk.
    EXPECT_EQ(0, d.process_tracking_freezer_umount());
    std::string text = log.take();
    // Fixture directories keep their files: the test plays the kernel and
    // checks which removals were tried.
    const std::string fn = "int Startd::process_tracking_freezer_umount(): ";
    EXPECT_TRUE(has(text, fn + "remove starter directory " + root + "/" + me + "/4321\n")) << text;
    EXPECT_TRUE(has(text, fn + "remove starter directory " + root + "/" + std::to_string(gone) + "/777\n")) << text;
    EXPECT_FALSE(has(text, root + "/" + std::to_string(running))) << text;
    EXPECT_TRUE(fs::exists(root + "/" + std::to_string(running)));
    EXPECT_TRUE(fs::exists(root));
    // The comma after the path limits the search to the root itself, as the path of a group under
    // it goes on with a slash.
    EXPECT_FALSE(has(text, ", can not remove directory " + root + ",")) << "the root is kept for the running one";
}

TEST_F(Tracking, ShutdownRemovesTheRootWhenNothingIsLeft) {
    // The tree is built without started(), which would put files into the root and the startd's
    // group. On a plain file system those would keep both directories from being removed, and the
    // root could not go at the end.
    fs::create_directories(root + "/" + me + "/4321");
    d.freezer_dir = mount.c_str();
    d.qv_freezer_dir = root.c_str();
    d.the_startd_pid = me.c_str();
    // The empty tasks file leaves nobody to kill; it is there so that the group can be read and
    // frozen.
    std::ofstream(root + "/" + me + "/4321/tasks");
    std::ofstream(root + "/" + me + "/4321/freezer.state") << "THAWED\n";
    LogCapture log(kLog);
    // A fixture group keeps its files, so its removal fails; a bare one has
    // nothing to freeze. Once the groups are gone the root goes.
    const int rc = d.process_tracking_freezer_umount();
    const std::string text = log.take();
    EXPECT_NE(0, rc);
    EXPECT_TRUE(has(text, "can not remove directory " + root + "/" + me + "/4321, rc = -1, errno=" +
                              std::to_string(ENOTEMPTY)))
        << text;
    // The test does by hand what the kernel does for a real group, whose files vanish with the
    // directory. Then the startd's group is made again, empty, for the second stage.
    fs::remove(root + "/" + me + "/4321/tasks");
    fs::remove(root + "/" + me + "/4321/freezer.state");
    fs::remove_all(root + "/" + me);
    fs::create_directories(root + "/" + me);
    EXPECT_EQ(-1, d.process_tracking_freezer_umount()) << "the bare group has no files to freeze";
    // Without the startd's group nothing is left under the root, so the call removes the root and
    // reports 0. The repeat below finds no root at all and gives 0 as well, so a second shutdown
    // is no error.
    fs::remove_all(root + "/" + me);
    EXPECT_EQ(0, d.process_tracking_freezer_umount()) << "no startd group: the root goes";
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(0, d.process_tracking_freezer_umount()) << "nothing left";
}

}  // namespace
