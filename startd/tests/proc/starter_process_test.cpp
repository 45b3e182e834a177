// Starters spawned, reaped and pooled by the startd, with the starter
// stand-in as the starter program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../RecordingStep.h"
#include "startd/StarterProcess.h"
#include "startd/StarterTable.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a log can be polled before its starter
// has created it.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Tries f up to 1000 times, 10 ms apart. A condition that comes true late still passes, and one
// that never does gives false after about 10 seconds.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Reaper threads of earlier cases may still be on their way out.
int settledThreadCount() {
    // Returns once 20 samples in a row, 10 ms apart, match the one before them, which is about 200
    // ms without a change. Each change sets the run back to 0, and there is no upper limit on the
    // wait.
    int last = -1;
    for (int same = 0; same < 20; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        const int now = Thread::active_thread_count();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

std::string root;
// The hooks installed in SetUpTestSuite read program, starter_dir and freezer_dir at each call, so
// a test changes the next spawn by assigning to them first.
std::string program = QV_STARTER_PROGRAM;
std::string starter_dir, freezer_dir;
// Guards reaped, which the afterReap hook fills while the test thread searches it. The list is not
// cleared between tests, so it also holds the pids of earlier ones.
std::mutex reaped_lock;
std::vector<int> reaped;

bool wasReaped(int pid) {
    std::lock_guard<std::mutex> g(reaped_lock);
    return std::find(reaped.begin(), reaped.end(), pid) != reaped.end();
}

// A node under a short temporary root: the stand-in finds its log through
// the configuration it inherits.
class Starters : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qvsp_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        for (const char* d : {"c", "x", "log"}) fs::create_directories(root + "/" + d);
        std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/Quarv_config\n";
        std::ofstream(root + "/Quarv_config") << "ADMIN_FILE = " << root << "/Quarv_admin\nEXECUTE_DIR = " << root
                                              << "/x\nSTARTER_LOG = " << root << "/log/StarterLog\n";
        std::ofstream(root + "/Quarv_admin") << "";
        setenv("QV_MASTER_CFG", (root + "/Quarv.cfg").c_str(), 1);
        // With the variable gone from the tests' own environment, an MP_CHECKPOINT=yes in a
        // starter's log can only come from the way it was spawned.
        unsetenv("MP_CHECKPOINT");
        StarterProcess::starterProgram = [] { return string(program.c_str()); };
        StarterProcess::commDirectory = [] { return string((root + "/c").c_str()); };
        StarterProcess::clusterStarterDir = [] { return string(starter_dir.c_str()); };
        StarterProcess::freezerDir = [] { return string(freezer_dir.c_str()); };
        // Tells the tests that a reap is complete. The checks that follow a wasReaped wait read
        // the table without waiting again, so this has to be called after the table has been
        // updated.
        StarterProcess::afterReap = [](int pid) {
            std::lock_guard<std::mutex> g(reaped_lock);
            reaped.push_back(pid);
        };
    }
    static void TearDownTestSuite() {
        unsetenv("QV_STARTER_SCRIPT");
        fs::remove_all(root);
    }
    // Puts the defaults back, so that a script, a directory or a missing program set by one test
    // does not reach the starters of the next.
    void TearDown() override {
        unsetenv("QV_STARTER_SCRIPT");
        starter_dir.clear();
        freezer_dir.clear();
        program = QV_STARTER_PROGRAM;
    }
    static std::string piece(int pid) { return root + "/log/StarterLog." + std::to_string(pid); }
    static std::string socketOf(int pid) { return root + "/c/." + std::to_string(pid) + "_startd_sun"; }
    // Tests wait for this before they read the logged arguments or send a signal whose handling
    // they check; earlier, the log may be incomplete.
    static bool listening(int pid) { return eventually([&] { return slurp(piece(pid)).find("listening") != std::string::npos; }); }
    // Keeps what follows the second space of each ARGV line, so an argument with spaces in it
    // stays whole: "ARGV 3 239" gives "239".
    static std::vector<std::string> loggedArgv(int pid) {
        std::vector<std::string> out;
        std::istringstream in(slurp(piece(pid)));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ARGV ", 0) == 0) out.push_back(line.substr(line.find(' ', 5) + 1));
        return out;
    }
    // Has to be called before the spawn, since the starter learns the script's path from the
    // environment it inherits.
    static void script(const std::string& text) {
        const std::string p = root + "/script";
        std::ofstream(p) << text;
        setenv("QV_STARTER_SCRIPT", p.c_str(), 1);
    }
    // Ends the starter and waits until its reaper has been through the table.
    static void endAndReap(int pid, int sig = SIGTERM) {
        kill(pid, sig);
        EXPECT_TRUE(eventually([&] { return wasReaped(pid); })) << pid;
    }
};

TEST_F(Starters, TheThreeCommandLinesElementByElement) {
    struct Case {
        const char* form;
        bool dirs;
        std::vector<std::string> tail;  // after the path and "Quarv_sta"
        bool checkpoint;
        int counted;
    };
    const std::string c = root + "/c";
    // A prestarted starter has no step yet, so it gets no -s and does not count as active, but it
    // has checkpointing on without being asked. Recovery puts -r in front and names its step, so
    // it counts at once.
    const std::vector<Case> cases = {
        {"step", false, {"-p", "239", "-s", "h.1.0", "-c", c}, false, 1},
        {"step", true, {"-p", "239", "-s", "h.1.0", "-c", c, "-C", "/opt/sd", "-f", "/sys/fz"}, false, 1},
        {"step+ckpt", false, {"-p", "239", "-s", "h.1.0", "-c", c}, true, 1},
        {"prestarted", false, {"-p", "239", "-c", c}, true, 0},
        {"prestarted", true, {"-p", "239", "-c", c, "-C", "/opt/sd", "-f", "/sys/fz"}, true, 0},
        {"recovery", false, {"-r", "-p", "239", "-s", "h.1.0", "-c", c}, false, 1},
        {"recovery", true, {"-r", "-p", "239", "-s", "h.1.0", "-c", c, "-C", "/opt/sd", "-f", "/sys/fz"}, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.form) + (k.dirs ? " with -C -f" : ""));
        // An empty directory leaves its option out altogether: the rows without dirs expect
        // neither -C nor -f, not an option with an empty value.
        starter_dir = k.dirs ? "/opt/sd" : "";
        freezer_dir = k.dirs ? "/sys/fz" : "";
        StarterTable table;
        auto* p = new StarterProcess(&table);
        const std::string form = k.form;
        int pid;
        if (form == "prestarted")
            pid = p->exec_starter();
        else if (form == "recovery")
            pid = p->exec_recover_starter(string("h.1.0"));
        else {
            p->enable_checkpointing = k.checkpoint ? 1 : 0;
            pid = p->exec_starter(string("h.1.0"));
        }
        ASSERT_GT(pid, 1);
        ASSERT_TRUE(listening(pid));
        std::vector<std::string> want{program, "Quarv_sta"};
        want.insert(want.end(), k.tail.begin(), k.tail.end());
        EXPECT_EQ(want, loggedArgv(pid));
        const std::string log = slurp(piece(pid));
        EXPECT_NE(std::string::npos, log.find(k.checkpoint ? "MP_CHECKPOINT=yes" : "MP_CHECKPOINT not set"));
        EXPECT_EQ(k.counted, table.shutdownActiveCount());
        EXPECT_EQ(socketOf(pid), p->starterUnixPath().data());
        // Gives up the test's hold on p. It must not be used after this, because the reaper may
        // drop the last one as soon as the starter ends.
        p->release();
        endAndReap(pid);
    }
}

TEST_F(Starters, AssignJobStepCountsThePrestartedStarter) {
    StarterTable table;
    auto* p = new StarterProcess(&table);
    const int pid = p->exec_starter();
    ASSERT_GT(pid, 1);
    EXPECT_EQ(0, table.shutdownActiveCount());
    // Success returns the starter's pid. From here on the starter counts as active, so the count
    // goes from 0 to 1 without a new process.
    EXPECT_EQ(pid, p->assignJobStep(nullptr));
    EXPECT_EQ(1, table.shutdownActiveCount());
    p->release();
    endAndReap(pid);
}

TEST_F(Starters, AMissingStarterProgramIsAFailedSpawn) {
    program = root + "/no_such_starter";
    struct Case {
        const char* form;
        const char* trace;
    };
    // Errno 2 is ENOENT, from the program path set above. A prestarted starter has no step to
    // name, which is why its text has two spaces before errno.
    const Case cases[] = {
        {"step", "Can't spawn new Starter Process, Step h.2.0 errno 2.\n"},
        {"recovery", "Can't spawn new Starter Process in recovery mode, Step h.2.0 errno 2.\n"},
        {"prestarted", "Can't spawn new Starter Process,  errno 2.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        LogCapture cap(D_ALWAYS);
        StarterTable table;
        // Waits for the count to settle first: a reaper left from an earlier test that ended
        // during this one would upset the comparison below.
        const int threads = settledThreadCount();
        auto* p = new StarterProcess(&table);
        const std::string form = c.form;
        const int rc = form == "step"       ? p->exec_starter(string("h.2.0"))
                       : form == "recovery" ? p->exec_recover_starter(string("h.2.0"))
                                            : p->exec_starter();
        EXPECT_EQ(-1, rc);
        EXPECT_NE(std::string::npos, cap.text().find(c.trace)) << cap.text();
        // A count left behind by a failed spawn would make a shutdown wait for a starter that
        // never ran.
        EXPECT_EQ(0, table.shutdownActiveCount());
        EXPECT_EQ(threads, Thread::active_thread_count());  // no reaper
        p->release();
    }
}

TEST_F(Starters, TheReaperHandsTheRealWaitStatusToTheTable) {
    struct Case {
        const char* script;
        int status;
    };
    // These are raw wait statuses: an exit code sits in the second byte, so exit 3 is 3 << 8 =
    // 768, while a death by signal 9 is plain 9.
    const Case cases[] = {{"exit 3 300\n", 3 << 8}, {"signal 9 300\n", 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        script(c.script);
        CallLog calls;
        StarterTable table;
        auto* p = new StarterProcess(&table);
        const int pid = p->exec_starter(string("h.3.0"));
        ASSERT_GT(pid, 1);
        p->release();
        HeldStep held(&calls, "h.3.0");
        // The step needs its pid and its place in the table before the starter is reaped, or the
        // reaper would have no step to hand the status to.
        held.step->pid(pid);
        ASSERT_EQ(1, table.addEntry(held.step));
        ASSERT_TRUE(eventually([&] { return wasReaped(pid); }));
        const std::vector<std::string> got = calls.take();
        // The step may record other calls too, so only the presence of reaper(768) or reaper(9) is
        // checked.
        EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "reaper(" + std::to_string(c.status) + ")"));
    }
}


// A startd's destruction closes reaping and opens it again for the next one:
// a starter that outlives its startd must not reach any table afterwards.
TEST_F(Starters, AStarterThatOutlivesItsStartdIsNotReapedThroughALaterTable) {
    script("ignore TERM\n");
    StarterTable table;
    auto* old_one = new StarterProcess(&table);
    const int old_pid = old_one->exec_starter();
    ASSERT_GT(old_pid, 1);
    ASSERT_TRUE(listening(old_pid));
    old_one->release();
    // Taken while the old starter's reaper thread is still there, so a lower count later on means
    // that this thread has ended.
    const int with_reaper = settledThreadCount();

    // Closing and opening at once plays the end of one startd and the start of the next. The old
    // starter dies while reaping is open again, yet it was spawned before the close and must still
    // be left out.
    StarterProcess::closeReaping();
    StarterProcess::openReaping();
    kill(old_pid, SIGKILL);
    // The reaper ends without the table: its thread goes, no reap recorded.
    ASSERT_TRUE(eventually([&] { return Thread::active_thread_count() < with_reaper; }));
    EXPECT_FALSE(wasReaped(old_pid));

    // A starter spawned after openReaping is reaped as usual, so the close did not switch reaping
    // off for good.
    auto* new_one = new StarterProcess(&table);
    const int new_pid = new_one->exec_starter();
    ASSERT_GT(new_pid, 1);
    new_one->release();
    endAndReap(new_pid, SIGKILL);
}
TEST(PrestarterTarget, SmallerOfFreeSlotsAndConfigured) {
    struct Case {
        int max, dmax, in_use, dstg_in_use, configured, target;
    };
    // The rows follow min(configured, free), where free is max + dmax - in_use - dstg_in_use and
    // not below 0. The third has 4 + 2 - 1 - 1 = 4 free against 9 configured, so 4; the fifth has
    // 2 - 5 = -3 free, so 0.
    const Case cases[] = {
        {4, 0, 3, 0, 2, 1}, {4, 0, 0, 0, 2, 2}, {4, 2, 1, 1, 9, 4}, {4, 0, 0, 0, 0, 0},
        {2, 0, 5, 0, 3, 0}, {0, 3, 0, 1, 5, 2}, {8, 8, 0, 0, 16, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.target, StarterTable::prestarterTarget(c.max, c.dmax, c.in_use, c.dstg_in_use, c.configured))
            << c.max << " " << c.dmax << " " << c.in_use << " " << c.dstg_in_use << " " << c.configured;
}

// Gives each test a new table with 4 slots and 2 configured prestarters, so an idle node aims at a
// pool of 2. The monitor is not started here; tests that need it call startPrestartersThread
// themselves.
class Pool : public Starters {
protected:
    void SetUp() override {
        // Outlives the monitor, which logs until the table is gone.
        cap = std::make_unique<LogCapture>(0x100000 | D_ALWAYS);
        table = std::make_unique<StarterTable>();
        table->slots().max_starters = 4;
        table->slots().prestarted_starters = 2;
    }
    // Stops the monitor and waits for every starter this test spawned.
    void TearDown() override {
        // The monitor has to stop first, or it could replace the starters that are killed next.
        table->cleanPrestarters();
        for (int pid : all) kill(pid, SIGKILL);
        // The reapers work on the table, so it is destroyed only after the last of them has been
        // through it.
        for (int pid : all) EXPECT_TRUE(eventually([&] { return wasReaped(pid); })) << pid;
        table.reset();
        cap.reset();
        Starters::TearDown();
    }
    // Returns the spawned starters followed by the ready ones. It also notes each pid in all,
    // which is how TearDown knows whom to kill and wait for, so a test that starts the monitor
    // should look at the pool through here or poolIs at least once.
    std::vector<int> pool() {
        std::vector<int> s = table->spawnedPrestarterPids(), a = table->availablePrestarterPids();
        s.insert(s.end(), a.begin(), a.end());
        for (int p : s) all.insert(p);
        return s;
    }
    bool poolIs(size_t n) {
        return eventually([&] { return pool().size() == n; });
    }
    // The monitor reads the counts under the machine lock.
    void setStartersInUse(int n) {
        table->slots().writeLock("test");
        table->slots().starters_in_use = n;
        table->slots().unlock("test");
    }
    void post(int code) {
        // The monitor keeps only the first code posted before it wakes.
        ASSERT_TRUE(eventually([&] { return !table->prestartersEvent().is_posted(); }));
        table->postPrestarterEvent(code);
    }
    std::unique_ptr<LogCapture> cap;
    std::unique_ptr<StarterTable> table;
    std::set<int> all;
};

TEST_F(Pool, TheMonitorFillsTrimsAndSignalsThePool) {
    table->startPrestartersThread();
    ASSERT_TRUE(poolIs(2));
    EXPECT_NE(std::string::npos, cap->text().find("Starter process is started.\n"));
    EXPECT_NE(std::string::npos, cap->text().find("The max_starters(4), dstg_max_starters(0), Starters in use(0), "
                                                     "Dstg Starters in use(0) and configured Prestarted Starters(2).\n"));
    const std::vector<int> first = table->spawnedPrestarterPids();
    ASSERT_EQ(2u, first.size());
    for (int pid : first) ASSERT_TRUE(listening(pid));
    for (int pid : first) {
        std::vector<std::string> argv = loggedArgv(pid);
        EXPECT_EQ(std::find(argv.begin(), argv.end(), "-s"), argv.end());
        EXPECT_NE(std::string::npos, slurp(piece(pid)).find("MP_CHECKPOINT=yes"));
    }

    table->makeAvailable(first[0]);
    // The first call moved the pid from the spawned list to the ready one. The repeat no longer
    // finds it among the spawned, so it logs that and must not add the pid a second time.
    table->makeAvailable(first[0]);
    EXPECT_NE(std::string::npos, cap->text().find("Starter(pid = " + std::to_string(first[0]) +
                                                     ") is not found in spawned_prestarters list.\n"));
    EXPECT_EQ(std::vector<int>{first[0]}, table->availablePrestarterPids());

    // A reread reaches the ready starters, then the spawned ones.
    post(StarterTable::POST_RECONFIG);
    for (int pid : first)
        EXPECT_TRUE(eventually([&] { return slurp(piece(pid)).find("SIGNAL 1 ") != std::string::npos; })) << pid;

    // One slot left: the spawned (not yet ready) starter goes first.
    setStartersInUse(3);
    post(StarterTable::POST_UPDATE);
    // With 3 of 4 slots in use 1 is free, which is below the 2 configured, so one of the two
    // starters is in excess.
    ASSERT_TRUE(poolIs(1));
    EXPECT_EQ(std::vector<int>{first[0]}, table->availablePrestarterPids());
    EXPECT_NE(std::string::npos, cap->text().find("The excess pre started starter( Pid = " +
                                                     std::to_string(first[1]) + ") is killed.\n"));
    EXPECT_TRUE(eventually([&] { return wasReaped(first[1]); }));
    // The starter could log the signal, so it was ended with SIGTERM and not with SIGKILL,
    // whatever the word "killed" in the trace suggests.
    EXPECT_NE(std::string::npos, slurp(piece(first[1])).find("SIGNAL 15 "));

    // A drained node keeps its pool and signals nobody.
    table->setGlobalState(StarterTable::DRAINING);
    // With nothing in use the target would be 2 again, so a pool that stays at 1 shows that
    // draining holds the refill back.
    setStartersInUse(0);
    post(StarterTable::POST_RECONFIG);
    EXPECT_TRUE(eventually([&] {
        return cap->text().find("The Startd is Drain  or Flush state. No Prestarted Starters started.\n") !=
               std::string::npos;
    }));
    EXPECT_EQ(1u, pool().size());
    EXPECT_EQ(1u, [&] {
        std::string log = slurp(piece(first[0]));
        size_t n = 0;
        // The space after the 1 keeps "SIGNAL 15 " from matching. The one hit is the reread before
        // draining; a second would mean that the drained node had passed the signal on.
        for (size_t at = log.find("SIGNAL 1 "); at != std::string::npos; at = log.find("SIGNAL 1 ", at + 1)) ++n;
        return n;
    }());
    table->setGlobalState(0);
    // Out of the drain state the target of 2 applies again, and this event makes the monitor bring
    // the pool up from 1.
    post(StarterTable::POST_UPDATE);
    ASSERT_TRUE(poolIs(2));

    // POST_KILL empties both lists and ends every starter.
    std::vector<int> last = pool();
    post(StarterTable::POST_KILL);
    ASSERT_TRUE(poolIs(0));
    for (int pid : last) EXPECT_TRUE(eventually([&] { return wasReaped(pid); })) << pid;
}

TEST_F(Pool, ARefillThatCannotSpawnStops) {
    // Set before the monitor starts, because its first fill already reads the path.
    program = root + "/no_such_starter";
    table->startPrestartersThread();
    EXPECT_TRUE(eventually(
        [&] { return cap->text().find("Starter process could not be started.\n") != std::string::npos; }));
    // Two starters are wanted but only one spawn is tried: the first failure ends the refill, so a
    // missing program does not fill the log with repeats.
    EXPECT_EQ(1u, [&] {
        std::string log = cap->text();
        size_t n = 0;
        for (size_t at = log.find("Can't spawn"); at != std::string::npos; at = log.find("Can't spawn", at + 1)) ++n;
        return n;
    }());
    EXPECT_TRUE(pool().empty());
}

TEST_F(Pool, ReapedPrestartersLeaveThePool) {
    table->startPrestartersThread();
    ASSERT_TRUE(poolIs(2));
    std::vector<int> pids = table->spawnedPrestarterPids();
    for (int pid : pids) ASSERT_TRUE(listening(pid));
    table->makeAvailable(pids[1]);
    // A pid that the table does not know removes nothing and gives 0.
    EXPECT_EQ(0, table->removeStarterProcess(999999));

    // A spawned one killed: removed, its socket goes, no refill is posted.
    kill(pids[0], SIGKILL);
    ASSERT_TRUE(eventually([&] { return wasReaped(pids[0]); }));
    // Needs no wait of its own, since the reaper has finished with the table by the time wasReaped
    // is true.
    EXPECT_FALSE(fs::exists(socketOf(pids[0])));
    EXPECT_NE(std::string::npos, cap->text().find("Prestarted Starter pid " + std::to_string(pids[0]) +
                                                     " is deleted from starter table\n"));
    // A ready one killed: removed, and the pool is refilled to its target.
    kill(pids[1], SIGKILL);
    ASSERT_TRUE(eventually([&] { return wasReaped(pids[1]); }));
    EXPECT_FALSE(fs::exists(socketOf(pids[1])));
    // Both of the first starters are gone by now, so reaching 2 takes two new ones, started by the
    // event that the ready starter's death posted.
    ASSERT_TRUE(poolIs(2));
}

TEST_F(Pool, APrestarterThatDiesAfterBeingTakenRefusesItsStep) {
    // The monitor is not running yet, so the pool is empty: the call returns null at once and does
    // not wait for a starter.
    EXPECT_EQ(nullptr, table->getAvailableStarterProcess());
    EXPECT_NE(std::string::npos, cap->text().find("GETSTARTER: NO Pre Started Starter found.\n"));
    table->startPrestartersThread();
    ASSERT_TRUE(poolIs(2));
    const int pid = table->spawnedPrestarterPids()[0];
    // Only a ready starter can be taken, so the pid is moved out of the spawned list first.
    table->makeAvailable(pid);
    StarterProcess* p = table->getAvailableStarterProcess();
    ASSERT_NE(nullptr, p);
    kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return wasReaped(pid); }));
    // The test's hold keeps p valid after the reaper is done with it. A caller that took a starter
    // just before it died therefore gets -1 from assignJobStep, and the active count stays 0.
    EXPECT_TRUE(p->ended());
    EXPECT_EQ(-1, p->assignJobStep(nullptr));
    EXPECT_EQ(0, table->shutdownActiveCount());
    p->release();  // the last holder: freed here
}

TEST_F(Pool, CleanPrestartersEndsTheMonitorWithTheTable) {
    table->startPrestartersThread();
    ASSERT_TRUE(poolIs(2));
    // Read before the clean, which empties both lists and would leave no pids to wait for.
    std::vector<int> pids = pool();
    table->cleanPrestarters();
    EXPECT_TRUE(pool().empty());
    EXPECT_NE(std::string::npos,
              cap->text().find("cleanPrestarters is called to kill all idle Prestarted Starters.\n"));
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return wasReaped(pid); })) << pid;
    // Destroying the table waits for the monitor to end, so its last line can be looked for right
    // away.
    table.reset();
    EXPECT_NE(std::string::npos, cap->text().find("The Prestarted Starters Monitor thread is exiting.\n"));
    // TearDown calls cleanPrestarters on the table, so there has to be one again.
    table = std::make_unique<StarterTable>();
}

TEST_F(Pool, AMonitorThatCannotStartEndsTheStartd) {
    // Static so that the lambda, which captures nothing, can store the code. The hook takes the
    // place of the real exit, which would end the test process.
    static int exited = -1;
    auto saved = StarterTable::exitProcess;
    StarterTable::exitProcess = [](int code) { exited = code; };
    // A thread that holds its place, so that the limit is not 0 (no limit).
    Event hold;
    const int before = settledThreadCount();
    Thread::start(Thread::default_attrs, [](void* e) { static_cast<Event*>(e)->wait(); }, &hold,
                  Thread::UNCONTROLLED_THREAD, "holder");
    // The limit equals the number of threads running now, so the monitor's thread is one too many
    // and its start fails with -99.
    Thread::set_thread_limit(Thread::active_thread_count());
    table->startPrestartersThread();
    // Lifts the limit (0 means none) before anything else is started; left in place, it would make
    // later tests fail to start their threads.
    Thread::set_thread_limit(0);
    hold.post(0);
    // The holder thread waits on hold, a local, so it must be gone before this function returns.
    EXPECT_TRUE(eventually([&] { return Thread::active_thread_count() <= before; }));
    StarterTable::exitProcess = saved;
    EXPECT_EQ(1, exited);
    EXPECT_NE(std::string::npos, cap->text().find("Cannot start new pre_starters thread. rc = -99\n"));
}

}  // namespace
