// The update mode against the real master: it finds the master through the
// pid file the master keeps, and the master reconfigures, restarts its
// daemons, or stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "MasterNode.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/tests/ProgramRun.h"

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

}  // namespace
