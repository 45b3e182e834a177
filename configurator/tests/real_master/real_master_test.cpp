// The update mode against the real master: it finds the master through the
// pid file the master keeps, and the master reconfigures, restarts its
// daemons, or stops; also on a node whose configuration lives in a database.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "MasterNode.h"
#include "config/QvConfig.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/tests/ProgramRun.h"
#include "testing/TestDataSource.h"
#include "util/testing/OwnNetwork.h"

namespace {

const char* const All[] = {"Quarv_negotiator", "Quarv_schedd", "Quarv_startd", "Quarv_resource_mgr"};

TEST(ConfiguratorRealMaster, ReconfigRecycleAndStop) {
    shmtest::ShmSandbox box;  // the master and the configurator share its namespace
    MasterNode node(131);
    node.start({"-f"});
    for (const char* d : All)
        ASSERT_TRUE(MasterNode::waitUntil([&] { return node.startedPids(d).size() >= 1; })) << d << node.log();
    const pid_t master = node.masterPid();
    ASSERT_GT(master, 0);
    const std::string pid_file = node.root + "/comm/Quarv_master.pid";
    ASSERT_TRUE(MasterNode::waitUntil([&] { return std::filesystem::exists(pid_file); }));
    EXPECT_EQ(MasterNode::read(pid_file), std::to_string(master) + "\n");
    struct stat st {};
    ASSERT_EQ(lstat(pid_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const std::string p = std::to_string(master);
    auto run = [&](const char* option) {
        return cfgtest::runAs(0, {QV_CONFIGURATOR, "-u", option}, {"QV_MASTER_CFG=" + node.root + "/etc/Quarv.cfg"},
                              box.dir);
    };

    // reconfig: every daemon gets SIGHUP from the master.
    cfgtest::Result r = run("reconfig");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Sending SIGHUP(reconfig) to Quarv_master(" + p + ")\n");
    for (const char* d : All) {
        ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.events(d, "signal").empty(); })) << d << node.log();
        EXPECT_EQ(node.events(d, "signal").back()["signal"], "1") << d;
    }

    // recycle: every daemon is restarted on a new pid; the master goes on.
    std::map<std::string, size_t> before;
    for (const char* d : All) before[d] = node.startedPids(d).size();
    r = run("recycle");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Sending SIGINT(recycle) to Quarv_master(" + p + ") and other daemons\n");
    for (const char* d : All)
        ASSERT_TRUE(MasterNode::waitUntil([&] { return node.startedPids(d).size() >= before[d] + 1; }))
            << d << node.log();
    EXPECT_TRUE(node.running(master));

    // stop: the master shuts down and takes its pid file away.
    r = run("stop");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Sending SIGTERM(shutdown) to Quarv_master(" + p + ")\n");
    EXPECT_EQ(MasterNode::waitExit(master), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    node.stop();
}

// The master of a node whose configuration is only in a fresh SQLite
// database (loaded by qvrconfig, the files emptied) started through the
// configurator; the configurator's update mode finds it there and leaves
// the node's segment in place while it runs.
TEST(ConfiguratorRealMaster, ADatabaseNodesMasterIsFoundThroughItsConfiguration) {
    shmtest::ShmSandbox box;
    ASSERT_TRUE(box.own_namespace);
    // With a database the master serves its configuration on a fixed port.
    if (!qvtest::ownLoopbackNetwork()) GTEST_SKIP() << "no network namespace of the test's own";
    const TestDataSource db = TestDataSource::sqlite();
    ASSERT_TRUE(db.ok()) << db.why;
    MasterNode node(134);
    node.writeConfiguration();
    const std::string master_file = node.root + "/etc/Quarv.cfg", cfgloc = node.root + "/etc/cfgloc";
    const int key = QvConfig::generateShmKey(1, master_file.c_str());
    box.keys.insert(key);
    std::ofstream(master_file, std::ios::app) << "QuarvCfgProgram = " QV_CONFIGURATOR "\n";
    std::ofstream(cfgloc, std::ios::trunc) << "dsn = " << db.dsn << "\n";
    const std::vector<std::string> env{"QV_MASTER_CFG=" + master_file, "QV_CFGLOC=" + cfgloc,
                                       "QV_HOSTS_FILE=" + node.root + "/etc/hosts", "QV_NODE_NAME=" + node.name};
    std::vector<std::string> load_env = env;
    load_env.push_back("QV_SYSROOT=" + node.root + "/sys");  // no sample file of the machine's
    const cfgtest::Result load =
        cfgtest::runAs(0, {QV_QVRCONFIG, "-i", "-q", "-f", node.root + "/etc/Quarv_config"}, load_env, node.root, "");
    ASSERT_EQ(load.rc, 0) << load.out << load.err;
    ASSERT_TRUE(cfgtest::has(cfgtest::readFile(master_file), "QuarvDB = " + db.dsn + "\n"));
    // Left in place (empty) so that the node does not write them again.
    for (const char* f : {"/etc/Quarv_config", "/etc/Quarv_admin"}) std::ofstream(node.root + f, std::ios::trunc);

    node.env_extra = {"QV_CFGLOC=" + cfgloc};
    node.start({"-f"});
    for (const char* d : All)
        ASSERT_TRUE(MasterNode::waitUntil([&] { return node.startedPids(d).size() >= 1; }, 120)) << d << node.log();
    const pid_t master = node.masterPid();
    ASSERT_GT(master, 0);
    const std::string pid_file = node.root + "/comm/Quarv_master.pid";
    ASSERT_TRUE(MasterNode::waitUntil([&] { return std::filesystem::exists(pid_file); }, 120));
    auto segmentMode = [&] {
        struct shmid_ds ds {};
        const int id = shmget(key, 0, 0);
        return id < 0 || shmctl(id, IPC_STAT, &ds) != 0 ? -1 : static_cast<int>(ds.shm_perm.mode & 0777);
    };
    ASSERT_EQ(segmentMode(), 0744) << "the master started through the configurator";

    const std::string p = std::to_string(master);
    auto run = [&](const char* option) { return cfgtest::runAs(0, {QV_CONFIGURATOR, "-u", option}, env, box.dir); };

    cfgtest::Result r = run("reconfig");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Sending SIGHUP(reconfig) to Quarv_master(" + p + ")\n") << r.err;
    for (const char* d : All) {
        ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.events(d, "signal").empty(); }, 120)) << d << node.log();
        EXPECT_EQ(node.events(d, "signal").back()["signal"], "1") << d;
    }
    EXPECT_EQ(segmentMode(), 0744);

    std::map<std::string, size_t> before;
    for (const char* d : All) before[d] = node.startedPids(d).size();
    r = run("recycle");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Sending SIGINT(recycle) to Quarv_master(" + p + ") and other daemons\n") << r.err;
    for (const char* d : All)
        ASSERT_TRUE(MasterNode::waitUntil([&] { return node.startedPids(d).size() >= before[d] + 1; }, 120))
            << d << node.log();
    EXPECT_TRUE(node.running(master));

    r = run("stop");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Sending SIGTERM(shutdown) to Quarv_master(" + p + ")\n") << r.err;
    EXPECT_EQ(MasterNode::waitExit(master, 120), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    EXPECT_EQ(segmentMode(), 0744) << "stopping the master keeps the node's segment";
    node.stop();
}

}  // namespace
