// The real startd against the real resource manager on a SQLite
// configuration database: the coefficient rows of the node's cluster reach
// the startd by its request (249) and set the frequency controls of its CPUs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StartdNode.h"
#include "base_class/DBConnection.h"
#include "base_class/TxObject.h"
#include "resmgr/tests/ResMgrProgram.h"
#include "standins/peer/Peer.h"
#include "testing/TestDataSource.h"
#include "util/DebugFlags.h"
#include "util/testing/TestPort.h"

namespace {

namespace fs = std::filesystem;

// Carries coefficient rows from a SQLite database through a real resource manager to a real
// startd, and checks that they end as frequency settings of the node's CPUs. The rows are
// committed first, then the resource manager is configured and started, then the startd is pointed
// at its port. After that the test only polls the fixture's cpufreq files until both CPUs show the
// expected values or the time is up, and confirms the path from the two logs. The programs share
// the node's hosts file, and the resource manager is given the node's secret file.
constexpr const char* RmAddress = "127.0.0.24";
constexpr const char* RmNode = "rm24";
constexpr int Cluster = 9;

TEST(StartdProgram, TheResourceManagersCoefficientRowsSetTheCpuFrequencyControls) {
    TestDataSource db = TestDataSource::sqlite();
    if (!db.ok()) GTEST_SKIP() << db.why;
    StartdNode node(38);
    rmtest::installCluster(db, Cluster);
    {
        DBConnection c;
        const int rc = c.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), db.schema.c_str());
        ASSERT_TRUE(rc == 0 || rc == 1) << c.lastError().c_str();
        TxObject tx(&c);
        // The highest frequency has coefficients; the zero row is the
        // startd's default and so its upper cap.
        rmtest::insertCoefficients(tx, Cluster, {{2600000, 1, 2, 3, 4, 5, 6}, {2000000, 0, 0, 0, 0, 0, 0}});
        // The rows have to be committed before the resource manager starts, so that it finds them
        // however early it reads the database.
        ASSERT_EQ(tx.commit(), 0);
    }

    // The resource manager, with its own configuration, on rm24.
    const std::string rm = node.root + "/rm";
    for (const char* sub : {"comm", "spool", "log"}) fs::create_directories(rm + "/" + sub);
    Peer cm;
    // The peer stands at the central manager's port that the configuration below names, so a
    // connection there is accepted while the resource manager runs. Port 0 lets the system choose
    // a free one.
    const int cm_port = cm.listenTcp(RmAddress, 0);
    ASSERT_GT(cm_port, 0);
    const int rm_port = qvtest::freePortBelowEphemeral(RmAddress);
    // Both ports are only picked here and not held, so the second pick can return the first again.
    // The loop repeats until they differ, because the configuration gives them to two different
    // services.
    int master_port = qvtest::freePortBelowEphemeral(RmAddress);
    while (master_port == rm_port) master_port = qvtest::freePortBelowEphemeral(RmAddress);
    const std::string rmLog = rm + "/log/ResourceMgrLog";
    std::ofstream(rm + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << rm << "/Quarv_config\nQuarvDB = " << db.dsn
                                     << "\n";
    std::ofstream(rm + "/Quarv_config") << "ADMIN_FILE = " << rm << "/Quarv_admin\nSPOOL = " << rm << "/spool\nCOMM = "
                                        << rm << "/comm\nRESOURCE_MGR_HOST = " << RmNode
                                        << "\nRESOURCE_MGR_STREAM_PORT = " << rm_port
                                        << "\nMASTER_STREAM_PORT = " << master_port
                                        << "\nCENTRAL_MANAGER_LIST = " << RmNode
                                        << "\nCENTRAL_MANAGER_STREAM_PORT = " << cm_port
                                        << "\nRESOURCE_MGR_LOG = " << rmLog << "\nRESOURCE_MGR_DEBUG = " << D_FULLDEBUG
                                        << "\n";
    // Both machines have to be in the administration file under the same group: rm24 as the
    // resource manager's own host, and the node as the machine that asks for the coefficients.
    std::ofstream(rm + "/Quarv_admin") << "engroup: type = machine_group\n"
                                       << RmNode << ": type = machine\n  machine_group = engroup\n"
                                       << node.name << ": type = machine\n  machine_group = engroup\n";
    const pid_t rm_pid = rmtest::startResMgr(QV_RESMGR_BIN, rm + "/comm", rm + "/log",
                                             {"QV_MASTER_CFG=" + rm + "/Quarv.cfg",
                                              "QV_HOSTS_FILE=" + node.root + "/etc/hosts",
                                              "QV_NODE_NAME=" + std::string(RmNode),
                                              "QV_CLUSTER_SECRET_FILE=" + node.root + "/etc/secret"},
                                             rm + "/stderr");
    ASSERT_GT(rm_pid, 0);
    // From here on the checks are EXPECTs and not ASSERTs, so a failed one still reaches the stops
    // at the end and the child process is not left running.
    auto stopResmgr = [&] { return rmtest::stopProgram(rm_pid, 120); };

    // The node: two CPUs with frequency controls, and the energy modules, so
    // that its startd asks for the set.
    const fs::path sys = node.root + "/sysroot";
    const fs::path cpus = sys / "sys/devices/system/cpu";
    for (int cpu = 0; cpu < 2; ++cpu) {
        fs::path d = cpus / ("cpu" + std::to_string(cpu)) / "cpufreq";
        fs::create_directories(d);
        // Each starting value differs from the expected one: performance becomes ondemand, 1200000
        // becomes 1 and 2600000 becomes 2000000. The poll below therefore cannot succeed before
        // the startd has written all three.
        std::ofstream(d / "scaling_governor") << "performance\n";
        std::ofstream(d / "scaling_min_freq") << "1200000\n";
        std::ofstream(d / "scaling_max_freq") << "2600000\n";
    }
    fs::create_directories(sys / "dev/cpu/0");
    std::ofstream(sys / "dev/cpu/0/msr") << "";
    fs::create_directories(sys / "sys/devices/platform/aem.0/subsystem/drivers/ipmi_si");
    node.extra_env.push_back("QV_SYSROOT=" + sys.string());
    node.config_text += "RESOURCE_MGR_HOST = " + std::string(RmNode) +
                        "\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(rm_port) +
                        "\nPOLLING_FREQUENCY = 1\nSTARTD_DEBUG = 0x100000\n";
    node.start({"-f", "-c", node.comm()});

    auto read = [&](int cpu, const char* name) {
        return StartdNode::read((cpus / ("cpu" + std::to_string(cpu)) / "cpufreq" / name).string());
    };
    // True only when all six files, three for each CPU, hold their final text. A file caught
    // between truncation and writing reads as a mismatch and is simply looked at again.
    auto set = [&] {
        for (int cpu = 0; cpu < 2; ++cpu)
            if (read(cpu, "scaling_governor") != "ondemand\n" || read(cpu, "scaling_min_freq") != "1\n" ||
                read(cpu, "scaling_max_freq") != "2000000\n")
                return false;
        return true;
    };
    // The limit covers the start of the startd, its first ticks and the exchange with the resource
    // manager. The result is evaluated once more after the loop, so a success at the last moment
    // still counts.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!set() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(set()) << read(0, "scaling_governor") << read(0, "scaling_max_freq") << StartdNode::read(node.log())
                       << StartdNode::read(rmLog) << StartdNode::read(rm + "/stderr");
    const std::string startdLog = StartdNode::read(node.log());
    EXPECT_NE(startdLog.find("The energy function is enabled, default frequency = 2000000 KHz."), std::string::npos)
        << startdLog;
    // Asked as a startd, the startd was answered by the resource manager.
    EXPECT_NE(StartdNode::read(rmLog).find("ResMgr: get coefficients for machine " + node.name + "!"),
              std::string::npos)
        << StartdNode::read(rmLog);
    // The startd goes first, while its resource manager is still there, then the resource manager,
    // and last the peer that it may be connected to.
    EXPECT_EQ(node.stop(SIGTERM), 0);
    EXPECT_EQ(stopResmgr(), 0) << StartdNode::read(rm + "/stderr");
    cm.stop();
}

}  // namespace
