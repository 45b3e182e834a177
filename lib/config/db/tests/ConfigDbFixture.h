/*
 * Gives each database test a schema, a connection pool, a private directory and three environment
 * variables, and offers helpers that move a configuration between text files, a parse tree and the
 * tables. SetUp builds these in order, since the pool and the master file both need the data
 * source that the backend supplies. Tests write files, parse them into a ConfigTree, store that,
 * read it back and compare the results as dumpTree text. The connection in conn is separate from
 * the process's pool, so a test can inspect rows directly, even after it has terminated the pool.
 */
#pragma once
// A configuration database for each test, on SQLite and on PostgreSQL: the
// schema installed, the process's pool on it, and a master configuration
// file that names it (QV_MASTER_CFG) and names the recording stand-in as
// the configurator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DbBackends.h"
#include "base_class/DBConnectionPool.h"
#include "config/db/QvConfigDatabase.h"
#include "config/parser/ConfigParser.h"
#include "config/parser/MasterConfigData.h"

// A configuration of every stanza type: globals with and without
// references, default stanzas, machine groups holding machine keys, two
// clusters, a region and an adapter.
inline const char* const kConfigText =
    "ADMIN_FILE = Quarv_admin\n"
    "RESTARTS_PER_HOUR = 12\n"
    "QUARV_ADMIN = alice, bob\n"
    "MASTER_LOG = $(tilde)/log/MasterLog\n"
    "EXECUTE = /var/qv/$(host)/execute\n";

// rd1 and rd3 belong to frame1 while rd2 names no group, so a lookup of machine_speed gives 3 for
// the first two and 2.5 for rd2. Tests repeat these values, labels and their order literally, so a
// change here has to be carried into their expectations.
inline const char* const kAdminText =
    "default: type = machine\n"
    "         machine_speed = 2.5\n"
    "rd1:     type = machine\n"
    "         machine_group = frame1\n"
    "         schedd_runs_here = true\n"
    "rd2:     type = machine\n"
    "         super_node = 3\n"
    "rd3:     type = machine\n"
    "         machine_group = frame1\n"
    "default: type = machine_group\n"
    "         max_starters = 1\n"
    "frame1:  type = machine_group\n"
    "         max_starters = 4\n"
    "         machine_speed = 3\n"
    "default: type = class\n"
    "         wall_clock_limit = 100\n"
    "small:   type = class\n"
    "         max_processors = 4\n"
    "alice:   type = user\n"
    "         default_class = small\n"
    "staff:   type = group\n"
    "         admin = alice\n"
    "north:   type = region\n"
    "         region_mgr_list = rd1 rd2\n"
    "         adapter_heartbeat_interval = 10\n"
    "west:    type = cluster\n"
    "east:    type = cluster\n"
    "         local = true\n"
    "eth0:    type = adapter\n"
    "         adapter_name = eth0\n"
    "         network_type = ethernet\n";

// Every keyword and stanza key of a tree as written, in order, one per line.
inline std::string dumpTree(const ConfigTree& t) {
    // Uses raw rather than an expanded value, so $(host) in a file and in the database compare
    // equal.
    std::string s;
    for (const ConfigEntry& e : t.keywords()) {
        s += e.key.c_str();
        s += "=";
        s += e.raw.c_str();
        s += "\n";
    }
    for (int i = 0; i < STANZA_TYPE_COUNT; ++i) {
        StanzaType type = static_cast<StanzaType>(i);
        std::vector<const ConfigStanza*> list;
        // The default stanza is fetched apart from the list and put first, which fixes its place
        // in the text whatever its place in the source.
        if (const ConfigStanza* d = t.defaultStanza(type)) list.push_back(d);
        for (const ConfigStanza* st : t.stanzas(type)) list.push_back(st);
        for (const ConfigStanza* st : list) {
            s += ConfigStanza::typeName(type);
            s += " ";
            s += st->label().c_str();
            s += "\n";
            for (const ConfigEntry& e : st->entries()) {
                s += "  ";
                s += e.key.c_str();
                s += "=";
                s += e.raw.c_str();
                s += "\n";
            }
        }
    }
    return s;
}

template <class Backend>
class ConfigDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        src = Backend::make();
        // Skipping returns from this function only; a derived SetUp goes on running and has to
        // check IsSkipped itself.
        if (!src.ok()) GTEST_SKIP() << src.why;
        conn = openConnection(src);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(DBSchema::install(*conn), 0) << conn->lastError().c_str();
        ASSERT_EQ(DBConnectionPool::init(src.dsn.c_str(), src.user.c_str(), src.password.c_str(),
                                         src.schema.c_str(), 1, 2),
                  0);
        static std::atomic<int> serial{0};
        dir = TestDataSource::tempDir() + "/cfg" + std::to_string(++serial);
        mkdir(dir.c_str(), 0700);
        master("QuarvUserid = root\nQuarvDB = " + src.dsn + "\nQuarvCfgProgram = " + QV_RECORD_ARGS + "\n");
        setenv("QV_MASTER_CFG", path("Quarv.cfg").c_str(), 1);
        setenv("QV_RECORD_FILE", path("record").c_str(), 1);
        setenv("QV_CFGLOC", path("no-cfgloc").c_str(), 1);
    }
    // GoogleTest calls this after a skipped or failed SetUp too, and one test terminates the pool
    // itself, so terminate must cope with there being no pool.
    void TearDown() override {
        DBConnectionPool::terminate();
        unsetenv("QV_MASTER_CFG");
        unsetenv("QV_RECORD_FILE");
        unsetenv("QV_CFGLOC");
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const {
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the path is handed out. An existing file is replaced.
        std::ofstream(path(name)) << text;
        return path(name);
    }
    void master(const std::string& text) const { write("Quarv.cfg", text); }
    // A file that does not exist reads as an empty string, which is how tests see that the
    // configurator never ran.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The fixture's files, parsed as the readers parse them.
    std::string writeFixture() const {
        write("Quarv_admin", kAdminText);
        // Only the global file's path is returned; its ADMIN_FILE line leads the parser to the
        // other file.
        return write("Quarv_config", kConfigText);
    }
    ConfigTree parseFiles(const std::string& config) const {
        MasterConfigData m;
        m._flags = MasterConfigData::SOURCE_IS_FILES;
        m.config_file = config.c_str();
        ConfigTree t;
        t.defineMacro("tilde", "/home/quarv");
        t.defineMacro("host", "rd1");
        ConfigParser p(t);
        // EXPECT is used because ASSERT returns without a value and so does not compile in a
        // function that returns a tree.
        EXPECT_EQ(p.readFiles(m), 0);
        return t;
    }
    ConfigTree fixtureTree() const { return parseFiles(writeFixture()); }
    void storeFixture() const {
        ConfigTree t = fixtureTree();
        ConfigDiagnostics diag;
        ASSERT_EQ(QvConfigDatabase::storeTree(t, "east", diag), 0);
    }

    std::string fromDb() const {
        MasterConfigData m;
        m.odbc_stanza = "QuarvDB";
        ConfigTree t;
        ConfigDiagnostics diag;
        // After a failed read the test is marked as failed but still gets the dump of whatever the
        // tree holds.
        EXPECT_EQ(QvConfigDatabase::getRawConfigFromDB(m, t, diag), 0);
        return dumpTree(t);
    }
    int64_t stamp() const {
        int64_t s = -1;
        EXPECT_EQ(QvConfigDatabase::getDBTimes(s), 0);
        return s;
    }

    TestDataSource src;
    // Declared after src, so the connection is destroyed before the data source it was opened on.
    std::unique_ptr<DBConnection> conn;
    std::string dir;
};
