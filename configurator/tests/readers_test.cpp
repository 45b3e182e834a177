// A root reader in this process with the built configurator named in the
// master file: it runs the program when there is no current segment, and
// reads the segment the program left; the next reader reads that segment
// without running it. A reader that is not root reads it without its lock.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/QvConfigReader.h"
#include "config/QvConfigSource.h"
#include "config/QvConfigStats.h"
#include "config/tests/FakeConfigurator.h"
#include "configurator/tests/RefreshFixture.h"
#include "thread/tests/LogCapture.h"

namespace {

using cfgtest::has;

class Readers : public cfgtest::RefreshFixture {
protected:
    void SetUp() override {
        RefreshFixture::SetUp();
        if (HasFatalFailure()) return;
        QvConfigReader::install();
        masterText = "QuarvUserid = root\nQuarvConfig = " + config_file + "\nQuarvCfgProgram = " + QV_CONFIGURATOR + "\n";
        master(masterText);
        config("ADMIN_FILE = " + admin_file + "\nRESTARTS_PER_HOUR = 17\n");
        setenv("QV_MASTER_CFG", box.master_file.c_str(), 1);
        char key[32];
        std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(box.generation(1)));
        segmentLine = "The configuration was read from the shared memory segment ";
        segmentLine += key;
        segmentLine += ".\n";
        ranLine = "The configurator ";
        ranLine += QV_CONFIGURATOR;
        ranLine += " was run (exit 0).\n";
    }
    void TearDown() override {
        unsetenv("QV_MASTER_CFG");
        QvConfig::configurator_force_parse = false;
        QvConfig::configurator_startup = false;
        QvConfigSource::setKeepRawBuffers(false);
        unsetenv(fakecfg::kMode);
        QvConfigReader::reset();
    }
    // One read: its result and what it logged.
    int read(std::string& log) {
        LogCapture cap(D_ALWAYS | D_FULLDEBUG);
        const int rc = cfg.read();
        log = cap.text();
        return rc;
    }

    QvConfig cfg{"Readers"};
    std::string masterText, segmentLine, ranLine;
};

TEST_F(Readers, TheFirstReaderRunsTheConfiguratorTheNextReadsTheSegment) {
    ASSERT_EQ(modeOf(box.generation(1)), -1);
    std::string log;
    ASSERT_EQ(read(log), 1) << log;
    EXPECT_TRUE(has(log, ranLine)) << log;
    EXPECT_TRUE(has(log, segmentLine)) << log;
    EXPECT_FALSE(has(log, "read from the files")) << log;
    EXPECT_EQ(modeOf(box.generation(1)), 0744);
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 17);

    QvConfigReader::reset();
    ASSERT_EQ(read(log), 1) << log;
    EXPECT_FALSE(has(log, "configurator")) << log;
    EXPECT_TRUE(has(log, segmentLine)) << log;
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 17);
}

TEST_F(Readers, AStaleSegmentIsRefreshedFirst) {
    std::string log;
    ASSERT_EQ(read(log), 1) << log;
    config("ADMIN_FILE = " + admin_file + "\nRESTARTS_PER_HOUR = 23\n");
    ASSERT_EQ(read(log), 1) << log;
    EXPECT_TRUE(has(log, ranLine)) << log;
    EXPECT_LT(log.find(ranLine), log.find(segmentLine)) << log;
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 23);
}

TEST_F(Readers, StartUpAndForceParseRunItWhateverTheSegmentHolds) {
    std::string log;
    ASSERT_EQ(read(log), 1) << log;
    struct Case {
        const char* name;
        bool startup, force;
    };
    for (const Case& c : {Case{"start-up", true, false}, Case{"force parse", false, true}}) {
        SCOPED_TRACE(c.name);
        QvConfig::configurator_startup = c.startup;
        QvConfig::configurator_force_parse = c.force;
        ASSERT_EQ(read(log), 1) << log;
        EXPECT_TRUE(has(log, ranLine)) << log;
        EXPECT_TRUE(has(log, segmentLine)) << log;
    }
}

TEST_F(Readers, AReaderThatIsNotRootReadsACurrentSegmentElseTheFiles) {
    std::string log;
    ASSERT_EQ(read(log), 1) << log;
    chmod(box.dir.c_str(), 0755);
    ASSERT_EQ(seteuid(65534), 0);
    const int current = read(log);
    const std::string first = log;
    ASSERT_EQ(seteuid(0), 0);
    config("ADMIN_FILE = " + admin_file + "\nRESTARTS_PER_HOUR = 29\n");
    ASSERT_EQ(seteuid(65534), 0);
    const int stale = read(log);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(current, 1) << first;
    EXPECT_TRUE(has(first, segmentLine)) << first;
    EXPECT_EQ(stale, 1) << log;
    EXPECT_FALSE(has(log, "configurator")) << log;
    EXPECT_TRUE(has(log, "The configuration was read from the files.\n")) << log;
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 29);
}

// The master with a database source: the configurator runs with "-r" and
// the eight buffers it hands over stay on the configuration object with the
// statistics of the segment read after it. (This test program plays the
// configurator of the database, over a segment the real one wrote.)
TEST_F(Readers, TheMasterWithADatabaseSourceKeepsTheRawBuffersAndTheirStatistics) {
    std::string log;
    ASSERT_EQ(read(log), 1) << log;
    EXPECT_EQ(cfg.rawBuffers().size(), 0);
    EXPECT_EQ(cfg.configStats(), nullptr);

    master("QuarvUserid = root\nQuarvDB = qvdsn\nQuarvConfig = " + config_file + "\nQuarvCfgProgram = " +
           fakecfg::self() + "\n");
    QvConfigSource::setKeepRawBuffers(true);
    QvConfig::configurator_startup = true;
    setenv(fakecfg::kMode, "good", 1);
    ASSERT_EQ(read(log), 1) << log;
    unsetenv(fakecfg::kMode);
    EXPECT_TRUE(has(log, segmentLine)) << log;
    const SimpleVector<datum>& raw = cfg.rawBuffers();
    ASSERT_EQ(raw.size(), 8);
    for (int i = 0; i < 8; ++i) {
        std::string want = "buffer ";
        want += std::to_string(i);
        EXPECT_EQ(std::string(raw[i].dptr, raw[i].dsize), want);
    }
    QvConfigStats* stats = cfg.configStats();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->_master_file, box.master_file.c_str());
    EXPECT_NE(stats->_kind, QvConfigStats::NO_STATS);
    stats->rel_ref(nullptr);

    // A configurator that hands over no buffers leaves the ones kept.
    setenv(fakecfg::kMode, "count7", 1);
    ASSERT_EQ(read(log), 1) << log;
    unsetenv(fakecfg::kMode);
    ASSERT_EQ(cfg.rawBuffers().size(), 8);
    EXPECT_EQ(std::string(cfg.rawBuffers()[7].dptr, cfg.rawBuffers()[7].dsize), "buffer 7");
}

}  // namespace
