// The file system monitor's keywords as the reading puts them on the local
// cluster: the defaults, amounts with unit suffixes, the directories and
// switches, and malformed values (reported; the default applies).
#include <gtest/gtest.h>

#include <string>

#include "ConfigFiles.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"

namespace {

// Writes small configuration files, reads them through QvConfigReader and checks the monitor
// settings that arrive on QvConfig::this_cluster. Each case calls read with its keywords, then
// looks at the returned cluster and at the diagnostics gathered on the way. The reader is
// installed for the whole process, so SetUp must put it in before the first read and TearDown
// takes it out again.
class FsMonitorRead : public ::testing::Test {
protected:
    void SetUp() override { QvConfigReader::install(); }
    void TearDown() override { QvConfigReader::reset(); }

    // Both files are written anew each time, with the case's keywords after the line that names
    // the administration file. The result refers to the cluster of this read, so callers fetch it
    // again after the next one.
    const QvCluster& read(const std::string& text) {
        files.config("ADMIN_FILE = Quarv_admin\n" + text);
        files.admin("qv_cluster: type = cluster\n");
        EXPECT_EQ(cfg.read(), 1);
        EXPECT_NE(QvConfig::this_cluster, nullptr);
        return *QvConfig::this_cluster;
    }
    std::string diagnostics() {
        std::string all;
        for (const auto& d : QvConfigReader::diagnostics()) all += std::string(d.text.data()) + "\n";
        return all;
    }

    ConfigFiles files;
    QvConfig cfg{"FsMonitorRead"};
};

TEST_F(FsMonitorRead, DefaultsNeverFire) {
    const QvCluster& c = read("");
    const FsMonitorSettings& s = c.fsMonitor();
    EXPECT_EQ(s.interval, 5);
    // A bound of -1 means off, and both bounds of all six ranges start that way.
    for (const FsMonitorSettings::Range* r : {&s.size_notify, &s.size_suspend, &s.size_terminate, &s.inode_notify,
                                              &s.inode_suspend, &s.inode_terminate}) {
        EXPECT_EQ(r->lower, -1);
        EXPECT_EQ(r->upper, -1);
    }
    EXPECT_TRUE(s.log_dir.empty());
    EXPECT_FALSE(s.accounting);
    EXPECT_EQ(c.saveLogs(), 0);
}

TEST_F(FsMonitorRead, ValuesAndDirectories) {
    // The interval is in minutes, so 2h becomes 120. GB and G count in powers of ten (1.5 GB is
    // 1500000000), MiB in powers of two (500 x 1048576 is 524288000), and a bare number is bytes.
    const QvCluster& c = read(
        "FS_INTERVAL = 2h\nFS_NOTIFY = 1GB, 1.5 GB\nFS_SUSPEND = 500 MiB,600MiB\nFS_TERMINATE = 3000000000, 4G\n"
        "INODE_NOTIFY = 1K, 2K\nINODE_SUSPEND = 100, 200\nINODE_TERMINATE = -1, -1\n"
        "LOG = /l\nSAVELOGS = /s\nSPOOL = /sp\nEXECUTE_DIR = /x\nHISTORY = /h/history\n"
        "RESERVATION_HISTORY = rhist\nACCT = A_VALIDATE A_RES\n");
    // A refused value would fall back to its default, so the empty report shows that every
    // spelling above was accepted.
    EXPECT_EQ(diagnostics(), "");
    const FsMonitorSettings& s = c.fsMonitor();
    EXPECT_EQ(s.interval, 120);
    EXPECT_EQ(s.size_notify.lower, 1000000000);
    EXPECT_EQ(s.size_notify.upper, 1500000000);
    EXPECT_EQ(s.size_suspend.lower, 524288000);
    EXPECT_EQ(s.size_suspend.upper, 629145600);
    // Beyond 2^31 in full.
    EXPECT_EQ(s.size_terminate.lower, 3000000000LL);
    EXPECT_EQ(s.size_terminate.upper, 4000000000LL);
    EXPECT_EQ(s.inode_notify.lower, 1000);
    EXPECT_EQ(s.inode_notify.upper, 2000);
    EXPECT_EQ(s.inode_suspend.lower, 100);
    EXPECT_EQ(s.inode_terminate.upper, -1);
    EXPECT_STREQ(s.log_dir.data(), "/l");
    EXPECT_STREQ(s.savelogs_dir.data(), "/s");
    EXPECT_STREQ(s.spool_dir.data(), "/sp");
    EXPECT_STREQ(s.execute_dir.data(), "/x");
    EXPECT_STREQ(s.history_file.data(), "/h/history");
    // A file name without a directory is kept as written and not joined to any of the directories.
    EXPECT_STREQ(s.reservation_history_file.data(), "rhist");
    // A_RES switches on reservation accounting alone, and A_VALIDATE does not switch on job
    // accounting.
    EXPECT_FALSE(s.accounting);
    EXPECT_TRUE(s.reservation_accounting);
    // Saving logs is on with a saved-log directory.
    EXPECT_EQ(c.saveLogs(), 1);
}

TEST_F(FsMonitorRead, MalformedValuesKeepTheirDefaults) {
    // An interval of 0 is accepted and kept, not taken as unset. A unit below the minute is
    // refused, and so is 99999999h, whose 5999999940 minutes do not fit a 32-bit int. A range
    // needs exactly two amounts, or it is switched off as a whole.
    const struct {
        const char* text;
        const char* report;
        int interval;
        int64_t notify_lower;
    } cases[] = {
        {"FS_INTERVAL = 10\n", "", 10, -1},
        {"FS_INTERVAL = 0\n", "", 0, -1},
        {"FS_INTERVAL = 30 min\n", "", 30, -1},
        {"FS_INTERVAL = 30s\n", "FS_INTERVAL: 30s is not a number of minutes; 5 applies", 5, -1},
        {"FS_INTERVAL = 99999999h\n", "FS_INTERVAL: 99999999h is not a number of minutes; 5 applies", 5, -1},
        {"FS_NOTIFY = 1GB\n", "FS_NOTIFY: 1GB is not \"lower, upper\" in bytes; the range is off", 5, -1},
        {"FS_NOTIFY = 1GB, 2GB, 3GB\n", "FS_NOTIFY: 1GB, 2GB, 3GB is not \"lower, upper\" in bytes; the range is off",
         5, -1},
        {"FS_NOTIFY = lots, 2GB\n", "FS_NOTIFY: lots, 2GB is not \"lower, upper\" in bytes; the range is off", 5, -1},
        {"FS_NOTIFY = 7, 8\n", "", 5, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // All rows share one configuration object. The row with 30s follows one that set 30 and
        // must still give 5, so a malformed value takes the default and not the previous value.
        const QvCluster& cl = read(c.text);
        EXPECT_NE(diagnostics().find(c.report), std::string::npos) << diagnostics();
        // Searching for an empty string always succeeds, so rows that expect no report need this
        // separate check.
        if (*c.report == '\0') {
            EXPECT_EQ(diagnostics(), "");
        }
        EXPECT_EQ(cl.fsMonitor().interval, c.interval);
        EXPECT_EQ(cl.fsMonitor().size_notify.lower, c.notify_lower);
    }
    // Inodes are counted, not measured: 1K is accepted elsewhere as 1000, but a suffix with B is
    // refused.
    const QvCluster& cl = read("INODE_SUSPEND = 1KB, 2KB\n");
    EXPECT_NE(diagnostics().find("INODE_SUSPEND: 1KB, 2KB is not \"lower, upper\" in inodes; the range is off"),
              std::string::npos)
        << diagnostics();
    EXPECT_EQ(cl.fsMonitor().inode_suspend.lower, -1);
}

}  // namespace
