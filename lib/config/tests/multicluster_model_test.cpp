// The multicluster description read from the cluster stanzas: gateways with
// the clusters they serve, ports, security, the schedd lists for a cluster,
// and whom a cluster takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigFiles.h"
#include "config/MulticlusterModel.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvMCluster.h"

namespace {

// The main configuration does no more than name the admin file; the cluster stanzas come from the
// text each test hands to read().
const char* const configText = "ADMIN_FILE = Quarv_admin\n";

// The three stanzas differ on purpose. Alpha is local and leaves both ports out, so they show the
// defaults, while beta sets its own. The host a1.test is inbound for any cluster but outbound for
// beta alone, a3.test is outbound for gamma alone, and a2.test is a central manager and no
// gateway. Gamma's inbound host lists beta and not alpha, so alpha finds no way into gamma.
const char* const twoClusters =
    "alpha: type = cluster\n"
    "  local = true\n"
    "  inbound_hosts = a1.test\n"
    "  outbound_hosts = a1.test(beta) a3.test(gamma)\n"
    "  multicluster_security = SSL\n"
    "  ssl_cipher_list = TLS_AES_256_GCM_SHA384\n"
    "  central_manager_list = a1.test a2.test\n"
    "beta: type = cluster\n"
    "  inbound_hosts = b1.test(alpha,gamma), b2.test\n"
    "  multicluster_port = 9700\n"
    "  central_manager_multicluster_port = 9701\n"
    "  multicluster_security = none\n"
    "  exclude_users = mallory\n"
    "  include_groups = staff dev\n"
    "  exclude_classes = huge\n"
    "gamma: type = cluster\n"
    "  inbound_hosts = g1.test(beta)\n";

// QvConfigReader is set up and cleared through static calls, so its state outlives a test object.
// TearDown() therefore resets it, or one test's stanzas would still be there for the next.
class MulticlusterModel : public ::testing::Test {
protected:
    void SetUp() override {
        QvConfigReader::install();
        files.config(configText);
    }
    void TearDown() override { QvConfigReader::reset(); }
    // Replaces the admin file and reads the configuration again. A test may call it several times;
    // each call puts the new set of clusters in place of the old one, which the schedd list test
    // relies on.
    void read(const char* admin) {
        files.admin(admin);
        ASSERT_EQ(cfg.read(), 1);
    }
    ConfigFiles files;
    QvConfig cfg{"MulticlusterModel"};
};

// Copies the project's strings into std::string, so that a whole list can be compared with a
// literal vector in one check, order included.
std::vector<std::string> hosts(const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.emplace_back(s.data());
    return out;
}

TEST_F(MulticlusterModel, TheStanzasDescribeEachCluster) {
    read(twoClusters);
    // local() and find() hand out a counted reference. Whoever gets a non-null pointer gives it
    // back with rel_ref() under the name "Multicluster"; a null result needs no release.
    QvMCluster* here = Multicluster::local();
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(here->name(), "alpha");
    EXPECT_EQ(here->multicluster_security, QvMCluster::MUSTER_SEC_SSL);
    EXPECT_EQ(here->multicluster_port, QvMCluster::DefaultMulticlusterPort);
    EXPECT_EQ(here->cm_multicluster_port, QvMCluster::DefaultCmMulticlusterPort);
    EXPECT_EQ(here->ssl_cipher_list, "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(hosts(here->central_manager_list), (std::vector<std::string>{"a1.test", "a2.test"}));
    here->rel_ref("Multicluster");
    QvMCluster* beta = Multicluster::find("beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->multicluster_port, 9700);
    EXPECT_EQ(beta->cm_multicluster_port, 9701);
    // The word none in the stanza is stored as MUSTER_SEC_NOT_SET.
    EXPECT_EQ(beta->multicluster_security, QvMCluster::MUSTER_SEC_NOT_SET);
    // In "b1.test(alpha,gamma), b2.test" the comma inside the parentheses parts clusters and the
    // one outside parts hosts. That gives two hosts, the first with two clusters and the second
    // with an empty list, which means it serves any cluster.
    ASSERT_EQ(beta->inbound_hosts.size(), 2u);
    EXPECT_EQ(beta->inbound_hosts[0].host, "b1.test");
    EXPECT_EQ(hosts(beta->inbound_hosts[0].clusters), (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_TRUE(beta->inbound_hosts[1].clusters.empty());
    beta->rel_ref("Multicluster");
    EXPECT_EQ(Multicluster::find("delta"), nullptr);
    EXPECT_TRUE(Multicluster::isThisMyLocalCluster("alpha"));
    EXPECT_FALSE(Multicluster::isThisMyLocalCluster("beta"));
}

TEST_F(MulticlusterModel, GatewaysAreTheLocalClustersNamedHosts) {
    read(twoClusters);
    // Host names match without regard to case, and the short name a1 stands for a1.test, but a
    // longer name such as a1.testx does not match.
    struct Case {
        const char* host;
        const char* cluster;  // null: any
        bool inbound, outbound, gateway;
    } cases[] = {
        {"a1.test", nullptr, true, true, true},
        {"A1.TEST", nullptr, true, true, true},
        {"a1", nullptr, true, true, true},
        {"a1.test", "beta", true, true, true},
        {"a1.test", "gamma", true, false, true},
        {"a3.test", "gamma", false, true, true},
        {"a3.test", "beta", false, false, true},
        {"a2.test", nullptr, false, false, false},
        // Another cluster's gateway is not one of ours.
        {"b2.test", nullptr, false, false, false},
        {"a1.testx", nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + (c.cluster ? c.cluster : "(any)"));
        if (c.cluster) {
            EXPECT_EQ(Multicluster::amIInboundMachine(c.host, c.cluster), c.inbound);
            EXPECT_EQ(Multicluster::amIOutboundMachine(c.host, c.cluster), c.outbound);
        } else {
            EXPECT_EQ(Multicluster::amIInboundMachine(c.host), c.inbound);
            EXPECT_EQ(Multicluster::amIOutboundMachine(c.host), c.outbound);
        }
        // The gateway question takes no cluster. So a3.test asked about beta is neither inbound
        // nor outbound, yet it is still a gateway because it is outbound for gamma.
        EXPECT_EQ(Multicluster::amIGatewayMachine(c.host), c.gateway);
    }
}

// The return codes tell the reasons apart: 0 is a filled list, 1 no multicluster at all, 2 an
// unknown cluster, 3 a cluster without hosts for that direction, and 4 hosts that are listed but
// do not serve the cluster asked for.
TEST_F(MulticlusterModel, ScheddListsForACluster) {
    read(twoClusters);
    std::vector<string> out;
    EXPECT_EQ(Multicluster::getLocalOutboundScheddList("beta", out), 0);
    // Only a1.test names beta; a3.test is left out because its list holds gamma alone.
    EXPECT_EQ(hosts(out), (std::vector<std::string>{"a1.test"}));
    EXPECT_EQ(Multicluster::getLocalOutboundScheddList("delta", out), 2);
    EXPECT_EQ(Multicluster::getRemoteInboundScheddList("beta", out), 0);
    // Both hosts qualify for the local cluster alpha: b1.test names it, and b2.test has no list
    // and so takes any.
    EXPECT_EQ(hosts(out), (std::vector<std::string>{"b1.test", "b2.test"}));
    // Gamma's inbound schedd serves beta only.
    EXPECT_EQ(Multicluster::getRemoteInboundScheddList("gamma", out), 4);
    // The list still held b1.test and b2.test from the call before, so this shows that a failed
    // lookup empties it.
    EXPECT_TRUE(out.empty());
    // Alpha now has an outbound host, but for gamma, so asking for beta gives 4. Beta has no
    // inbound_hosts line, which gives 3.
    read("alpha: type = cluster\n  local = true\n  outbound_hosts = a1.test(gamma)\n"
         "beta: type = cluster\n"
         "gamma: type = cluster\n");
    EXPECT_EQ(Multicluster::getLocalOutboundScheddList("beta", out), 4);
    EXPECT_EQ(Multicluster::getRemoteInboundScheddList("beta", out), 3);
    read("alpha: type = cluster\n  local = true\nbeta: type = cluster\n");
    EXPECT_EQ(Multicluster::getLocalOutboundScheddList("beta", out), 3);
    // A single stanza makes no multicluster even with local = true, so local() is null and both
    // list calls return 1 before beta's absence could give 2.
    read("alpha: type = cluster\n  local = true\n");
    EXPECT_EQ(Multicluster::local(), nullptr);
    EXPECT_EQ(Multicluster::getLocalOutboundScheddList("beta", out), 1);
    EXPECT_EQ(Multicluster::getRemoteInboundScheddList("beta", out), 1);
    EXPECT_FALSE(Multicluster::amIGatewayMachine("a1.test"));
}

TEST_F(MulticlusterModel, AClusterTakesOnlyWhomItsListsAdmit) {
    read(twoClusters);
    struct Case {
        // A function pointer lets the user, group and class checks share one table. Each returns 0
        // to take the job, 1 to refuse it and 2 for an unknown cluster. An exclude list refuses
        // just the names on it, while an include list refuses those missing from it: guests is
        // turned away because beta includes staff and dev.
        int (*check)(const string&, const string&, string&);
        const char* cluster;
        const char* name;
        int rc;
        const char* text;
    } cases[] = {
        {Multicluster::checkClusterUserExcludeInclude, "beta", "alice", 0, ""},
        {Multicluster::checkClusterUserExcludeInclude, "beta", "mallory", 1,
         "The cluster beta does not take jobs of user mallory."},
        {Multicluster::checkClusterGroupExcludeInclude, "beta", "dev", 0, ""},
        {Multicluster::checkClusterGroupExcludeInclude, "beta", "guests", 1,
         "The cluster beta does not take jobs of group guests."},
        {Multicluster::checkClusterClassExcludeInclude, "beta", "small", 0, ""},
        {Multicluster::checkClusterClassExcludeInclude, "beta", "huge", 1,
         "The cluster beta does not take jobs of class huge."},
        // Without lists a cluster takes everybody.
        {Multicluster::checkClusterGroupExcludeInclude, "gamma", "guests", 0, ""},
        {Multicluster::checkClusterUserExcludeInclude, "delta", "alice", 2,
         "The cluster delta is not part of the multicluster."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cluster) + " " + c.name);
        // A fresh string for each case, so the empty text expected with code 0 shows that an
        // accepted name leaves no message.
        string why;
        EXPECT_EQ(c.check(c.cluster, c.name, why), c.rc);
        EXPECT_EQ(std::string(why.data()), c.text);
    }
}

// Blanks and commas both part hosts, and blanks inside the parentheses are skipped. An unclosed,
// empty or stray parenthesis refuses the whole list: "h1(c1" and "h1) h2" leave no host behind,
// although h1 came first.
TEST_F(MulticlusterModel, GatewayListsThatAreNotWellFormedAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        size_t hosts;
    } cases[] = {
        {"", true, 0},
        {"h1 h2,h3", true, 3},
        {"h1( c1 , c2 ) h2", true, 2},
        {"h1(c1", false, 0},
        {"h1()", false, 0},
        {"(c1) h1", false, 0},
        {"h1) h2", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<QvMCluster::GatewayHost> out;
        string why;
        EXPECT_EQ(QvMCluster::parseGatewayHosts(c.text, out, why), c.ok) << why.data();
        EXPECT_EQ(out.size(), c.hosts);
    }
    // A bad list is reported and ignored; the rest of the stanza holds.
    read("alpha: type = cluster\n  local = true\n  inbound_hosts = a1(beta\n  multicluster_port = 0\n"
         "beta: type = cluster\n");
    QvMCluster* here = Multicluster::local();
    ASSERT_NE(here, nullptr);
    EXPECT_TRUE(here->inbound_hosts.empty());
    // Port 0 is refused as well, and the field keeps its default instead of the bad value.
    EXPECT_EQ(here->multicluster_port, QvMCluster::DefaultMulticlusterPort);
    here->rel_ref("Multicluster");
    // The flags are gathered over all the messages, so neither the order of the two reports nor
    // other messages between them matter.
    bool list = false, port = false;
    for (const auto& d : QvConfigReader::diagnostics()) {
        const std::string text = d.text.data();
        list = list || text.find("inbound_hosts:") != std::string::npos;
        port = port || text.find("multicluster_port: 0 is not a port") != std::string::npos;
    }
    EXPECT_TRUE(list);
    EXPECT_TRUE(port);
}

TEST_F(MulticlusterModel, TheUpBitChangesUnderItsLockAndIsRecorded) {
    read(twoClusters);
    QvMCluster* beta = Multicluster::find("beta");
    ASSERT_NE(beta, nullptr);
    // Reading the stanzas may have left bits set. Clearing them first ties the bit checked below
    // to set_cluster_up().
    beta->changeBits().resetChangeBits();
    EXPECT_TRUE(beta->set_cluster_up(true));
    EXPECT_TRUE(beta->flagIsSet(QvMCluster::MCLUSTER_UP));
    EXPECT_TRUE(beta->changeBits().isSet(QV_VarClusterFlags));
    // The return value says whether the flag changed, so setting it to true a second time gives
    // false.
    EXPECT_FALSE(beta->set_cluster_up(true));
    EXPECT_TRUE(beta->set_cluster_up(false));
    EXPECT_FALSE(beta->flagIsSet(QvMCluster::MCLUSTER_UP));
    beta->rel_ref("Multicluster");
}

}  // namespace
