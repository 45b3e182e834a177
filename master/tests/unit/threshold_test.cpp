// The file system monitor in process, on injected statfs values: the
// hysteresis of a threshold, the texts of the actions, the monitors a master
// builds over its directories, and their rebuilding at a reconfiguration.
#include <gtest/gtest.h>

#include <sys/statfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ---- The hysteresis.

// Records its actions as "L" and "H".
class Recording : public Threshhold {
public:
    // The null last argument stands where a master would be passed, so the hysteresis runs with
    // nothing to act on.
    Recording(int64_t lower, int64_t upper) : Threshhold("m", "", lower, upper, nullptr) {}
    void lowAction(string&) override { actions += "L"; }
    void highAction(string&) override { actions += "H"; }
    std::string actions;
};

// A threshold waits for one event at a time. While GOING_DOWN, a value strictly below the lower
// bound fires the low action and turns it to GOING_UP; then only a value strictly above the upper
// bound fires the high action and turns it back. With bounds 100 and 200, the values 50, 200, 201
// give "L-H": 50 falls, 200 only equals the bound, 201 rises.
TEST(Threshhold, HysteresisAtAndInsideTheBounds) {
    const int64_t G = 1000000000;
    // The range of -1 to -1 counts as off without a special case in the table: free space is not
    // below -1, so the fall never comes, and without a fall there is no rise.
    const struct {
        const char* what;
        int64_t lower, upper;
        std::vector<int64_t> values;
        const char* actions;  // one character per value: L, H or "-"
    } cases[] = {
        {"equal to the lower bound", 100, 200, {100, 100}, "--"},
        {"below at the first check", 100, 200, {99}, "L"},
        {"inside after a fall", 100, 200, {50, 100, 150, 199, 200}, "L----"},
        {"equal to the upper bound, then above", 100, 200, {50, 200, 201}, "L-H"},
        {"fall and rise twice", 100, 200, {50, 300, 99, 201}, "LHLH"},
        {"inside before any fall", 100, 200, {150, 101, 199}, "---"},
        {"above the upper bound to below the lower in one step", 100, 200, {300, 50, 40}, "-L-"},
        {"a rise needs a fall first", 100, 200, {300, 400}, "--"},
        // Compared in 64 bits: 5 G would be below 3 G in 32 (705,032,704).
        {"beyond 2^31", 3 * G, 4 * G, {5 * G, 3 * G - 1, 4 * G, 4 * G + 1, 2147483648LL}, "-L-HL"},
        {"a range that is off", -1, -1, {0, 0, 1000}, "---"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new threshold, since the direction left by one case would change the
        // first answer of the next.
        Recording t(c.lower, c.upper);
        EXPECT_EQ(t.direction(), Threshhold::GOING_DOWN);
        std::string got;
        string msg("fs");
        for (int64_t v : c.values) {
            // The length before the check isolates what this one value caused. Two actions from a
            // single check would put two characters into got and fail the comparison.
            const size_t before = t.actions.size();
            t.check(v, msg);
            got += t.actions.size() > before ? t.actions.substr(before) : "-";
            // The value is remembered on every check, also when no action fires.
            EXPECT_EQ(t.currentValue(), v);
        }
        EXPECT_EQ(got, c.actions);
        // The last action decides the direction: after "H", or with no action at all, the
        // threshold waits for a fall; after "L" it waits for a rise.
        EXPECT_EQ(t.direction(), t.actions.empty() || t.actions.back() == 'H' ? Threshhold::GOING_DOWN
                                                                               : Threshhold::GOING_UP);
    }
}

// ---- The texts of the actions (no master: text only).

TEST(Threshhold, ActionTexts) {
    const std::string fs = "Filesystem ID = 1 2\nDirectory(ies) =/a, /b";
    // The threshold is passed by reference, so its direction carries over from one run to the next
    // and a second run can show the recovery. The message is built anew for each check series
    // because the actions receive it by non-const reference.
    auto run = [&](Threshhold& t, std::vector<int64_t> values) {
        LogCapture log(D_ALWAYS);
        string msg(fs.c_str());
        for (int64_t v : values) t.check(v, msg);
        return log.take();
    };
    {
        // Sizes are shown in decimal units with two places: 3000000 becomes 3.00 MB. The first run
        // leaves the threshold GOING_UP, which the second needs for 3600000, above 3500000, to
        // report a recovery.
        NotifyThreshhold t("File System Size", "B", 3000000, 3500000, nullptr);
        EXPECT_EQ(run(t, {2500000}),
                  fs + "\nFile System Size has fallen below the specified lower Notify threshhold of 3.00 MB\n"
                       "it is currently at 2.50 MB\n");
        EXPECT_EQ(run(t, {3600000}), fs + "\nFile System Size has recovered and is now above specified upper Notify "
                                          "threshhold of 3.50 MB\nit is currently at 3.60 MB\n");
    }
    {
        // With an empty unit only the scale letter remains, so 1500 reads "1.50 K", while values
        // under 1000 such as 100 and 20 are shown whole.
        SuspendThreshhold t("Available Inodes", "", 100, 150, nullptr);
        EXPECT_EQ(t.flags(), 0u);
        // Pointers to members let one loop call all six setters. The value 3 is odd, so each one
        // sets its flag, and six flags together make 0x3f.
        for (auto set : {&Threshhold::setLogs, &Threshhold::setSavelogs, &Threshhold::setSchedd, &Threshhold::setStartd,
                         &Threshhold::setHistory, &Threshhold::setReservationHistory})
            (t.*set)(3);  // the lowest bit counts
        EXPECT_EQ(t.flags(), 0x3fu);
        EXPECT_EQ(run(t, {20}), fs + "\nAvailable Inodes has fallen below the specified lower Suspend threshhold of 100\n"
                                     "it is currently at 20\nQuarvel logs are being stopped\nQuarvel savelogs are being "
                                     "stopped\nSchedd is being drained\nStartd is being drained\nAccounting is being "
                                     "turned off\nReservation accounting is being turned off\n");
        // The rise mirrors the fall: the same flags that chose what was stopped choose what is
        // resumed, in the same order.
        EXPECT_EQ(run(t, {1500}), fs + "\nAvailable Inodes has risen above the upper Suspend threshhold of 150\nit is "
                                       "currently at 1.50 K\nQuarvel logs are being resumed\nQuarvel savelogs are being "
                                       "resumed\nSchedd is being resumed\nStartd is being resumed\nAccounting is being "
                                       "turned on\nReservation accounting is being turned on\n");
    }
    {
        SuspendThreshhold t("File System Size", "B", 100, 150, nullptr);
        t.setStartd(1);
        t.setSchedd(1);
        // The value 2 has its lowest bit clear, so it takes back the schedd flag set just before.
        // Only the startd's 0x8 remains, and the text names only the startd.
        t.setSchedd(2);  // cleared again
        EXPECT_EQ(t.flags(), 0x8u);
        EXPECT_EQ(run(t, {5}), fs + "\nFile System Size has fallen below the specified lower Suspend threshhold of "
                                    "100 B\nit is currently at 5 B\nStartd is being drained\n");
    }
    {
        TerminateThreshhold t("File System Size", "B", 1000000, 1200000, nullptr);
        std::string want = "Quarvel is being terminated because ";
        want += fs;
        want += "\nFile System Size has fallen below the specified lower Terminate threshhold of 1.00 MB\nit is "
                "currently at 1.00 MB\n";
        // The comparison uses the raw value and the text a rounded one: 999999 is below 1000000
        // and fires, yet both are printed as 1.00 MB.
        EXPECT_EQ(run(t, {999999}), want);
        // Its rise does nothing.
        EXPECT_EQ(run(t, {5000000}), "");
    }
}

// ---- Monitors over injected file systems.

struct FakeFs {
    // The tests fill this by position: the two halves of the file system id, type, block size,
    // free blocks, free inodes, error. Paths with the same id pair count as one file system.
    unsigned id0, id1;
    long type;
    long bsize;
    // Free bytes are bfree times bsize, so 1000000 blocks of 4096 bytes make 4.096 GB. Free inodes
    // are taken from ffree as they are.
    uint64_t bfree, ffree;
    int error;  // nonzero: statfs fails with it
};

// Guards both maps below, since monitors can look up a path on one thread while the test changes
// the table on another.
std::mutex fs_lock;
std::map<std::string, FakeFs> file_systems;
std::map<std::string, int> statfs_calls;

// Keeps the contract of the real statfs, -1 with errno set on failure, because the monitors print
// the error text from errno.
int fakeStatfs(const char* path, struct statfs* out) {
    std::lock_guard<std::mutex> g(fs_lock);
    // Counted before the lookup, so calls for unknown or failing paths count too; an empty map
    // therefore proves that no call was made at all.
    ++statfs_calls[path];
    // The lookup is by exact text. "/fs/b/rhist/" and "/fs/b/rhist" would be two different
    // entries, and a path that is not listed fails with ENOENT.
    auto it = file_systems.find(path);
    if (it == file_systems.end()) {
        errno = ENOENT;
        return -1;
    }
    if (it->second.error) {
        errno = it->second.error;
        return -1;
    }
    // Clears the fields this function does not fill, so nobody reads leftover stack contents from
    // them.
    memset(out, 0, sizeof *out);
    out->f_fsid.__val[0] = static_cast<int>(it->second.id0);
    out->f_fsid.__val[1] = static_cast<int>(it->second.id1);
    out->f_type = it->second.type;
    out->f_bsize = it->second.bsize;
    out->f_bfree = it->second.bfree;
    out->f_ffree = it->second.ffree;
    return 0;
}

void setFs(const std::string& path, FakeFs fs) {
    std::lock_guard<std::mutex> g(fs_lock);
    file_systems[path] = fs;
}

// A master on a node that runs a schedd and a startd, over the injected
// file systems, with a local cluster of the test's settings.
class FsMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The injected function goes in before any monitor can exist, so no monitor of these tests
        // reads the real disks.
        FileSystemMonitor::statfs_function = fakeStatfs;
        {
            std::lock_guard<std::mutex> g(fs_lock);
            file_systems.clear();
            statfs_calls.clear();
        }
        // The local machine record is shared by the whole process and SkippedDirectories changes
        // its flags, so both are set again for each test.
        QvMachine* local = QvMachine::get_machine(HostResolver::localName().data());
        ASSERT_NE(local, nullptr);
        local->set_schedd_runs_here(1);
        local->set_startd_runs_here(1);
        cluster = new QvCluster("qv_cluster");
        // The test holds its own reference, so the cluster outlives changes to
        // QvConfig::this_cluster until TearDown releases it.
        cluster->get_ref("test");
        QvConfig::this_cluster = cluster;
        master = new Master(1);
    }
    // The order matters. The master goes first, then the wait lets the destroy threads finish with
    // its monitors, and only after that are the cluster and the injected statfs taken away.
    void TearDown() override {
        delete master;
        EXPECT_TRUE(settled(0, 0));
        QvConfig::this_cluster = nullptr;
        cluster->rel_ref("test");
        FileSystemMonitor::statfs_function = ::statfs;
        Thread::set_thread_limit(0);
    }

    // This changes only the cluster's settings. Monitors already running keep their old ones until
    // the next call of start_fs_monitor.
    void configure(const FsMonitorSettings& s, int save_logs = 0) {
        cluster->fsMonitor(s);
        cluster->saveLogs(save_logs);
    }

    // Every monitor and threshold of replaced sets is freed (by the destroy
    // threads): only the current set's remain.
    static bool settled(int monitors, int threshholds) {
        // Sets are freed on other threads, so the counts are polled, every 5 ms for up to 30 s.
        // Both must match exactly: a surplus that never goes away and a missing monitor each end
        // in false.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (FileSystemMonitor::liveCount() != monitors || Threshhold::liveCount() != threshholds) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The directories of each monitor of the current set, "size:" or
    // "inode:" first.
    std::vector<std::string> layout() {
        std::vector<std::string> out;
        FileSystemIntervalTimer* t = master->fs_timer;
        // Without a timer there is no current set, so the result is empty.
        if (t == nullptr) return out;
        for (int i = 0; i < t->monitorCount(); ++i) {
            FileSystemMonitor* m = t->monitor(i);
            // Only the inode monitor is recognised by its type; any other monitor is listed as
            // "size:".
            std::string s = dynamic_cast<FileSystemInodeMonitor*>(m) ? "inode:" : "size:";
            for (int d = 0; d < m->directories().size(); ++d) {
                if (d) s += ",";
                s += m->directories()[d].data();
            }
            out.push_back(s);
        }
        return out;
    }

    static SuspendThreshhold* suspendOf(FileSystemMonitor* m) {
        // The cursor starts as null, which makes next begin at the head of the list; each call
        // moves it on, and a null threshold ends the walk.
        UiLink<Threshhold>* cur = nullptr;
        while (Threshhold* t = m->threshholds().next(cur))
            if (auto* s = dynamic_cast<SuspendThreshhold*>(t)) return s;
        return nullptr;
    }

    QvCluster* cluster = nullptr;
    Master* master = nullptr;
};

// A decimal gigabyte, in 64 bits, to match the decimal units of the printed sizes.
const int64_t G = 1000000000;

// The notify, suspend and terminate ranges keep their defaults, which are off, so these settings
// build monitors without any action firing.
FsMonitorSettings dirs() {
    FsMonitorSettings s;
    s.interval = 1;
    s.log_dir = "/fs/a/log";
    s.savelogs_dir = "/fs/r/save";
    s.spool_dir = "/fs/a/spool";
    s.execute_dir = "/fs/b/execute";
    s.history_file = "history";  // no "/": the current directory
    // The file name is cut off and the slash stays, so the monitored directory is "/fs/b/rhist/".
    s.reservation_history_file = "/fs/b/rhist/file";
    s.accounting = true;
    s.reservation_accounting = true;
    return s;
}

TEST_F(FsMonitorTest, OneMonitorPerFileSystemAndMeasure) {
    // The log and spool directories share the id 1, 2, so they end up in one monitor per measure;
    // the execute and reservation history directories share 7, 8 in the same way.
    setFs("/fs/a/log", {1, 2, 0xEF53, 4096, 1000000, 5000, 0});
    setFs("/fs/a/spool", {1, 2, 0xEF53, 4096, 1000000, 5000, 0});
    setFs("/fs/b/execute", {7, 8, 0xEF53, 4096, 1000000, 5000, 0});
    setFs("/fs/b/rhist/", {7, 8, 0xEF53, 4096, 1000000, 5000, 0});
    setFs(".", {9, 9, 0xEF53, 4096, 1000000, 5000, 0});
    // The saved-log directory on a Reiser file system: no inode monitor.
    setFs("/fs/r/save", {5, 5, FileSystemInodeMonitor::ReiserType, 4096, 1000000, 5000, 0});
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // The second argument turns on saved logs; with its default of 0 the saved-log directory would
    // be skipped.
    configure(dirs(), 1);
    master->start_fs_monitor();
    ASSERT_NE(master->fs_timer, nullptr);
    // The setting is in minutes and the timer in milliseconds: 1 * 60000.
    EXPECT_EQ(master->fs_timer->interval(), 60000);
    // Size monitors come before inode monitors, each group in the order its file systems are first
    // met. The spool joins the log directory's monitor and the reservation history the execute
    // directory's. That makes four size monitors and three for inodes, one fewer because of the
    // Reiser file system.
    EXPECT_EQ(layout(), (std::vector<std::string>{"size:/fs/a/log,/fs/a/spool", "size:/fs/r/save",
                                                  "size:/fs/b/execute,/fs/b/rhist/", "size:.", "inode:/fs/a/log,/fs/a/spool",
                                                  "inode:/fs/b/execute,/fs/b/rhist/", "inode:."}));
    // Three thresholds per monitor, terminate, suspend, notify; the flags
    // follow the directories of each file system.
    const unsigned logs = 1, savelogs = 2, schedd = 4, startd = 8, history = 16, rhistory = 32;
    // One entry per monitor, in the order of the layout above. The flags of a shared file system
    // are joined: execute and reservation history give 8 | 32 = 40, log and spool 1 | 4 = 5.
    const unsigned flags[] = {logs | schedd, savelogs, startd | rhistory, history, logs | schedd, startd | rhistory,
                              history};
    for (int i = 0; i < master->fs_timer->monitorCount(); ++i) {
        FileSystemMonitor* m = master->fs_timer->monitor(i);
        ASSERT_EQ(m->threshholds().count(), 3);
        // Each call of next consumes one threshold, so the three checks below depend on their
        // order. The count of 3 is asserted first, so that none of them runs off the end of the
        // list.
        UiLink<Threshhold>* cur = nullptr;
        EXPECT_NE(dynamic_cast<TerminateThreshhold*>(m->threshholds().next(cur)), nullptr);
        EXPECT_NE(dynamic_cast<SuspendThreshhold*>(m->threshholds().next(cur)), nullptr);
        EXPECT_NE(dynamic_cast<NotifyThreshhold*>(m->threshholds().next(cur)), nullptr);
        EXPECT_EQ(suspendOf(m)->flags(), flags[i]) << i;
        EXPECT_EQ(suspendOf(m)->name(), dynamic_cast<FileSystemInodeMonitor*>(m) ? "Available Inodes" : "File System Size");
    }
    // Seven monitors with three thresholds each make 21.
    EXPECT_TRUE(settled(7, 21));
    const std::string text = log.take();
    // Each line must occur somewhere in the log; their order is not checked. The id is printed in
    // decimal and the type in hexadecimal.
    for (const char* line : {
             "Initializing file system monitor for log directory: /fs/a/log\n",
             "Create filesystem object for log files\n", "Create inode object for log files\n",
             "Initializing file system monitor for savelogs directory: /fs/r/save\n",
             "Create filesystem object for savelog files\n",
             "Inode monitoring will not be performed on /fs/r/save because it is a Reiser Filesystem which does not "
             "limit the number of inodes.\n",
             "Found existing filesystem object for spool\n", "Found existing inode object for spool\n",
             "Create filesystem object for executable files\n",
             "Initializing file system monitor for history directory: .\n",
             "Found existing filesystem object for reservation history directory\n",
             "FileSystem id for /fs/a/log is 1-2\n", "FileSystem id for /fs/a/log is 1-2.  Type is ef53\n",
             "creating new FileSystemSizeMonitor\n", "creating new FileSystemInodeMonitor\n",
             ":\n\tNotify Interval = 1 minute\n\tFilesystem Size Notify range = -1 B bytes to -1 B bytes\n",
             // The first check, inside the timer's construction: 4096 x 1,000,000.
             "FileSystemMonitor for Filesystem ID = 1 2\nDirectory(ies) =/fs/a/log, /fs/a/spool is 4.10 GB bytes\n",
             "FileSystemMonitor for Filesystem ID = 1 2\nDirectory(ies) =/fs/a/log, /fs/a/spool is 5.00 K\n",
         })
        EXPECT_TRUE(has(text, line)) << line << "\n----\n" << text;
    EXPECT_FALSE(has(text, "Create inode object for savelog files"));
}

// The same master serves both cases, so the second start replaces the set of the first. The skip
// messages say why a directory was left out, the layout shows that it really was.
TEST_F(FsMonitorTest, SkippedDirectories) {
    const struct {
        const char* what;
        int schedd, startd, save_logs;
        bool accounting, reservation;
        std::vector<std::string> skips;
        std::vector<std::string> layout;
    } cases[] = {
        {"nothing but the log directory", 0, 0, 0, true, true,
         {"savelogs is empty -- will not monitor\n", "Schedd not running here -- will not monitor spool\n",
          "Startd not running here -- will not monitor execute directory\n",
          "Accounting not enabled here -- will not monitor history file\n",
          "Reservation accounting not enabled here -- will not monitor reservation history file\n"},
         {"size:/fs/a/log", "inode:/fs/a/log"}},
        {"a startd, no accounting", 1, 1, 0, false, false,
         {"Accounting not enabled here -- will not monitor history file\n"},
         {"size:/fs/a/log,/fs/a/spool", "size:/fs/b/execute", "inode:/fs/a/log,/fs/a/spool", "inode:/fs/b/execute"}},
    };
    // Only the directories that the cases may monitor are listed. Any other would fail with
    // ENOENT, so a directory that should be skipped could not slip through unnoticed in the log.
    setFs("/fs/a/log", {1, 2, 0xEF53, 4096, 1000, 5000, 0});
    setFs("/fs/a/spool", {1, 2, 0xEF53, 4096, 1000, 5000, 0});
    setFs("/fs/b/execute", {7, 8, 0xEF53, 4096, 1000, 5000, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QvMachine* local = QvMachine::get_machine(HostResolver::localName().data());
        local->set_schedd_runs_here(c.schedd);
        local->set_startd_runs_here(c.startd);
        FsMonitorSettings s = dirs();
        s.accounting = c.accounting;
        s.reservation_accounting = c.reservation;
        configure(s, c.save_logs);
        // The capture begins anew for each case and before the start, so a skip message of the
        // first case cannot satisfy the second.
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        master->start_fs_monitor();
        EXPECT_EQ(layout(), c.layout);
        const std::string text = log.take();
        for (const std::string& line : c.skips) EXPECT_TRUE(has(text, line)) << line << text;
    }
}

// The byte ranges in GB, the inode range off; the log directory and the
// spool on one file system.
FsMonitorSettings shortOfSpace(int interval) {
    // Only the log and spool directories are named, and only the notify range for bytes is set.
    // Since both directories share a file system in these tests, the result is one size monitor
    // and one inode monitor.
    FsMonitorSettings s;
    s.interval = interval;
    s.log_dir = "/fs/a/log";
    s.spool_dir = "/fs/a/spool";
    s.size_notify = {3 * G, 4 * G};
    return s;
}

// Ends with the bound but leaves out the current value, so it can be counted whatever the free
// space is.
const char* const NotifyLow = "has fallen below the specified lower Notify threshhold of 3.00 GB\n";

TEST_F(FsMonitorTest, ReconfigurationRebuildsAndFiresAgain) {
    // 2.46 GB free: below the notify range.
    setFs("/fs/a/log", {1, 2, 0xEF53, 4096, 600000, 5000, 0});
    // 600000 blocks of 4096 bytes are 2457600000 bytes, shown as 2.46 GB and below the lower bound
    // of 3 G.
    setFs("/fs/a/spool", {1, 2, 0xEF53, 4096, 600000, 5000, 0});
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    configure(shortOfSpace(1));
    master->start_fs_monitor();
    FileSystemIntervalTimer* first = master->fs_timer;
    ASSERT_NE(first, nullptr);
    // The first check ran before start_fs_monitor returned.
    std::string text = log.take();
    // Exactly one message, though two directories are short: they share one size monitor, and the
    // inode monitor's range is off.
    EXPECT_EQ(count(text, NotifyLow), 1u) << text;
    EXPECT_TRUE(has(text, "File System Size has fallen below the specified lower Notify threshhold of 3.00 GB\nit is "
                          "currently at 2.46 GB\n"));
    EXPECT_TRUE(has(text, "Filesystem ID = 1 2\nDirectory(ies) =/fs/a/log, /fs/a/spool\nFile System Size has fallen"));
    // The inode monitor has its three thresholds even with its ranges off, hence 2 and 6, not 1
    // and 3.
    EXPECT_TRUE(settled(2, 6));

    // A reconfiguration while space is still short: a new set that falls at
    // once; the old one is freed by its destroy thread.
    master->start_fs_monitor();
    ASSERT_NE(master->fs_timer, nullptr);
    // The old timer may already be freed, so first is only compared as an address and must not be
    // followed.
    EXPECT_NE(master->fs_timer, first);
    text = log.take();
    // The message comes again because the new thresholds start GOING_DOWN. The old one was already
    // GOING_UP and would have stayed silent at the same free space.
    EXPECT_EQ(count(text, NotifyLow), 1u) << text;
    // Both sets can be alive for a moment, four monitors and twelve thresholds; the wait ends when
    // only the new set is left.
    EXPECT_TRUE(settled(2, 6));

    // Interval 0: the old set goes, no new one comes.
    configure(shortOfSpace(0));
    master->start_fs_monitor();
    EXPECT_EQ(master->fs_timer, nullptr);
    text = log.take();
    EXPECT_TRUE(has(text, "Filesystem monitor interval is 0 minutes so no monitoring will occur.\n")) << text;
    // Stopping the monitors does not check them once more, although the space is still below the
    // bound.
    EXPECT_FALSE(has(text, NotifyLow));
    EXPECT_TRUE(settled(0, 0));

    // Negative: the same, without a timer to destroy.
    configure(shortOfSpace(-3));
    master->start_fs_monitor();
    // The pointer was null before this call too, so the negative interval must neither build a set
    // nor try to destroy one.
    EXPECT_EQ(master->fs_timer, nullptr);
    EXPECT_TRUE(has(log.take(), "Filesystem monitor interval is -3 minutes so no monitoring will occur.\n"));
}

TEST_F(FsMonitorTest, DestroyThreadCannotStart) {
    setFs("/fs/a/log", {1, 2, 0xEF53, 4096, 600000, 5000, 0});
    configure(shortOfSpace(1));
    master->start_fs_monitor();
    ASSERT_NE(master->fs_timer, nullptr);
    // Waits for a known starting point before the thread limit is fixed: one full set alive,
    // nothing still being freed.
    ASSERT_TRUE(settled(2, 6));
    // No thread can start: the old set is stopped and freed on this thread,
    // before start_fs_monitor returns.
    Thread::set_thread_limit(Thread::active_thread_count());
    configure(shortOfSpace(0));
    master->start_fs_monitor();
    EXPECT_EQ(master->fs_timer, nullptr);
    // The counts are read directly, not through settled: waiting would hide a set that is freed
    // only later on some other thread.
    EXPECT_EQ(FileSystemMonitor::liveCount(), 0);
    EXPECT_EQ(Threshhold::liveCount(), 0);
    // The limit holds for the whole process; left in place, it would keep later code from starting
    // threads.
    Thread::set_thread_limit(0);
}

TEST_F(FsMonitorTest, StatfsFailures) {
    setFs("/fs/a/log", {1, 2, 0xEF53, 4096, 600000, 5000, 0});
    // With an error set the other fields are never read, so they are left at zero.
    setFs("/fs/a/spool", {0, 0, 0, 0, 0, 0, EACCES});
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    configure(shortOfSpace(1));
    master->start_fs_monitor();
    std::string text = log.take();
    // At set-up: the spool gets no monitor of either kind.
    EXPECT_EQ(layout(), (std::vector<std::string>{"size:/fs/a/log", "inode:/fs/a/log"}));
    EXPECT_TRUE(has(text, "FileSystemSizeMonitor::create(string&, UiList<FileSystemMonitor>&): statfs failed trying to "
                          "locate a FileSystemSizeMonitor for /fs/a/spool.\nError was Permission denied\n"))
        << text;
    EXPECT_TRUE(has(text, ": statfs failed trying to locate a FileSystemInodeMonitor for /fs/a/spool.\nError was "
                          "Permission denied\n"));
    // The failure of one directory does not stop the other: the log directory's monitor is built,
    // checked and fires as usual.
    EXPECT_EQ(count(text, NotifyLow), 1u);

    // At a check: the message, and the thresholds are not evaluated (the
    // new set would fall at once otherwise).
    setFs("/fs/a/log", {0, 0, 0, 0, 0, 0, EIO});
    setFs("/fs/a/spool", {1, 2, 0xEF53, 4096, 600000, 5000, 0});
    // The log directory's record is taken at set-up, then it fails.
    struct Once {
        // statfs_function takes a plain function, which cannot capture anything, so the call count
        // is a static variable. The first four calls for the log directory succeed and later ones
        // fail with EIO; calls for other paths are not counted.
        static int statfs(const char* path, struct statfs* out) {
            static int log_calls = 0;
            if (strcmp(path, "/fs/a/log") == 0 && ++log_calls <= 4) {
                // setFs and fakeStatfs each take fs_lock themselves, so this function must not
                // hold it around them: the mutex is not recursive. The record is made good for one
                // call and then set back to failing.
                setFs("/fs/a/log", {1, 2, 0xEF53, 4096, 600000, 5000, 0});
                int rc = fakeStatfs(path, out);
                setFs("/fs/a/log", {0, 0, 0, 0, 0, 0, EIO});
                return rc;
            }
            return fakeStatfs(path, out);
        }
    };
    FileSystemMonitor::statfs_function = Once::statfs;
    master->start_fs_monitor();
    text = log.take();
    EXPECT_EQ(layout(), (std::vector<std::string>{"size:/fs/a/log,/fs/a/spool", "inode:/fs/a/log,/fs/a/spool"}));
    // Two messages, one from the size monitor and one from the inode monitor, since each makes its
    // own statfs call when it checks.
    EXPECT_EQ(count(text, ": statfs failed trying to check a FileSystemMonitor for /fs/a/log.\nError was Input/output "
                          "error\n"),
              2u)
        << text;
    // The last good record showed 2.46 GB, below the bound. No message means that a failed check
    // does not fall back on old values.
    EXPECT_FALSE(has(text, NotifyLow)) << text;
}

// The missing cluster is noticed before any directory is looked at: the log directory has a valid
// record here, yet statfs is not called even once.
TEST_F(FsMonitorTest, NoClusterNoMonitoring) {
    setFs("/fs/a/log", {1, 2, 0xEF53, 4096, 600000, 5000, 0});
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // Only the configuration's pointer is cleared. The fixture still holds its reference, so
    // TearDown can release the cluster as usual.
    QvConfig::this_cluster = nullptr;
    master->start_fs_monitor();
    EXPECT_EQ(master->fs_timer, nullptr);
    EXPECT_TRUE(has(log.take(), "void Master::start_fs_monitor(): Filesystem monitor cannot be started because "
                                     "cluster does not exist\n"));
    // The map is read directly here, so the lock is taken as in fakeStatfs. SetUp emptied it, so
    // an entry could come only from this test.
    std::lock_guard<std::mutex> g(fs_lock);
    EXPECT_TRUE(statfs_calls.empty());
}

}  // namespace
