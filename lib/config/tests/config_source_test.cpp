// Where a reader takes its configuration from when there is no current
// segment: the configurator it runs (the test program plays it:
// FakeConfigurator.h), the fallbacks, and who never runs one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ConfigFiles.h"
#include "FakeConfigurator.h"
#include "ShmSandbox.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigSource.h"
#include "config/QvConfigStats.h"
#include "thread/tests/LogCapture.h"

using namespace fakecfg;

namespace {

std::string readAll(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ConfigSource : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a reader runs the configurator only as root";
        QvConfigReader::install();
        files.config("ADMIN_FILE = Quarv_admin\nRESTARTS_PER_HOUR = 17\n");
        files.admin("qv_cluster: type = cluster\n");
        log = files.path("child.log");
        setenv(kLog, log.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(kMode);
        unsetenv(kLog);
        QvConfig::configurator_force_parse = false;
        QvConfig::configurator_startup = false;
        QvConfigSource::setKeepRawBuffers(false);
        QvConfigReader::reset();
    }
    // The master file: this source and the configurator program.
    void master(const std::string& source, const std::string& program) {
        std::string text = "QuarvUserid = root\n";
        text += source;
        text += "QuarvCfgProgram = ";
        text += program;
        text += "\n";
        files.master(text);
    }
    std::string filesSource() { return "QuarvConfig = " + files.path("Quarv_config") + "\n"; }
    // One read with the fake configurator in mode (none: nothing set).
    int read(const char* mode) {
        if (mode != nullptr) setenv(kMode, mode, 1);
        std::filesystem::remove(log);
        const int rc = cfg.read();
        unsetenv(kMode);
        return rc;
    }

    shmtest::ShmSandbox sandbox;
    ConfigFiles files;
    QvConfig cfg{"ConfigSource"};
    std::string log;
};

TEST_F(ConfigSource, WithoutASegmentTheConfiguratorRunsAndFailuresFallBack) {
    struct Case {
        const char* name;
        bool files_source;
        bool program_there;
        const char* mode;
        int read;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"no program, file source", true, false, nullptr, 1,
         {"cannot be run: No such file or directory", "The configuration was read from the files.\n"}},
        {"the program fails, file source", true, true, "exit:8", 1,
         {"was run (exit 8).\n", "The configuration was read from the files.\n"}},
        {"the program leaves no segment, file source", true, true, "exit:0", 1,
         {"was run (exit 0).\n", "left no segment that could be read", "The configuration was read from the files.\n"}},
        {"no program, database source", false, false, nullptr, 0, {"The configuration could not be read.\n"}},
        {"the program fails, database source", false, true, "exit:8", 0,
         {"was run (exit 8).\n", "The configuration could not be read.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        master(c.files_source ? filesSource() : "QuarvDB = qvdsn\n",
               c.program_there ? self() : files.path("Quarv_configurator"));
        LogCapture cap(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(read(c.mode), c.read);
        const std::string text = cap.text();
        size_t at = 0;
        for (const char* line : c.lines) {
            at = text.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << " in\n" << text;
        }
        EXPECT_EQ(std::filesystem::exists(log), c.program_there);
        EXPECT_EQ(has(text, "read from the files"), c.files_source);
        if (c.read) {
            EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 17);
        }
        QvConfigReader::reset();
    }
}

TEST_F(ConfigSource, ALaterFailedReadWithADatabaseSourceKeepsTheOldConfiguration) {
    master(filesSource(), files.path("Quarv_configurator"));
    ASSERT_EQ(read(nullptr), 1);
    const int count = QvConfig::global_config_count.load();
    master("QuarvDB = qvdsn\n", self());
    LogCapture cap(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(read("exit:8"), 0);
    EXPECT_TRUE(has(cap.text(), "The configuration could not be read again; the configuration read before stays in use."));
    EXPECT_EQ(QvConfig::global_config_count.load(), count);
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 17);
}

TEST_F(ConfigSource, TheSwitchesChooseTheWords) {
    struct Case {
        const char* name;
        bool force, startup, keep_raw, database;
        const char* args;
    };
    const Case cases[] = {
        {"plain", false, false, false, false, "args\n"},
        {"force parse", true, false, false, false, "args -p\n"},
        {"start-up", false, true, false, false, "args\n"},
        {"raw buffers kept, file source", false, true, true, false, "args\n"},
        {"raw buffers kept, database source", true, true, true, true, "args -p -r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = filesSource();
        if (c.database) source += "QuarvDB = qvdsn\n";
        master(source, self());
        QvConfig::configurator_force_parse = c.force;
        QvConfig::configurator_startup = c.startup;
        QvConfigSource::setKeepRawBuffers(c.keep_raw);
        EXPECT_EQ(read("exit:8"), 1);  // the files beside
        const std::string got = readAll(log);
        EXPECT_EQ(got.substr(0, got.find("fds")), c.args);
        EXPECT_EQ(cfg.rawBuffers().size(), 0);
        QvConfigStats* stats = cfg.configStats();
        EXPECT_EQ(stats, nullptr);
    }
}

TEST_F(ConfigSource, ANonRootProcessNeverRunsIt) {
    master(filesSource(), self());
    // The files must be readable by the user the process becomes.
    chmod(std::filesystem::path(files.path("Quarv.cfg")).parent_path().c_str(), 0755);
    QvConfig::configurator_force_parse = true;
    ASSERT_EQ(seteuid(65534), 0);
    LogCapture cap(D_ALWAYS | D_FULLDEBUG);
    const int rc = read("exit:0");
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_FALSE(has(cap.text(), "configurator"));
    EXPECT_TRUE(has(cap.text(), "The configuration was read from the files.\n"));
}

TEST_F(ConfigSource, TheConfiguratorNeverRunsItself) {
    master(filesSource(), self());
    const std::string lg = log;
    // The switch is for the life of the process: in a child of its own.
    EXPECT_EXIT(
        {
            QvConfigSource::setConfiguratorProcess();
            setenv(kMode, "exit:0", 1);
            const int rc = cfg.read();
            unsetenv(kMode);
            _exit(rc == 1 && !std::filesystem::exists(lg) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
