// The resource manager program on a SQLite configuration database, with
// peers playing its master, the central manager and a startd: the cluster's
// coefficients go to the central manager (246) and to the startd (249), and a
// reread after their rows went turns the energy function off; stale tags go
// by the test timer while fresh ones stay, and a daemon removes another
// user's tag (248); the capping header outlives a restart in the capping
// queue, and the first real monitor cycle over the threshold warns, mails the
// administrators once and, on the weekend word, writes the week's line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ResMgrNode.h"
#include "resmgr/tests/ResMgrProgram.h"
#include "api/common/QueryParms.h"
#include "base_class/DBConnection.h"
#include "configurator/tests/ProgramRun.h"
#include "security/ClusterSecret.h"
#include "security/CredentialService.h"
#include "fwork/StreamSecurity.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TxObject.h"
#include "energy/QvCoEfficients.h"
#include "fwork/AllCommands.h"
#include "resmgr/SendEnergyAwareInfoOutboundTransaction.h"
#include "fwork/RouteDaemon.h"
#include "sdo/Element.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/BodyReader.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "testing/TestDataSource.h"
#include "util/DebugFlags.h"
#include "util/testing/RunProgram.h"
#include "util/testing/TestPort.h"

extern char** environ;

namespace {

constexpr const char* RmAddress = "127.0.0.215";
constexpr const char* RmNode = "enrm215";
constexpr const char* StartdAddress = "127.0.0.216";
constexpr const char* StartdNode = "ennode216";
constexpr int Cluster = 6;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

bool waitUntil(const std::function<bool()>& cond, int seconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// The flag and the row count of a 246 the central manager peer took.
struct EnergyInfo {
    int on = -1, rows = -1;
};
EnergyInfo energyInfo(const Received& r) {
    BodyReader b = r.reader();
    EnergyInfo e;
    e.on = b.readInt();
    e.rows = b.readInt();
    return b.ok() ? e : EnergyInfo{};
}

int endingOf(QvStream& s) {
    Element* e = nullptr;
    int v = -99;
    if (!Element::route_decode(s, e) || e == nullptr) return -100;
    e->to_int(v);
    Element::discard(e);
    return v;
}

class EnergyProgram : public testing::Test {
protected:
    void SetUp() override {
        db = TestDataSource::sqlite();
        if (!db.ok()) GTEST_SKIP() << db.why;
        char t[] = "/tmp/qv-rmenergy-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root = t;
        for (const char* sub : {"etc", "comm", "spool", "log", "mail"}) std::filesystem::create_directories(root + "/" + sub);
        port = qvtest::freePortBelowEphemeral(RmAddress);
        do master_port = qvtest::freePortBelowEphemeral(RmAddress);
        while (master_port == port);
        cm_port = cm.listenTcp(RmAddress, 0);
        ASSERT_GT(cm_port, 0);
        rmtest::installCluster(db, Cluster);
    }
    void TearDown() override {
        stop();
        if (service) service->stop();
        cm.stop();
        std::error_code ec;
        if (!root.empty() && !testing::Test::HasFailure()) std::filesystem::remove_all(root, ec);
    }

    std::unique_ptr<DBConnection> connect() const {
        auto c = std::make_unique<DBConnection>();
        const int rc = c->connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), db.schema.c_str());
        EXPECT_TRUE(rc == 0 || rc == 1) << c->lastError().c_str();
        return c;
    }
    void addCoefficients(const std::vector<std::vector<double>>& rows) const {
        auto c = connect();
        TxObject tx(c.get());
        rmtest::insertCoefficients(tx, Cluster, rows);
        ASSERT_EQ(tx.commit(), 0);
    }
    void removeCoefficients() const {
        auto c = connect();
        TxObject tx(c.get());
        TQVR_EnergyCoEfficients co;
        DBCondition cond;
        cond.equals("clusterID", Cluster);
        ASSERT_GE(tx.del(co, cond), 0) << tx.lastError().c_str();
        ASSERT_EQ(tx.commit(), 0);
    }
    void addTag(const char* name, int uid, const char* user, int freq, int64_t last) const {
        auto c = connect();
        TxObject tx(c.get());
        TQVR_EnergyPolicyTag t;
        t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
        t.energy_tag_name = name;
        t.userid = uid;
        t.user_name = user;
        t.frequency = freq;
        t.clusterID = Cluster;
        t.job_step_id = (std::string(RmNode) + ".1.0").c_str();
        t.last_used_time = last;
        t.power = 100;
        t.energy_saving_pct = 0;
        t.exec_time = 60;
        t.perf_degrad_pct = 0;
        ASSERT_EQ(tx.insert(t), 0) << tx.lastError().c_str();
        ASSERT_EQ(tx.commit(), 0);
    }
    int rowsOf(const char* name) const {
        auto c = connect();
        TxObject tx(c.get());
        TQVR_EnergyPolicyTag t;
        DBCondition cond;
        cond.equals("energy_tag_name", std::string(name));
        return tx.count(t, cond);
    }

    void writeConfiguration() const {
        std::ofstream(root + "/etc/hosts", std::ios::trunc)
            << RmAddress << " " << RmNode << "\n" << StartdAddress << " " << StartdNode << "\n";
        std::ofstream(root + "/etc/Quarv.cfg", std::ios::trunc)
            << "QuarvUserid = root\nQuarvConfig = " << root << "/etc/Quarv_config\nQuarvDB = " << db.dsn << "\n";
        std::ofstream(root + "/etc/Quarv_config", std::ios::trunc)
            << "ADMIN_FILE = " << root << "/etc/Quarv_admin\nSPOOL = " << root << "/spool\nCOMM = " << root
            << "/comm\nRESOURCE_MGR_HOST = " << RmNode << "\nRESOURCE_MGR_STREAM_PORT = " << port
            << "\nMASTER_STREAM_PORT = " << master_port << "\nCENTRAL_MANAGER_LIST = " << RmNode
            << "\nCENTRAL_MANAGER_STREAM_PORT = " << cm_port << "\nRESOURCE_MGR_LOG = " << log()
            << "\nRESOURCE_MGR_DEBUG = " << D_FULLDEBUG << "\nQUARV_ADMIN = qvadm1 qvadm2\n"
            << config_extra;
        std::ofstream(root + "/etc/Quarv_admin", std::ios::trunc)
            << "engroup: type = machine_group\n"
            << RmNode << ": type = machine\n  machine_group = engroup\n"
            << StartdNode << ": type = machine\n  machine_group = engroup\n";
        std::ofstream(root + "/etc/hosts", std::ios::app) << hosts_extra;
    }

    void start() {
        writeConfiguration();
        std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/etc/Quarv.cfg", "QV_HOSTS_FILE=" + root + "/etc/hosts",
                                     "QV_NODE_NAME=" + std::string(RmNode)};
        if (const char* v = std::getenv("QV_CLUSTER_SECRET_FILE")) env.push_back(std::string("QV_CLUSTER_SECRET_FILE=") + v);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        pid = rmtest::startResMgr(QV_RESMGR_BIN, root + "/comm", root + "/log", env, err());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitUntil([&] {
            if (exited()) return true;
            auto c = PeerConnection::tcp(RmAddress, port, RmAddress, 1000);
            return c != nullptr;
        })) << "the resource manager does not listen";
        ASSERT_FALSE(exited()) << ResMgrNode::read(err());
    }
    bool exited() {
        if (pid <= 0) return true;
        const int code = rmtest::exitCode(pid);
        if (code < 0) return false;
        status = code;
        pid = -1;
        return true;
    }
    // SIGTERM and the exit code (-1: killed after the bound).
    int stop() {
        if (pid <= 0) return status;
        const int code = rmtest::stopProgram(pid, 120);
        pid = -1;
        if (code >= 0) status = code;
        return code;
    }

    // The master's notice of the central manager, as the master sends it.
    void notifyCentralManager() const {
        auto c = PeerConnection::tcp(RmAddress, port, RmAddress);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(CMnotifyCmd).from(QV_XactMaster).to(QV_XactResd).putString(RmNode)));
    }
    // The 246s the central manager peer took so far.
    std::vector<EnergyInfo> energyInfos() const {
        std::vector<EnergyInfo> out;
        for (const Received& r : cm.received())
            if (r.command == SendEnergyAwareInfoOutboundTransaction::Command) out.push_back(energyInfo(r));
        return out;
    }
    // What a startd on StartdNode reads from 249: the first int and the set.
    struct CoefficientAnswer {
        bool read = false;
        int code = -99;
        std::vector<int> frequencies;
        bool at_end = false;
    };
    CoefficientAnswer askCoefficients() const {
        CoefficientAnswer a;
        auto c = PeerConnection::tcp(RmAddress, port, StartdAddress);
        if (!c || !c->send(Outgoing(GetEnergyCoEfficientsCmd).from(QV_XactStartd).to(QV_XactResd))) return a;
        std::optional<BodyReader> r = c->readRecord();
        if (!r) return a;
        a.read = true;
        a.code = r->readInt();
        if (a.code == 1) {
            r->read([&](QvStream& s) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e)) return false;
                auto* set = dynamic_cast<QvCoEfficients*>(e);
                if (set != nullptr)
                    for (int i = 0; i < set->rows(); ++i) a.frequencies.push_back(set->frequencies[i]);
                Element::discard(e);
                return set != nullptr;
            });
        }
        a.at_end = r->ok() && r->atEnd();
        c->endOfTransmission();
        return a;
    }
    // The cluster query's capping figures: week's AC energy and its
    // accumulation; false when nothing came.
    bool cappingFigures(double& ac, double& accu) const {
        auto c = PeerConnection::tcp(RmAddress, port, RmAddress);
        if (!c || !c->send(Outgoing(QueryClustersCmd).from(QV_XactCommand).to(QV_XactResd).put([](QvStream& s) {
                QueryParms p(CMD_FROM_USER);
                p.setFlag(QUERY_CAPPING);
                Element* e = &p;
                return e->route(s) != 0;
            })))
            return false;
        std::optional<BodyReader> r = c->readRecord();
        if (!r) return false;
        double reserved = 0, non_ac = 0, non_accu = 0, kwh = 0;
        int first = 0, reset = 0, ending = -1;
        const bool ok = r->read([&](QvStream& s) {
            const bool got = s.route(ac) && s.route(accu) && s.route(reserved) && s.route(reserved) &&
                             s.route(non_ac) && s.route(non_accu) && s.route(kwh) && s.route(first) && s.route(reset);
            ending = endingOf(s);
            return got;
        });
        return ok && ending == 2;
    }

    // Users' commands: the tree readable, the hosts file naming the client
    // node (set before start), and after start the commands' own
    // configuration and a credential service for the client node.
    static constexpr const char* ClientNode = "enclient";
    void openToUsers() {
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        for (const char* sub : {"etc", "comm"}) ASSERT_EQ(chmod((root + "/" + sub).c_str(), 0755), 0);
        hosts_extra = std::string("127.0.0.1 ") + ClientNode + "\n";
    }
    void startCredentials(const std::string& admins) {
        std::ofstream(root + "/etc/cmd.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/etc/cmd_config\n";
        std::ofstream(root + "/etc/cmd_config") << "ADMIN_FILE = " << root << "/etc/Quarv_admin\nCOMM = " << root
                                                << "/comm\nRESOURCE_MGR_HOST = " << RmNode
                                                << "\nRESOURCE_MGR_STREAM_PORT = " << port << "\nQUARV_ADMIN = " << admins
                                                << "\nAPI_QUERY_TIMEOUT = 120\n";
        for (const char* f : {"/etc/hosts", "/etc/Quarv.cfg", "/etc/Quarv_config", "/etc/Quarv_admin", "/etc/cmd.cfg",
                              "/etc/cmd_config"})
            ASSERT_EQ(chmod((root + f).c_str(), 0644), 0);
        service = std::make_unique<CredentialService>(ClusterSecret::process(), ClientNode,
                                                      root + "/comm/" + StreamSecurity::CredentialServiceName);
        ASSERT_EQ(service->start(), 0);
    }
    // A command run as uid. It takes this process's environment, where the
    // suite's names stand: env(1) replaces them for the command alone.
    cfgtest::Result runCommand(uid_t uid, const std::vector<std::string>& words) const {
        std::vector<std::string> all{"/usr/bin/env", "QV_HOSTS_FILE=" + root + "/etc/hosts",
                                     "QV_MASTER_CFG=" + root + "/etc/cmd.cfg", std::string("QV_NODE_NAME=") + ClientNode,
                                     "LANG=C", "TZ=UTC"};
        all.insert(all.end(), words.begin(), words.end());
        return cfgtest::runAs(uid, all, {}, root);
    }

    std::string log() const { return root + "/log/ResdLog"; }
    std::string err() const { return root + "/log/resd.err"; }
    std::string logText() const { return ResMgrNode::read(log()); }
    std::vector<std::string> mails() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root + "/mail"))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(ResMgrNode::read(e.path()));
        return out;
    }

    TestDataSource db;
    std::string root;
    int port = 0, master_port = 0, cm_port = 0;
    Peer cm;
    std::string config_extra, hosts_extra;
    std::vector<std::string> extra_env;
    pid_t pid = -1;
    int status = -1;
    std::unique_ptr<CredentialService> service;
};

// The rows the configuration database holds make the program energy-aware:
// the central manager learns it with the set, a startd gets the set; after
// the rows are deleted a SIGHUP turns the function off and tells the central
// manager, and the startd gets 0 and nothing behind it.
TEST_F(EnergyProgram, CoefficientsReachTheCentralManagerAndTheStartdUntilARereadWithoutThem) {
    addCoefficients({{2400, 1, 2, 3, 4, 5, 6}, {1800, 0.5, 0, 0, 0, 0, 0.25}});
    start();
    notifyCentralManager();
    ASSERT_TRUE(waitUntil([&] {
        for (const EnergyInfo& e : energyInfos())
            if (e.on == 1 && e.rows == 2) return true;
        return false;
    })) << logText();

    CoefficientAnswer a = askCoefficients();
    ASSERT_TRUE(a.read) << logText();
    EXPECT_EQ(a.code, 1);
    std::vector<int> freqs = a.frequencies;
    std::sort(freqs.begin(), freqs.end());
    EXPECT_EQ(freqs, (std::vector<int>{1800, 2400}));
    EXPECT_TRUE(a.at_end) << "a startd reads no S3 int";

    removeCoefficients();
    const size_t before = energyInfos().size();
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(waitUntil([&] {
        std::vector<EnergyInfo> now = energyInfos();
        for (size_t i = before; i < now.size(); ++i)
            if (now[i].on == 0 && now[i].rows == 0) return true;
        return false;
    })) << logText();
    a = askCoefficients();
    ASSERT_TRUE(a.read);
    EXPECT_EQ(a.code, 0);
    EXPECT_TRUE(a.at_end);
    EXPECT_EQ(stop(), 0) << ResMgrNode::read(err());
}

// With the test timer (10 s) and a lifetime of one day, a tag whose
// highest-frequency row was last used two days ago goes with all its rows,
// and one whose highest-frequency row is fresh stays whole, whatever its
// other rows say. A daemon may remove another user's tag by name.
TEST_F(EnergyProgram, StaleTagsGoByTheTimerAndADaemonRemovesAnotherUsersTag) {
    addCoefficients({{2400, 1, 2, 3, 4, 5, 6}});
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    addTag("oldtag", 2, "bin", 2400, now - 2 * 86400);
    addTag("oldtag", 2, "bin", 1800, now - 60);
    addTag("newtag", 2, "bin", 2400, now - 60);
    addTag("newtag", 2, "bin", 1800, now - 3 * 86400);
    addTag("bintag", 2, "bin", 2400, now);
    config_extra = "ENERGY_TAG_CLEANUP_DAYS = 1\n";
    extra_env = {"ENERGYTEST=1"};
    start();

    const std::string removed = "remove the staled energy tag (oldtag,2) from the database!\n";
    ASSERT_TRUE(waitUntil([&] { return has(logText(), removed); })) << logText();
    // The run that removed it judged every tag once it leaves.
    ASSERT_TRUE(waitUntil([&] {
        const std::string t = logText();
        return t.find("manage_stale_tag(): Leave(86400).\n", t.find(removed)) != std::string::npos;
    })) << logText();
    EXPECT_EQ(rowsOf("oldtag"), 0);
    EXPECT_EQ(rowsOf("newtag"), 2);
    EXPECT_FALSE(has(logText(), "(newtag,2)"));

    // 248 from a daemon: bin's tag by name, any deadline.
    auto c = PeerConnection::tcp(RmAddress, port, RmAddress);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(DeleteEnergyTagCmd)
                            .from(QV_XactCommand)
                            .to(QV_XactResd)
                            .putString("bin")
                            .putString("")
                            .putString("bintag")
                            .putHyper(0)));
    std::optional<BodyReader> r = c->readRecord();
    ASSERT_TRUE(r) << logText();
    EXPECT_EQ(r->readInt(), 1);
    EXPECT_EQ(rowsOf("bintag"), 0);
    EXPECT_EQ(rowsOf("newtag"), 2);
    EXPECT_EQ(stop(), 0) << ResMgrNode::read(err());
}

// Capping with the non-compute nodes' estimate far above the weekly cap. The
// first program ends before any cycle of its own: its shutdown cycle counts
// 60 s and stores the header in the capping queue. The second restores it
// (the week's AC energy at least that cycle's), and its first real cycle
// warns, mails the administrators once and, on the weekend word, appends
// the week's line to the capping log.
TEST_F(EnergyProgram, TheCappingHeaderOutlivesARestartAndTheFirstCycleWarnsMailsAndLogsTheWeek) {
    addCoefficients({{2400, 1, 2, 3, 4, 5, 6}});
    // 600 kW for 60 s: 36 MJ, 10 kWh.
    constexpr double Cycle = 600000.0 * 60;
    const std::string cappingLog = root + "/log/capping.log";
    const std::string weekend = root + "/weekend";
    config_extra = "ENERGY_CAPPING_THRESHOLD = 100000\nENERGY_CAPPING_LOG = " + cappingLog +
                   "\nENERGY_CAPPING_NON_COMPUTE_POWER = 600000\n";
    extra_env = {"QV_MAIL_PROGRAM=" + std::string(QV_MAILDROP_PROGRAM), "QV_MAILDROP_DIR=" + root + "/mail",
                 "QUARV_ENERGY_CAPPING_WEEKEND=" + weekend};
    start();
    EXPECT_EQ(stop(), 0) << ResMgrNode::read(err());
    const std::string first = logText();
    EXPECT_TRUE(has(first, "EnergyCappingThread(): write _queue_header(")) << first;
    EXPECT_TRUE(has(first, "capping_monitor(): [FVT] Can't open file, errno 2\n")) << first;
    EXPECT_FALSE(has(first, "WARN: The cluster consumed")) << "under a cap of 100000 kWh";
    EXPECT_FALSE(std::filesystem::exists(cappingLog));
    EXPECT_TRUE(std::filesystem::exists(root + "/spool/QvEngQueue.pag") ||
                std::filesystem::exists(root + "/spool/QvEngQueue.db"));

    // Now a cap of 1 kWh, and the weekend word.
    config_extra = "ENERGY_CAPPING_THRESHOLD = 1\nENERGY_CAPPING_LOG = " + cappingLog +
                   "\nENERGY_CAPPING_NON_COMPUTE_POWER = 600000\n";
    std::ofstream(weekend) << "yes\n";
    std::filesystem::remove(log());
    start();
    double ac = -1, accu = -1;
    ASSERT_TRUE(cappingFigures(ac, accu)) << logText();
    EXPECT_GE(ac, Cycle) << logText();

    ASSERT_TRUE(waitUntil([&] { return has(logText(), "WARN: The cluster consumed"); }, 240)) << logText();
    ASSERT_TRUE(waitUntil([&] { return !mails().empty() && std::filesystem::exists(cappingLog); })) << logText();
    const std::string text = logText();
    EXPECT_TRUE(has(text, "kWh energy, greater than the threshold       1.00 kWh\n")) << text;
    const std::vector<std::string> got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(has(got[0], "To: qvadm1 qvadm2\n")) << got[0];
    EXPECT_TRUE(has(got[0], "Subject: Energy Capping Exceed\n")) << got[0];
    EXPECT_TRUE(has(got[0], "WARN: The cluster consumed")) << got[0];
    // One line: date, time and the week's total.
    const std::string week = ResMgrNode::read(cappingLog);
    EXPECT_EQ(std::count(week.begin(), week.end(), '\n'), 1) << week;
    EXPECT_TRUE(has(week, " kWh\n")) << week;
    EXPECT_EQ(week.find('/'), 2u) << week;
    EXPECT_EQ(stop(), 0) << ResMgrNode::read(err());
}

// The node power command's request (source 8) from a user who is no
// administrator is refused with our text and touches no node; from an
// administrator's credential it suspends the node through the power
// command, and the command reports the node suspended.
TEST_F(EnergyProgram, TheNodePowerCommandSuspendsForAnAdministratorOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the command as other users";
    constexpr uid_t Daemon = 1, Bin = 2;
    openToUsers();
    const std::filesystem::path sysroot = std::filesystem::path(root) / "sysroot";
    std::filesystem::create_directories(sysroot / "opt/vantor/bin");
    std::filesystem::create_directories(sysroot / "var/lib/voltnode/state");
    std::filesystem::copy_file(QV_VOLTNODE_BIN, sysroot / "opt/vantor/bin/voltnode");
    const std::string journal = (sysroot / "var/lib/voltnode/journal").string();
    extra_env = {"QV_SYSROOT=" + sysroot.string()};
    // The cluster-wide policy switches S3 on without suspending idle nodes.
    config_extra = "QUARV_ADMIN = bin\nCLUSTER_POWER_POLICY = 1\n";
    start();
    ASSERT_TRUE(waitUntil([&] { return has(logText(), "Energy: S3 function is enabled on this cluster.\n"); }))
        << logText();
    // ennode216's startd reports, as its own encoder writes the report.
    const std::string report = root + "/report.bin";
    ASSERT_EQ(qvtest::runProgram({QV_STARTD_REPORT_BIN, "out=" + report, "name=" + std::string(StartdNode),
                                  "group=engroup", "state=Idle"}),
              0);
    {
        std::ifstream f(report, std::ios::binary);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(f), {}};
        ASSERT_FALSE(bytes.empty());
        auto c = PeerConnection::tcp(RmAddress, port, StartdAddress);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(StartdInfoTransaction).from(QV_XactStartd).to(QV_XactResd).put([&](QvStream& s) {
            datum d;
            d.dsize = static_cast<int>(bytes.size());
            d.dptr = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.data()));
            return s.route(&d) != 0;
        })));
        c->endOfTransmission();
    }
    const std::string available = std::string("Marking startd available in machine object for ") + StartdNode + "\n";
    ASSERT_TRUE(waitUntil([&] { return has(logText(), available); })) << logText();
    startCredentials("bin");
    auto run = [&](uid_t uid) { return runCommand(uid, {QV_QVRCHGMSTAT_BIN, "-h", StartdNode, "-m", "suspend"}); };

    cfgtest::Result r = run(Daemon);
    EXPECT_EQ(r.rc, 1) << r.out << r.err << logText();
    EXPECT_EQ(r.out, std::string("qvrchgmstat: The following nodes failed to suspend:\n\n    ") + StartdNode +
                         " : Only the Quarvel administrator may change the power state of nodes.\n\n")
        << r.err << logText();
    EXPECT_FALSE(std::filesystem::exists(journal)) << ResMgrNode::read(journal);

    r = run(Bin);
    EXPECT_EQ(r.rc, 0) << r.out << r.err << logText();
    EXPECT_EQ(r.out, std::string("qvrchgmstat: The following nodes were successfully suspended:\n\n    ") +
                         StartdNode + "\n\n")
        << r.err << logText();
    EXPECT_EQ(ResMgrNode::read(journal), std::string("op=suspend nodes=") + StartdNode + " option= exit=0\n");
    EXPECT_EQ(stop(), 0) << ResMgrNode::read(err());
}

// 248 through qvrrmetag run by an administrator (a user named in the
// resource manager's QUARV_ADMIN) removes another user's tag; the same
// request from a user who is none is refused by the resource manager even
// when the command's own configuration calls the user one.
TEST_F(EnergyProgram, AnAdministratorRemovesAnotherUsersTagAndAPlainUserCannot) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the command as other users";
    constexpr uid_t Daemon = 1, Bin = 2;
    addCoefficients({{2400, 1, 2, 3, 4, 5, 6}});
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    addTag("d1", 1, "daemon", 2400, now);
    openToUsers();
    config_extra = "QUARV_ADMIN = bin\n";
    start();
    // The commands' configuration names both: only the resource manager's
    // decides.
    startCredentials("bin daemon");
    addTag("b1", 2, "bin", 2400, now);

    cfgtest::Result r = runCommand(Daemon, {QV_QVRRMETAG_BIN, "-e", "bin.b1"});
    EXPECT_EQ(r.rc, 1) << r.out << r.err << logText();
    EXPECT_TRUE(has(logText(), "refused: a user may remove only its own energy tags")) << logText();
    EXPECT_EQ(rowsOf("b1"), 1);

    r = runCommand(Bin, {QV_QVRRMETAG_BIN, "-e", "daemon.d1"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err << logText();
    EXPECT_EQ(r.out, "qvrrmetag: User bin removed 1 energy policy tags.\n") << r.err << logText();
    EXPECT_EQ(rowsOf("d1"), 0);
    EXPECT_EQ(rowsOf("b1"), 1);
    EXPECT_EQ(stop(), 0) << ResMgrNode::read(err());
}

}  // namespace
