// qvrctl on the three nodes of the cluster road (node1 the central manager
// stand-in and the resource manager, node2 the schedd and a startd, node3 a
// startd), each in namespaces of its own and brought up by its master. The
// command runs inside node1; the remote shell is the stand-in, which enters
// the named node's namespaces from the map the test writes of the nodes'
// holders, and journals every line it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base_class/DBConnectionPool.h"
#include "config/db/QvConfigDatabase.h"
#include "fwork/CentralRoles.h"
#include "testing/TestDataSource.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kNode1 = 0, kNode2 = 1, kNode3 = 2;

bool waitUntil(const std::function<bool()>& cond, int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A process that is gone or a zombie (reaped when it is this process's).
bool ended(pid_t pid) {
    waitpid(pid, nullptr, WNOHANG);
    const std::string stat = E2eCluster::read("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

std::string commandLine(pid_t pid) { return E2eCluster::read("/proc/" + std::to_string(pid) + "/cmdline"); }

std::string gotLine(const char* type, const std::string& user, uid_t uid) {
    std::string line = "Got ";
    ((((line += type) += " command from \"") += user) += "\" with uid = ") += std::to_string(uid);
    return line + " on machine \"node1\"";
}

struct Nodes {
    E2eCluster c;
    std::string rsh_journal;
    explicit Nodes(const std::string& extra = "", const std::string& admin_extra = "",
                   const std::string& hosts_extra = "")
        : c(E2eCluster::Mode::Namespaces, E2eCluster::threeNodes(), programs()) {
        // The far side's qvrctl is the built one, in BIN.
        c.config_extra = "POLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\nQV_RSH_COMMAND = " QV_QVRSH_BIN "\nBIN = " +
                         dirOf(QV_QVRCTL_BIN) + "\n" + extra;
        c.admin_extra = admin_extra;
        c.hosts_extra = hosts_extra;
        setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
        rsh_journal = c.root() + "/rsh.journal";
        if (!c.nodesReady()) return;
        // The remote shell's map of the nodes' holders (the switch's first).
        const std::vector<pid_t> holders = c.namespaceHolders();
        const std::string map = c.root() + "/etc/rsh-nodes";
        std::ofstream out(map);
        for (size_t i = 0; i < c.nodeCount() && i + 1 < holders.size(); ++i)
            out << c.nodeName(i) << " " << holders[i + 1] << "\n";
        out.close();
        chmod(map.c_str(), 0644);
        c.env_extra = {"QV_RSH_NODES=" + map, "QV_RSH_JOURNAL=" + rsh_journal};
    }
    ~Nodes() {
        c.stopAll();
        EXPECT_TRUE(c.leftProcesses().empty());
        if (testing::Test::HasFailure()) {
            c.keep();
            ADD_FAILURE() << "kept " << c.root();
        }
    }
    // qvrctl inside the node, as root or as a user; env(1) sets the
    // variables over the node's own.
    E2eCluster::CommandRun qvrctl(size_t node, const std::vector<std::string>& words, uid_t uid = 0, gid_t gid = 0,
                                  const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(QV_QVRCTL_BIN);
        argv.insert(argv.end(), words.begin(), words.end());
        return c.runInNode(node, argv, uid, gid, {}, 300);
    }
    // The lines the remote shell ran, "<host>\t<line>".
    std::vector<std::string> shellLines() const {
        std::vector<std::string> out;
        std::istringstream in(E2eCluster::read(rsh_journal));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The 228s that name the node's startd as available: once one comes,
    // the startd's start-up, with its first report, is over.
    size_t reports(const std::string& node) {
        size_t seen = 0;
        for (auto& m : journal(c.nodeJournal(0))) {
            if (m["dir"] != "in" || m["cmd"] != "228") continue;
            std::istringstream items(m["list"]);
            for (std::string item; std::getline(items, item, ',');)
                if (item.rfind(node + ":", 0) == 0 && item.find(":1:") != std::string::npos) ++seen;
        }
        return seen;
    }
    bool available(const std::string& node, size_t after = 0) {
        return waitUntil([&] { return reports(node) > after; });
    }
    bool nodeUp(size_t i, const char* keyword) {
        return waitUntil([&] { return c.nodeListening(i, c.port(keyword)); });
    }
};

#define SKIP_WITHOUT_NAMESPACES(n)                                                    \
    do {                                                                              \
        if (geteuid() != 0) GTEST_SKIP() << "runs masters in namespaces: needs root"; \
        if (!(n).c.nodesReady()) GTEST_SKIP() << (n).c.why();                         \
    } while (0)

}  // namespace

// "stop" ends node3's master and its startd; "start" from node1 runs qvrctl
// on node3 through the remote shell, which starts node3's master there, and
// "start drained" (quiet) brings node3's startd up drained.
TEST(QvrctlCluster, StopAndStartNode3ThroughTheRemoteShell) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why();
    ASSERT_TRUE(c.waitStartsLogged()) << c.why();
    ASSERT_TRUE(n.available("node3")) << E2eCluster::read(c.nodeJournal(kNode1));

    auto stopNode3 = [&] {
        const pid_t startd = c.nodeStarted(kNode3, "Quarv_startd").back();
        const E2eCluster::CommandRun r = n.qvrctl(kNode1, {"-h", "node3", "stop"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "qvrctl: Sent stop command to host node3\n");
        EXPECT_GE(c.waitMasterEnd(kNode3, 120), 0) << E2eCluster::read(c.nodeLog(kNode3, "MasterLog"));
        EXPECT_TRUE(waitUntil([&] { return ended(startd); })) << startd;
        EXPECT_FALSE(c.nodeListening(kNode3, c.port("MASTER_STREAM_PORT")));
        return startd;
    };
    pid_t before = stopNode3();
    const size_t seen = n.reports("node3");

    const std::string far = "node3\t'" + dirOf(QV_QVRCTL_BIN) + "/qvrctl' 'start'";
    E2eCluster::CommandRun r = n.qvrctl(kNode1, {"-h", "node3", "start"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The far side's qvrctl starts the master on its own host (the
    // master's banner follows).
    EXPECT_EQ(r.out.rfind("qvrctl: Attempting to start Quarvel on host node3\n", 0), 0u) << r.out << r.err;
    EXPECT_EQ(n.shellLines(), std::vector<std::string>{far});
    ASSERT_TRUE(c.adoptNodeMaster(kNode3)) << E2eCluster::read(c.nodeLog(kNode3, "MasterLog"));
    EXPECT_TRUE(n.nodeUp(kNode3, "MASTER_STREAM_PORT"));
    EXPECT_TRUE(n.nodeUp(kNode3, "STARTD_STREAM_PORT"));
    pid_t startd = -1;
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<pid_t> s = c.nodeStarted(kNode3, "Quarv_startd");
        startd = s.empty() ? -1 : s.back();
        return startd > 0 && startd != before;
    }));
    EXPECT_EQ(commandLine(startd).find(std::string("\0-d\0", 4)), std::string::npos);
    // The new startd's start-up over before the next stop.
    EXPECT_TRUE(n.available("node3", seen)) << E2eCluster::read(c.nodeJournal(kNode1));

    before = stopNode3();
    r = n.qvrctl(kNode1, {"-q", "-h", "node3", "start", "drained"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Attempting"), std::string::npos) << r.out;
    EXPECT_EQ(n.shellLines().back(), "node3\t'" + dirOf(QV_QVRCTL_BIN) + "/qvrctl' '-q' 'start' 'drained'");
    ASSERT_TRUE(c.adoptNodeMaster(kNode3)) << E2eCluster::read(c.nodeLog(kNode3, "MasterLog"));
    EXPECT_TRUE(n.nodeUp(kNode3, "STARTD_STREAM_PORT"));
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<pid_t> s = c.nodeStarted(kNode3, "Quarv_startd");
        startd = s.empty() ? -1 : s.back();
        return startd > 0 && startd != before;
    }));
    EXPECT_NE(commandLine(startd).find(std::string("\0-d\0", 4)), std::string::npos) << commandLine(startd);
}

// "recycle" brings node2's master back with "-r" and new daemons; "version"
// and "ckconfig" print what node2's master prints for "-E" and "-c" there,
// through the remote shell with LANG passed as an assignment.
TEST(QvrctlCluster, RecycleVersionAndCkconfigOfNode2) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why();
    ASSERT_TRUE(c.waitStartsLogged()) << c.why();
    ASSERT_TRUE(n.available("node2")) << E2eCluster::read(c.nodeJournal(kNode1));

    const pid_t schedd = c.nodeStarted(kNode2, "Quarv_schedd").back();
    E2eCluster::CommandRun r = n.qvrctl(kNode1, {"-h", "node2", "recycle"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qvrctl: Sent recycle command to host node2\n");
    ASSERT_TRUE(c.adoptNodeMaster(kNode2)) << E2eCluster::read(c.nodeLog(kNode2, "MasterLog"));
    EXPECT_EQ(commandLine(c.nodeMaster(kNode2)), std::string("Quarv_master\0-r\0", 16));
    EXPECT_TRUE(waitUntil([&] { return ended(schedd); }));
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<pid_t> s = c.nodeStarted(kNode2, "Quarv_schedd");
        return !s.empty() && s.back() != schedd;
    })) << E2eCluster::read(c.nodeLog(kNode2, "MasterLog"));
    EXPECT_TRUE(n.nodeUp(kNode2, "SCHEDD_STREAM_PORT"));
    EXPECT_TRUE(n.shellLines().empty());

    for (const char* keyword : {"version", "ckconfig"}) {
        SCOPED_TRACE(keyword);
        const std::string option = std::string(keyword) == "version" ? "-E" : "-c";
        // What the master prints there, and how it ends (its "-E" ends 1
        // where the resource manager's product directory is missing): a
        // failure counts as a failed host.
        const E2eCluster::CommandRun here = c.runInNode(kNode2, {QV_MASTER_BIN, option}, 0, 0, {"LANG=C.UTF-8"});
        ASSERT_GE(here.code, 0);
        const size_t lines = n.shellLines().size();
        r = n.qvrctl(kNode1, {"-h", "node2", keyword}, 0, 0, {"LANG=C.UTF-8"});
        EXPECT_EQ(r.code, here.code == 0 ? 0 : 1) << r.out << r.err;
        EXPECT_EQ(r.out, here.out);
        if (option == "-E") {
            EXPECT_NE(r.out.find("\nnode2\n"), std::string::npos) << r.out;
        }
        ASSERT_EQ(n.shellLines().size(), lines + 1);
        EXPECT_EQ(n.shellLines().back(), "node2\tLANG='C.UTF-8' '" QV_MASTER_BIN "' '" + option + "'");
    }
}

// "-g reconfig" reaches every master of the resource manager's configured
// list, node4's too, which never starts: node4 gives 2512-183 and the exit
// code 1, the others reconfigure. With node1's master stopped (and with it
// the resource manager), "-g drain" finds no host list: 2512-024, exit 1.
TEST(QvrctlCluster, AllHostsFromTheResourceManagersList) {
    Nodes n("", "node4: type = machine\n  machine_group = frame1\n  schedd_runs_here = false\n"
                "  startd_runs_here = false\n");
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    // node4's address is in the nodes' subnet, where nothing answers it.
    const std::string a = c.nodeAddress(kNode1);
    c.hosts_extra = a.substr(0, a.rfind('.') + 1) + "4 node4\n";
    ASSERT_TRUE(c.startMasters()) << c.why();

    E2eCluster::CommandRun r = n.qvrctl(kNode1, {"-g", "reconfig"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const char* node : {"node1", "node2", "node3"})
        EXPECT_NE(r.out.find(std::string("qvrctl: Sent reconfig command to host ") + node + "\n"), std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("qvrctl: 2512-183 Error occurred sending reconfig command to node4\n"), std::string::npos)
        << r.out;
    for (size_t i : {kNode1, kNode2, kNode3})
        EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(i, "MasterLog"), gotLine("RECONFIG", "root", 0), 60))
            << c.nodeName(i) << E2eCluster::read(c.nodeLog(i, "MasterLog"));

    ASSERT_EQ(kill(c.nodeMaster(kNode1), SIGTERM), 0);
    ASSERT_GE(c.waitMasterEnd(kNode1, 120), 0);
    ASSERT_TRUE(waitUntil([&] { return !c.nodeListening(kNode1, c.port("RESOURCE_MGR_STREAM_PORT")); }));
    r = n.qvrctl(kNode2, {"-g", "drain"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("qvrctl: 2512-024 Error occurred getting cluster hostnames.\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(E2eCluster::read(c.nodeLog(kNode2, "MasterLog")).find("Got DRAIN command"), std::string::npos);
}

// The boundary is the daemon: a user whose own configuration names him
// administrator passes the command's check, but node2's master refuses his
// drain (2512-025, exit 1, nothing drained) and node2's schedd his purge
// (2512-183, exit 1, nothing purged).
TEST(QvrctlCluster, TheDaemonsRefuseAUserWhoseOwnConfigurationNamesHimAdministrator) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    TestUser u;
    ASSERT_TRUE(u.made);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why();

    // His own master file and configuration, with a segment key of their own
    // (nothing there: he reads the files).
    const std::string own = c.root() + "/own-" + u.name;
    std::filesystem::create_directories(own);
    std::string config = E2eCluster::read(c.root() + "/etc/Quarv_config");
    const size_t admin = config.find("QUARV_ADMIN = ");
    ASSERT_NE(admin, std::string::npos);
    config.insert(config.find('\n', admin), " " + u.name);
    std::ofstream(own + "/Quarv_config") << config;
    std::ofstream(own + "/Quarv.cfg") << "QuarvConfig = " << own << "/Quarv_config\nQuarvConfigShmKey = 1936094549\n";
    ASSERT_EQ(chown(own.c_str(), u.uid, u.gid), 0);
    const std::vector<std::string> env{"QV_MASTER_CFG=" + own + "/Quarv.cfg"};

    E2eCluster::CommandRun r = n.qvrctl(kNode1, {"-h", "node2", "drain"}, u.uid, u.gid, env);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "qvrctl: 2512-025 Only the Quarvel administrator is permitted to issue this command.\n")
        << r.err;
    EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "MasterLog"),
                                    "Only the Quarvel administrator is permitted to issue control commands.", 60))
        << E2eCluster::read(c.nodeLog(kNode2, "MasterLog"));
    EXPECT_EQ(E2eCluster::read(c.nodeLog(kNode2, "MasterLog")).find("Got DRAIN command"), std::string::npos);

    r = n.qvrctl(kNode1, {"-h", "node2", "purge", "node3"}, u.uid, u.gid, env);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "qvrctl: 2512-183 Error occurred sending purge command to node2\n") << r.err;
    // Root's purge after his: only root's is carried out.
    r = n.qvrctl(kNode1, {"-h", "node2", "purge", "node1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "ScheddLog"), "PURGE: Purging machine node1.", 60));
    EXPECT_EQ(E2eCluster::read(c.nodeLog(kNode2, "ScheddLog")).find("PURGE: Purging machine node3."),
              std::string::npos);
}

// Database mode: the cluster's configuration in a SQLite database, node2,
// node3 and node4 registered. "-h node2 recycle" and "-g stop" send no
// transaction but run the configurator with "-u recycle" inside node2 and
// "-u stop" inside each registered host through the remote shell; node4,
// which the remote shell cannot reach, is named and the command ends
// with 1.
TEST(QvrctlCluster, DatabaseModeRunsTheConfiguratorOnEachRegisteredHost) {
    Nodes n;
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    const TestDataSource db = TestDataSource::sqlite();
    ASSERT_TRUE(db.ok()) << db.why;
    ASSERT_TRUE(c.startMasters()) << c.why();

    const std::string dir = c.root() + "/db";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/cfgloc") << "dsn = " << db.dsn << "\n";
    chmod((dir + "/cfgloc").c_str(), 0600);
    std::ofstream(dir + "/Quarv.cfg") << "QuarvUserid = root\nQuarvCfgProgram = " QV_CONFIGURATOR_BIN "\n";
    std::string config = E2eCluster::read(c.root() + "/etc/Quarv_config");
    const size_t admin = config.find("ADMIN_FILE = ");
    ASSERT_NE(admin, std::string::npos);
    config.replace(admin, config.find('\n', admin) - admin, "ADMIN_FILE = " + dir + "/Quarv_admin");
    std::ofstream(dir + "/Quarv_config") << config;
    std::ofstream(dir + "/Quarv_admin") << E2eCluster::read(c.root() + "/etc/Quarv_admin")
                                        << "qv_cluster: type = cluster\n";
    const std::vector<std::string> env{"QV_MASTER_CFG=" + dir + "/Quarv.cfg", "QV_CFGLOC=" + dir + "/cfgloc"};
    // Loaded inside node1: the configurator's segment is node1's.
    E2eCluster::CommandRun r = c.runInNode(
        kNode1, {"/usr/bin/env", env[0], env[1], QV_QVRCONFIG_BIN, "-i", "-q", "-N", "-f", dir + "/Quarv_config"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(setenv("QV_CFGLOC", (dir + "/cfgloc").c_str(), 1), 0);
    ASSERT_EQ(DBConnectionPool::initFromConfig(db.dsn.c_str(), 1, 1), 0);
    for (const char* h : {"node2", "node3", "node4"}) EXPECT_EQ(QvConfigDatabase::registerHost(h, "node1"), 0) << h;
    DBConnectionPool::terminate();
    unsetenv("QV_CFGLOC");

    // One host: "recycle" runs the configurator with "-u recycle" there.
    const std::string configurator = "'" QV_CONFIGURATOR_BIN "' '-u' ";
    r = n.qvrctl(kNode1, {"-h", "node2", "recycle"}, 0, 0, env);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("qvrctl: Sent recycle command to host node2\n"), std::string::npos) << r.out;
    EXPECT_EQ(n.shellLines(), std::vector<std::string>{"node2\t" + configurator + "'recycle'"});
    EXPECT_EQ(E2eCluster::read(c.nodeLog(kNode2, "MasterLog")).find("Got RECYCLE command"), std::string::npos);

    r = n.qvrctl(kNode1, {"-g", "stop"}, 0, 0, env);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const char* h : {"node2", "node3"})
        EXPECT_NE(r.out.find(std::string("qvrctl: Sent stop command to host ") + h + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("qvrctl: Unable to reach host node4.\n"), std::string::npos) << r.out;
    // No transaction: the masters' logs name no stop command. (Their
    // daemons run from the cluster's files, not from the database: the
    // configurator there reads its configuration only from a current
    // segment or the files, finds neither, and signals no master.)
    for (size_t i : {kNode2, kNode3})
        EXPECT_EQ(E2eCluster::read(c.nodeLog(i, "MasterLog")).find("Got SHUTDOWN command"), std::string::npos);
    const std::string cfg = configurator + "'stop'";
    // node4 is in no hosts file: the remote shell ran nothing for it.
    EXPECT_EQ(n.shellLines(), (std::vector<std::string>{"node2\t" + configurator + "'recycle'", "node2\t" + cfg,
                                                        "node3\t" + cfg}));
}

// The other keyword forms from node1 reach node2's master as their control
// types, each printing its Sent line; a class drain names a class of the
// configuration ("allclasses" is not checked), and one the configuration
// lacks ends with 22 before anything is sent.
TEST(QvrctlCluster, EveryFormReachesNode2sMasterAsItsType) {
    Nodes n("", "small: type = class\n");
    SKIP_WITHOUT_NAMESPACES(n);
    E2eCluster& c = n.c;
    ASSERT_TRUE(c.startMasters()) << c.why();
    ASSERT_TRUE(n.available("node2")) << E2eCluster::read(c.nodeJournal(kNode1));
    // The startd's orders (45 and its resume) go on from the master: the
    // startd's own line shows that node2's startd received them.
    struct Form {
        std::vector<std::string> words;
        const char* type;
        const char* startd = nullptr;
    } const forms[] = {
        {{"drain", "startd"}, "DRAINSTARTD", "Got DRAIN command, type = 2."},
        {{"resume", "startd"}, "RESUMESTARTD", "Got RESUME command."},
        {{"flush"}, "FLUSH"},
        {{"suspend"}, "SUSPEND"},
        {{"dumplogs"}, "DUMPLOGS"},
        {{"dumplogs", "locks"}, "DUMPLOCKS"},
        {{"capture", "usage"}, "CAPTURE"},
        {{"drain", "startd", "small"}, "DRAINCLASS"},
        {{"resume", "startd", "allclasses"}, "RESUMECLASS"},
        {{"drain", "schedd"}, "DRAINSCHEDD"},
        {{"resume", "schedd"}, "RESUMESCHEDD"},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.type);
        std::vector<std::string> words{"-h", "node2"};
        words.insert(words.end(), f.words.begin(), f.words.end());
        const E2eCluster::CommandRun r = n.qvrctl(kNode1, words);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "qvrctl: Sent " + f.words[0] + " command to host node2\n");
        EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "MasterLog"), gotLine(f.type, "root", 0), 60))
            << E2eCluster::read(c.nodeLog(kNode2, "MasterLog"));
        if (f.startd) {
            EXPECT_TRUE(E2eCluster::waitFor(c.nodeLog(kNode2, "StartdLog"), f.startd, 120))
                << E2eCluster::read(c.nodeLog(kNode2, "StartdLog"));
        }
    }
    const E2eCluster::CommandRun r = n.qvrctl(kNode1, {"-h", "node2", "drain", "startd", "nosuch"});
    EXPECT_EQ(r.code, 22) << r.out << r.err;
    // Only the first class drain reached the master.
    const std::string log = E2eCluster::read(c.nodeLog(kNode2, "MasterLog"));
    const size_t first = log.find(gotLine("DRAINCLASS", "root", 0));
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(gotLine("DRAINCLASS", "root", 0), first + 1), std::string::npos) << log;
}
