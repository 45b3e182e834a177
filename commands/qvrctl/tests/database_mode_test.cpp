// qvrctl in database mode against a real configuration database (SQLite):
// "-g" runs the configurator through the remote shell on every host the
// database has registered, and counts a host it cannot run it on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base_class/DBConnectionPool.h"
#include "config/db/QvConfigDatabase.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/tests/ProgramRun.h"
#include "testing/TestDataSource.h"

namespace {

class QvrctlDatabaseMode : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qvrctl-db-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        db = TestDataSource::sqlite();
        ASSERT_TRUE(db.ok()) << db.why;
        write(dir + "/hosts", "127.0.0.1 node1\n127.0.0.2 node2\n127.0.0.3 node3\n");
        write(dir + "/cfgloc", "dsn = " + db.dsn + "\n", 0600);
        write(dir + "/admin", "node1: type = machine\nqv_cluster: type = cluster\n");
        write(dir + "/config", "ADMIN_FILE = " + dir + "/admin\nQUARV_ADMIN = root\nMASTER = " QV_RECORD_ARGS
                               "\nQV_RSH_COMMAND = " QV_RECORD_ARGS "\n");
        // The real configurator: the command reads the database's
        // configuration through it. The remote shell is the recorder.
        write(dir + "/Quarv.cfg", std::string("QuarvUserid = root\nQuarvCfgProgram = ") + QV_CONFIGURATOR + "\n");
        env = {"QV_MASTER_CFG=" + dir + "/Quarv.cfg", "QV_CFGLOC=" + dir + "/cfgloc", "QV_SYSROOT=" + dir + "/sys",
               "QV_RECORD_FILE=" + dir + "/record", "QV_HOSTS_FILE=" + dir + "/hosts", "QV_NODE_NAME=node1"};
        const cfgtest::Result r = run(QV_QVRCONFIG, {"-i", "-q", "-N", "-f", dir + "/config"});
        ASSERT_EQ(r.rc, 0) << r.out << r.err;
        std::filesystem::remove(dir + "/record");
    }
    void TearDown() override {
        // The configurator run by qvrconfig made this node's segment.
        for (int n = 0; n <= QvConfig::MaxShmGeneration; ++n)
            shmtest::removeKey(QvConfig::generateShmKey(n, (dir + "/Quarv.cfg").c_str()));
        if (std::getenv("QV_KEEP_TEST_DIR") == nullptr) std::filesystem::remove_all(dir);
    }

    void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    cfgtest::Result run(const char* program, const std::vector<std::string>& args) {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        return cfgtest::runAs(0, words, env, dir, "");
    }
    // Registers hosts as the configuration service does.
    void registerHosts(const std::vector<std::string>& hosts) {
        ASSERT_EQ(setenv("QV_CFGLOC", (dir + "/cfgloc").c_str(), 1), 0);
        ASSERT_EQ(DBConnectionPool::initFromConfig(db.dsn.c_str(), 1, 1), 0);
        for (const std::string& h : hosts) EXPECT_EQ(QvConfigDatabase::registerHost(h.c_str(), "node1"), 0) << h;
        DBConnectionPool::terminate();
        unsetenv("QV_CFGLOC");
    }
    std::vector<std::string> recorded() {
        std::vector<std::string> lines;
        std::ifstream in(dir + "/record");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::filesystem::remove(dir + "/record");
        return lines;
    }

    // Its own IPC namespace where it may, so nothing the programs make
    // outlives the test.
    shmtest::ShmSandbox box;
    std::string dir;
    TestDataSource db;
    std::vector<std::string> env;
};

TEST_F(QvrctlDatabaseMode, AllHostsAreTheRegisteredHosts) {
    // None registered: nothing runs.
    cfgtest::Result r = run(QV_QVRCTL, {"-g", "reconfig"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(recorded().empty());

    registerHosts({"node3", "node2"});
    r = run(QV_QVRCTL, {"-g", "recycle"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qvrctl: Sent recycle command to host node2\nqvrctl: Sent recycle command to host node3\n");
    const std::string cfg = "'" QV_CONFIGURATOR "'";
    EXPECT_EQ(recorded(), (std::vector<std::string>{"node2 -n " + cfg + " '-u' 'recycle'",
                                                    "node3 -n " + cfg + " '-u' 'recycle'"}));

    // A registered name that is no host name is refused and counted.
    registerHosts({"node4;id"});
    r = run(QV_QVRCTL, {"-g", "stop"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("node4;id"), std::string::npos) << r.out;
    EXPECT_EQ(recorded().size(), 2u);
}

}  // namespace
