/*
 * Checks how the master configuration file is read into a MasterConfigData: which sources it
 * names, the shared memory key, the user and group, and the configurator program. Most tests write
 * a small file, read it by an explicit path and compare the fields and the number of reports. The
 * tests on the MasterConfigPath fixture cover the path taken from QV_MASTER_CFG, and files that
 * are missing or cannot be read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TempDir.h"
#include "config/parser/MasterConfigData.h"

namespace {

// One file text and what must come of it. flags is compared whole, so a source set by mistake
// fails the case too, and reports is the exact number of diagnostics.
struct Case {
    const char* name;
    const char* text;
    int flags;
    const char* odbc;
    std::vector<const char*> servers;
    int key;
    const char* config;
    int reports;
};

TEST(MasterConfig, SourcesAndKey) {
    using M = MasterConfigData;
    // A key that is no number still sets SHM_KEY_IS_CONFIGURED, with the key left at 0 and one
    // report. With no source named, the file is Quarv_config in the home of QuarvUserid: root
    // gives /root/Quarv_config, so the test needs root's home to be /root. A user the system does
    // not know leaves the flags at 0 and is not reported.
    const Case cases[] = {
        {"database", "QuarvUserid = quarv\nQuarvGroupid = quarv\nQuarvDB = qvdsn\n", M::SOURCE_IS_DB, "qvdsn", {}, 0, "",
         0},
        {"files, database none", "QuarvDB = NONE\nQuarvConfig = /c/Quarv_config\n", M::SOURCE_IS_FILES, "", {}, 0,
         "/c/Quarv_config", 0},
        {"database, files and key", "quarvdb = d\nQuarvConfig = /c\nQuarvConfigShmKey = -1234\n",
         M::SOURCE_IS_DB | M::SOURCE_IS_FILES | M::SHM_KEY_IS_CONFIGURED, "d", {}, -1234, "/c", 0},
        {"servers, commented file", "#QuarvConfig = /old\nQuarvServerHosts = m1, m2\n", M::SOURCE_IS_SERVER, "",
         {"m1", "m2"}, 0, "", 0},
        {"key that is no number", "QuarvConfig = /c\nQuarvConfigShmKey = abc\n",
         M::SOURCE_IS_FILES | M::SHM_KEY_IS_CONFIGURED, "", {}, 0, "/c", 1},
        {"bad lines", "QuarvConfig = /c\nQuarvColour = blue\njust words\n", M::SOURCE_IS_FILES, "", {}, 0, "/c", 2},
        {"no source: the administrator's home", "QuarvUserid = root\n", M::SOURCE_IS_FILES, "", {}, 0,
         "/root/Quarv_config", 0},
        {"no source, unknown administrator", "QuarvUserid = no_such_user_qv\n", 0, "", {}, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string f = d.write("Quarv.cfg", c.text);
        MasterConfigData m;
        ConfigDiagnostics diag;
        ASSERT_EQ(m.read(diag, f.c_str()), 0);
        EXPECT_EQ(m._flags, c.flags);
        EXPECT_EQ(m.odbc_stanza, c.odbc);
        // This has to be an ASSERT, since the loop below indexes server_hosts by the expected
        // size.
        ASSERT_EQ(m.server_hosts.size(), c.servers.size());
        for (size_t i = 0; i < c.servers.size(); ++i) EXPECT_EQ(m.server_hosts[i], c.servers[i]);
        EXPECT_EQ(m.configured_shmkey, c.key);
        EXPECT_EQ(m.config_file, c.config);
        EXPECT_EQ(m.master_config_file, f.c_str());
        EXPECT_EQ(m.shmkey_pathname, f.c_str());
        EXPECT_EQ(diag.count(), c.reports);
    }
}

TEST(MasterConfig, UserAndGroup) {
    TempDir d;
    MasterConfigData m;
    ConfigDiagnostics diag;
    ASSERT_EQ(m.read(diag, d.write("cfg", "QuarvUserid = qvadm\nQuarvGroupid = qvgrp\nQuarvConfig = /c\n").c_str()), 0);
    EXPECT_EQ(m.user_id, "qvadm");
    EXPECT_EQ(m.group_id, "qvgrp");
    // A second read starts again from the defaults.
    ASSERT_EQ(m.read(diag, d.write("cfg", "QuarvConfig = /c\n").c_str()), 0);
    // The first file set qvadm; the second names no user, so a value left over would show here.
    EXPECT_EQ(m.user_id, "quarv");
}

TEST(MasterConfig, ConfiguratorProgram) {
    struct P {
        const char* name;
        const char* text;
        const char* program;
        int reports;
    };
    // A refused path does not fail the reading: the default program stands and one report is made.
    // The check for quarvdb and quarvconfig ignores case and looks at the whole path, directories
    // included, as /opt/QuarvDB/cfg shows.
    const P cases[] = {
        {"no line: the default", "QuarvConfig = /c\n", MasterConfigData::DEFAULT_CFG_PROGRAM, 0},
        {"a path of ours", "QuarvConfig = /c\nquarvcfgprogram = /opt/qv/bin/Quarv_configurator\n",
         "/opt/qv/bin/Quarv_configurator", 0},
        {"the last line wins", "QuarvCfgProgram = /a/cfg\nQuarvCfgProgram = /b/cfg\n", "/b/cfg", 0},
        // qvrconfig -i would comment such lines out.
        {"quarvdb in the name", "QuarvCfgProgram = /opt/QuarvDB/cfg\n", MasterConfigData::DEFAULT_CFG_PROGRAM, 1},
        {"quarvconfig in the name", "QuarvCfgProgram = /opt/bin/QuarvConfigurator\n",
         MasterConfigData::DEFAULT_CFG_PROGRAM, 1},
        {"a relative path", "QuarvCfgProgram = bin/Quarv_configurator\n", MasterConfigData::DEFAULT_CFG_PROGRAM, 1},
        {"no value", "QuarvCfgProgram =\n", MasterConfigData::DEFAULT_CFG_PROGRAM, 1},
    };
    for (const P& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string f = d.write("Quarv.cfg", c.text);
        MasterConfigData m;
        ConfigDiagnostics diag;
        ASSERT_EQ(m.read(diag, f.c_str()), 0);
        EXPECT_EQ(m.cfg_program, c.program);
        EXPECT_EQ(diag.count(), c.reports);
        if (c.reports) {
            // Each case that expects a report has its QuarvCfgProgram on the first line.
            EXPECT_TRUE(diag.has(f.c_str(), 1, "QuarvCfgProgram"));
        }
        // The static form must give the same program from the path alone, with no object or
        // diagnostics from the caller.
        EXPECT_EQ(MasterConfigData::configuratorProgram(f.c_str()), c.program);
    }
    TempDir d;
    EXPECT_EQ(MasterConfigData::configuratorProgram(d.file("absent").c_str()), MasterConfigData::DEFAULT_CFG_PROGRAM);
}

// Puts QV_MASTER_CFG back after each test, as the environment is shared by the whole process.
class MasterConfigPath : public ::testing::Test {
protected:
    void SetUp() override {
        const char* v = std::getenv("QV_MASTER_CFG");
        // had tells an unset variable from an empty one. The text is copied because a later setenv
        // may invalidate what getenv returned, and a std::string must not be built from null.
        had = v != nullptr;
        if (had) saved = v;
    }
    void TearDown() override {
        if (had)
            setenv("QV_MASTER_CFG", saved.c_str(), 1);
        else
            unsetenv("QV_MASTER_CFG");
    }
    bool had = false;
    std::string saved;
};

TEST_F(MasterConfigPath, EnvironmentMovesTheFile) {
    unsetenv("QV_MASTER_CFG");
    EXPECT_EQ(MasterConfigData::path(), "/etc/Quarv.cfg");
    // An empty variable counts as unset.
    setenv("QV_MASTER_CFG", "", 1);
    EXPECT_EQ(MasterConfigData::path(), "/etc/Quarv.cfg");

    TempDir d;
    std::string f = d.write("Quarv.cfg", "QuarvConfig = /moved\n");
    setenv("QV_MASTER_CFG", f.c_str(), 1);
    EXPECT_EQ(MasterConfigData::path(), f.c_str());
    MasterConfigData m;
    ConfigDiagnostics diag;
    // With no path given, read() takes the file the variable names.
    ASSERT_EQ(m.read(diag), 0);
    EXPECT_EQ(m.config_file, "/moved");
}

TEST_F(MasterConfigPath, MissingAndUnreadableFiles) {
    TempDir d;
    MasterConfigData m;
    ConfigDiagnostics diag;
    // No file: the defaults, the administrator's home included.
    EXPECT_EQ(m.read(diag, d.file("absent").c_str()), 1);
    EXPECT_TRUE(diag.empty());
    EXPECT_EQ(m.user_id, "quarv");
    EXPECT_EQ(m.master_config_file, d.file("absent").c_str());
    // A file that exists but cannot be read.
    EXPECT_EQ(m.read(diag, d.path().c_str()), -1);
    EXPECT_TRUE(diag.has(d.path().c_str(), 0, "cannot read"));
}

}  // namespace
