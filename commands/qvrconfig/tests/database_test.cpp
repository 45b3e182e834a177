// qvrconfig against a real configuration database (SQLite): "-i" loads the
// files, then keywords are displayed and changed on hosts, stanzas are
// displayed, changed, added and removed, and "-N" leaves the node alone
// while every other change runs the configurator (a recording stand-in).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "configurator/tests/ProgramRun.h"
#include "testing/TestDataSource.h"

namespace {

using cfgtest::has;
using cfgtest::readFile;

const char* const kAdmin =
    "default: type = machine\n"
    "         machine_speed = 2.5\n"
    "rd1:     type = machine\n"
    "         machine_group = frame1\n"
    "         schedd_runs_here = true\n"
    "rd2:     type = machine\n"
    "default: type = machine_group\n"
    "         max_starters = 1\n"
    "frame1:  type = machine_group\n"
    "         machine_speed = 3\n"
    "small:   type = class\n"
    "         max_processors = 4\n"
    "east:    type = cluster\n"
    "         local = true\n";

class QvrconfigDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qvrconfig-db-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        master = dir + "/Quarv.cfg";
        record = dir + "/configurator.runs";
        db = TestDataSource::sqlite();
        ASSERT_TRUE(db.ok()) << db.why;
        write(dir + "/cfgloc", "dsn = " + db.dsn + "\n", 0600);
        write(dir + "/admin", kAdmin);
        config = dir + "/config";
        write(config, "ADMIN_FILE = " + dir + "/admin\nRESTARTS_PER_HOUR = 12\n");
        write(master, std::string("QuarvUserid = quarv\nQuarvCfgProgram = ") + QV_RECORD_ARGS + "\n", 0640);
        const cfgtest::Result r = run({"-i", "-q", "-f", config});
        ASSERT_EQ(r.rc, 0) << r.out << r.err;
        ASSERT_TRUE(has(r.out, "qvrconfig: The database initialization has completed.\n")) << r.out;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    cfgtest::Result run(const std::vector<std::string>& args) {
        std::vector<std::string> words{QV_QVRCONFIG};
        words.insert(words.end(), args.begin(), args.end());
        cfgtest::Result r = cfgtest::runAs(0, words,
                                           {"QV_MASTER_CFG=" + master, "QV_CFGLOC=" + dir + "/cfgloc",
                                            "QV_SYSROOT=" + dir + "/sys", "QV_RECORD_FILE=" + record},
                                           dir, "");
        return r;
    }
    // The configurator's runs so far.
    int runs() {
        const std::string text = readFile(record);
        int n = 0;
        for (size_t at = text.find("-u reconfig\n"); at != std::string::npos; at = text.find("-u reconfig\n", at + 1))
            ++n;
        return n;
    }
    std::string dir, master, record, config;
    TestDataSource db;
};

TEST_F(QvrconfigDatabase, InitialisationPointsTheMasterFileAtTheDatabase) {
    EXPECT_EQ(readFile(master),
              std::string("QuarvUserid = quarv\nQuarvCfgProgram = ") + QV_RECORD_ARGS + "\nQuarvDB = " + db.dsn + "\n");
    struct stat st {};
    ASSERT_EQ(stat(master.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(runs(), 1);
    // Again, over the data now there: "-q" replaces it.
    write(config, "ADMIN_FILE = " + dir + "/admin\nRESTARTS_PER_HOUR = 30\n");
    cfgtest::Result r = run({"-i", "-q", "-N", "-f", config});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.out, "already contains Quarvel configuration data.\nAll configuration data in the Quarvel "
                           "tables is replaced.\n"))
        << r.out;
    EXPECT_EQ(runs(), 1);
    r = run({"-d", "RESTARTS_PER_HOUR"});
    EXPECT_EQ(r.out, "RESTARTS_PER_HOUR = 30\n");
}

TEST_F(QvrconfigDatabase, KeywordsOnHosts) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } const cases[] = {
        {{"-d", "RESTARTS_PER_HOUR", "machine_speed", "nosuch"},
         "RESTARTS_PER_HOUR = 12\nmachine_speed = 2.5\nNo configured default value has been set for nosuch.\n"},
        {{"-h", "rd1", "rd2", "-d", "machine_speed"},
         "No configured value has been set for machine_speed on rd1.\n"
         "The configured value from machine group frame1 3 is used.\n"
         "No configured value has been set for machine_speed on rd2.\n"
         "The configured default value: 2.5 is used.\n"},
        {{"-h", "rd1", "-d", "schedd_runs_here", "nosuch"},
         "rd1:schedd_runs_here = true\nNo configured value has been set for nosuch on rd1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const cfgtest::Result r = run(c.args);
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(runs(), 1) << "a display reconfigures nothing";

    cfgtest::Result r = run({"-N", "-h", "rd1", "rd2", "-c", "machine_speed", "=", "7", "max_starters=2"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(runs(), 1) << "-N reconfigures nothing";
    r = run({"-h", "rd1", "rd2", "-d", "machine_speed", "max_starters"});
    EXPECT_EQ(r.out, "rd1:machine_speed = 7\nrd1:max_starters = 2\nrd2:machine_speed = 7\nrd2:max_starters = 2\n");

    r = run({"-c", "RESTARTS_PER_HOUR=20", "req=Memory", ">=", "100"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(runs(), 2);
    r = run({"-d", "RESTARTS_PER_HOUR", "req"});
    EXPECT_EQ(r.out, "RESTARTS_PER_HOUR = 20\nreq = Memory >= 100\n");
}

TEST_F(QvrconfigDatabase, Stanzas) {
    const std::string done = "qvrconfig: The database operation has completed.\n";
    cfgtest::Result r = run({"-s", "-d", "class=small"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "small: type = class\n\tmax_processors = 4\n");

    r = run({"-N", "-s", "-a", "class=big"});
    EXPECT_EQ(r.out, done);
    r = run({"-N", "-s", "-c", "class=big", "max_processors=8", "comment=two words"});
    EXPECT_EQ(r.out, done);
    r = run({"-s", "-d", "class=big"});
    EXPECT_EQ(r.out, "big: type = class\n\tmax_processors = 8\n\tcomment = two words\n");
    r = run({"-N", "-s", "-r", "class=big"});
    EXPECT_EQ(r.out, done);
    EXPECT_EQ(runs(), 1) << "-N reconfigures nothing";

    r = run({"-s", "-d", "class=big"});
    EXPECT_EQ(r.rc, 256 - 3);
    EXPECT_TRUE(has(r.out, "qvrconfig: 2544-013 Configuration errors were found when checking the configuration "
                           "data.\n"))
        << r.out;

    write(dir + "/stanzas", "medium: type = class\n        max_processors = 2\n");
    r = run({"-s", "-a", "-f", dir + "/stanzas"});
    EXPECT_EQ(r.out, done);
    EXPECT_EQ(runs(), 2);
    r = run({"-s", "-d", "class=medium"});
    EXPECT_EQ(r.out, "medium: type = class\n\tmax_processors = 2\n");
}

}  // namespace
