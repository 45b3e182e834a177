// Quarv_schedd between clusters: the TLS listener on the multicluster port
// serves only the commands that cross clusters and only authorized
// clusters; the contact request reaches the other cluster's central
// manager over TLS; a key directory that cannot be used turns multicluster
// processing off with one mail, and a multicluster without SSL security or a
// schedd that is no gateway has no listener.
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ScheddNode.h"
#include "SslSend.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/InboundTransAction.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "fwork/SslContext.h"
#include "fwork/SslFileDesc.h"
#include "fwork/SslListenInfo.h"
#include "fwork/TransactionHeader.h"
#include "fwork/OutboundTransAction.h"
#include "security/SslSecurity.h"
#include "util/testing/TestPort.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTimeoutS = 120;

// The other cluster's central manager: serves 180 over TLS and notes who
// sent it.
std::mutex g_lock;
std::vector<std::string> g_contacts;

class ContactIn : public InboundTransAction {
public:
    ContactIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        std::string who;
        if (auto* cs = dynamic_cast<ConnectionStream*>(stream)) who = cs->peerIdentity().cluster;
        std::lock_guard<std::mutex> g(g_lock);
        g_contacts.push_back(who);
    }
};

class CentralManager : public QvNetProcess {
public:
    CentralManager() {
        initCommandTable();
        command_table->initCmd(RemoteScheddResetCmd, "RemoteScheddReset", CommandDriver<ContactIn>::run);
    }
    // The connection threads call the object's virtual functions until they end.
    ~CentralManager() override { stopServing(); }
};

size_t contacts() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_contacts.size();
}

bool waitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutS);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A schedd of cluster alpha that is inbound for beta, the main cluster;
// beta's central manager is the test's.
struct Clusters {
    ScheddNode node;
    std::string keys, beta_keys, gamma_keys;
    int ssl_port = 0, cm_ssl_port = 0;

    explicit Clusters(const std::string& alpha_extra = "  multicluster_security = SSL\n",
                      const std::string& inbound = "sched61(beta)") {
        keys = node.root + "/keys";
        beta_keys = node.root + "/beta-keys";
        gamma_keys = node.root + "/gamma-keys";
        std::string why;
        EXPECT_EQ(SslSecurity::makeClusterKeys(keys, "alpha", why), 0) << why;
        EXPECT_EQ(SslSecurity::makeClusterKeys(beta_keys, "beta", why), 0) << why;
        EXPECT_EQ(SslSecurity::makeClusterKeys(gamma_keys, "gamma", why), 0) << why;
        authorize(keys, beta_keys, "beta");
        authorize(beta_keys, keys, "alpha");
        authorize(gamma_keys, keys, "alpha");
        ssl_port = qvtest::freePortBelowEphemeral("127.0.0.61");
        cm_ssl_port = qvtest::freePortBelowEphemeral("127.0.0.62");
        node.cm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0); });
        node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
        node.startManagers();
        node.config_text += "SCHEDD_INTERVAL = 300\nSCHEDD_DEBUG = 0x800100000\nCLUSTER_AUTH_DIR = " + keys + "\n";
        node.admin_text += "alpha: type = cluster\n  local = true\n  inbound_hosts = " + inbound +
                           "\n  multicluster_port = " + std::to_string(ssl_port) + "\n" + alpha_extra +
                           "beta: type = cluster\n  main_scale_across_cluster = true\n  inbound_hosts = cm62\n"
                           "  multicluster_security = SSL\n  central_manager_list = cm62\n"
                           "  central_manager_multicluster_port = " +
                           std::to_string(cm_ssl_port) + "\n";
    }
    static void authorize(const std::string& at, const std::string& of, const char* cluster) {
        const std::string to = at + "/" + SslSecurity::AuthorizedKeysDir + "/" + cluster + ".pem";
        fs::copy_file(of + "/" + SslSecurity::PublicKeyFile, to, fs::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0644);
    }
    std::shared_ptr<SslContext> context(const std::string& dir, const char* cluster) {
        auto c = std::make_shared<SslContext>();
        std::string why;
        EXPECT_EQ(c->initializeSsl(dir, "", cluster, why), 0) << why;
        return c;
    }
    // Started, and past the step that opens the multicluster listener (the
    // central manager's reset is queued after it).
    bool start() {
        if (!node.startAndWait()) return false;
        return node.cm.next(ScheddResetCmd, kTimeoutS * 1000).has_value();
    }
    // Sends command with an int over TLS as cluster ctx; the answer, or -1
    // when the schedd closed the connection without one.
    int send(std::shared_ptr<SslContext> ctx, int command) {
        return sendOverSsl(ssl_port, std::move(ctx), command, [](QvStream& s) {
            int v = 7;
            return xdr_int(s.xdrs(), &v) != 0;
        }, kTimeoutS);
    }
};

TEST(ScheddMulticluster, TheSslPortServesOnlyAuthorizedClustersAndTheirCommands) {
    Clusters c;
    ASSERT_TRUE(c.start()) << ScheddNode::read(c.node.log());
    ASSERT_TRUE(c.node.listens(c.ssl_port));
    auto beta = c.context(c.beta_keys, "beta");
    auto gamma = c.context(c.gamma_keys, "gamma");
    // A stub of the cross-cluster set answers 0.
    EXPECT_EQ(c.send(beta, CopyOutputFilesCmd), 0) << ScheddNode::read(c.node.log());
    struct Case {
        const char* what;
        std::shared_ptr<SslContext> ctx;
        int command;
    } cases[] = {
        {"drain from another cluster", beta, DrainCmd},
        {"control from another cluster", beta, ControlCmd},
        {"a key nobody authorized", gamma, CopyOutputFilesCmd},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(c.send(k.ctx, k.command), -1);
        // The listener serves on.
        EXPECT_EQ(c.send(beta, CopyOutputFilesCmd), 0);
    }
    const std::string log = ScheddNode::read(c.node.log());
    EXPECT_NE(log.find("command 45 is not served on this port"), std::string::npos) << log;

    // SIGHUP takes the authorized keys as they are now.
    Clusters::authorize(c.keys, c.gamma_keys, "gamma");
    fs::remove(c.keys + "/" + SslSecurity::AuthorizedKeysDir + "/beta.pem");
    const char* const reread = "init_wakeup_timers:";
    const int before = c.node.count(reread);
    kill(c.node.pid, SIGHUP);
    ASSERT_TRUE(c.node.waitForCount(reread, before + 1, kTimeoutS));
    EXPECT_EQ(c.send(gamma, CopyOutputFilesCmd), 0);
    EXPECT_EQ(c.send(beta, CopyOutputFilesCmd), -1);
    EXPECT_EQ(c.node.stop(SIGTERM), 0);
}

TEST(ScheddMulticluster, TheContactReachesTheOtherCentralManagerAtStartAndAtSighup) {
    Clusters c;
    CentralManager cm;
    auto* li = new SslListenInfo(c.cm_ssl_port, "cm-ssl", c.context(c.beta_keys, "beta"), {RemoteScheddResetCmd});
    ASSERT_EQ(cm.startListener(li), 0);
    const size_t before = contacts();
    ASSERT_TRUE(c.start()) << ScheddNode::read(c.node.log());
    ASSERT_TRUE(waitUntil([&] { return contacts() >= before + 1; })) << ScheddNode::read(c.node.log());
    {
        std::lock_guard<std::mutex> g(g_lock);
        EXPECT_EQ(g_contacts.back(), "alpha");
    }
    const size_t after_start = contacts();
    kill(c.node.pid, SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return contacts() >= after_start + 1; })) << ScheddNode::read(c.node.log());
    EXPECT_EQ(c.node.stop(SIGTERM), 0);
}

TEST(ScheddMulticluster, KeysThatCannotBeUsedDisableMulticlusterWithOneMail) {
    const char* const failure = "Unable to initialize the SSL security environment. Multi-cluster processing will be "
                                "disabled.";
    const char* const mail = "Mail to administrators: Quarvel Problem";
    struct Case {
        const char* what;
        std::function<void(Clusters&)> spoil;
        const char* reason;
    } cases[] = {
        {"no key directory", [](Clusters& c) { fs::remove_all(c.keys); }, "does not exist"},
        {"a key directory others may write", [](Clusters& c) { ::chmod(c.keys.c_str(), 0777); },
         "written by group or others"},
        {"a private key others may read",
         [](Clusters& c) { ::chmod((c.keys + "/" + SslSecurity::PrivateKeyFile).c_str(), 0644); },
         "open to group or others"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Clusters c;
        k.spoil(c);
        ASSERT_TRUE(c.start()) << ScheddNode::read(c.node.log());
        ASSERT_TRUE(c.node.waitFor(c.node.log(), mail, kTimeoutS));
        // The mail carries the log's end, with the failure and its reason.
        const int failures = c.node.count(failure);
        EXPECT_GE(failures, 1);
        EXPECT_GE(c.node.count(k.reason), 1) << ScheddNode::read(c.node.log());
        EXPECT_FALSE(c.node.listens(c.ssl_port));
        // A reconfiguration does not try again.
        const char* const reread = "init_wakeup_timers:";
        const int before = c.node.count(reread);
        kill(c.node.pid, SIGHUP);
        ASSERT_TRUE(c.node.waitForCount(reread, before + 1, kTimeoutS));
        EXPECT_EQ(c.node.count(mail), 1);
        EXPECT_EQ(c.node.count(failure), failures);
        const std::string log = ScheddNode::read(c.node.log());
        EXPECT_EQ(log.find("BEGIN"), std::string::npos) << "key text in the log";
        EXPECT_EQ(c.node.stop(SIGTERM), 0);
    }
}

TEST(ScheddMulticluster, NoListenerWithoutSslSecurityOrOnANonGateway) {
    struct Case {
        const char* what;
        std::string extra, inbound;
        const char* line;  // null: none expected
    } cases[] = {
        {"security not SSL", "  multicluster_security = none\n", "sched61(beta)",
         "The multicluster security of cluster alpha is not SSL; multicluster processing is disabled."},
        {"not a gateway", "  multicluster_security = SSL\n", "other61", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Clusters c(k.extra, k.inbound);
        ASSERT_TRUE(c.start()) << ScheddNode::read(c.node.log());
        EXPECT_FALSE(c.node.listens(c.ssl_port));
        if (k.line) {
            EXPECT_EQ(c.node.count(k.line), 1) << ScheddNode::read(c.node.log());
        }
        EXPECT_EQ(c.node.count("Unable to initialize the SSL security environment"), 0);
        EXPECT_EQ(c.node.stop(SIGTERM), 0);
    }
}

}  // namespace
