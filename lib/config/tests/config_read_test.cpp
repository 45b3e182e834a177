// Reading the configuration files into the model: objects, lookups with the
// "default" stanzas, typed keywords, rereading and failed readings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ConfigFiles.h"
#include "config/ConnectionSettings.h"
#include "config/MachineTable.h"
#include "config/QvCluster.h"
#include "config/QvConfigReadStanza.h"
#include "config/QvConfigReader.h"
#include "config/QvMCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "fwork/HostResolver.h"
#include "fwork/NetProcess.h"
#include "util/Vector.h"

namespace {

const char* const configText =
    "ADMIN_FILE = Quarv_admin\n"
    "RESTARTS_PER_HOUR = 12\n"
    "QUARV_ADMIN = alice, bob\n"
    "MASTER_LOG = $(tilde)/log/MasterLog\n";

const char* const adminText =
    "default: type = machine\n"
    "         machine_speed = 2.5\n"
    "rd1:     type = machine\n"
    "         machine_group = frame1\n"
    "         schedd_runs_here = true\n"
    "rd2:     type = machine\n"
    "         super_node = 3\n"
    "frame1:  type = machine_group\n"
    "small:   type = class\n"
    "         max_processors = 4\n"
    "alice:   type = user\n"
    "         default_class = small\n"
    "north:   type = region\n"
    "         region_mgr_list = rd1 rd2\n"
    "         adapter_heartbeat_interval = 10\n"
    "qv_cluster: type = cluster\n";

class ConfigRead : public ::testing::Test {
protected:
    void SetUp() override {
        QvConfigReader::install();
        files.config(configText);
        files.admin(adminText);
    }
    void TearDown() override { QvConfigReader::reset(); }

    ConfigFiles files;
    QvConfig cfg{"ConfigRead"};
};

// The machine of a stanza, checked for its type; the caller's reference is dropped
// (the machine table keeps the record alive).
QvMachine* machine(const char* name) {
    QvConfig* o = QvConfigReader::find_stanza(STANZA_MACHINE, name);
    if (!o) return nullptr;
    QvMachine* m = dynamic_cast<QvMachine*>(o);
    o->rel_ref("test");
    return m;
}

TEST_F(ConfigRead, BuildsTheModelFromTheFiles) {
    int before = QvConfig::global_config_count.load();
    ASSERT_EQ(cfg.read(), 1);
    EXPECT_EQ(QvConfig::global_config_count.load(), before + 1);
    EXPECT_TRUE(cfg.isCurrent());
    EXPECT_TRUE(QvConfigReader::diagnostics().empty());

    // Keywords.
    EXPECT_EQ(QvConfigReader::getInt("restarts_per_hour", 0), 12);
    EXPECT_EQ(QvConfigReader::getString("MASTER_LOG"), "/root/log/MasterLog");
    ASSERT_EQ(QvConfigReader::getList("QUARV_ADMIN").size(), 2u);
    EXPECT_EQ(QvConfigReader::getInt("BIN", 7), 7);
    EXPECT_EQ(QvConfigReader::masterConfig()._flags, MasterConfigData::SOURCE_IS_FILES);

    // Machines: records of the machine table, defaults from the default stanza.
    QvMachine* rd1 = machine("rd1");
    QvMachine* rd2 = machine("RD2.example.com");
    ASSERT_NE(rd1, nullptr);
    ASSERT_NE(rd2, nullptr);
    QvMachine* inTable = QvMachine::find_machine("rd1");
    EXPECT_EQ(inTable, rd1);
    inTable->rel_ref("test");
    EXPECT_TRUE(rd1->isCurrent());
    EXPECT_EQ(rd1->schedd_runs_here(), 1);
    EXPECT_DOUBLE_EQ(rd1->machine_speed(), 2.5);
    EXPECT_EQ(rd2->schedd_runs_here(), 0);
    EXPECT_EQ(rd2->super_node(), 3);
    EXPECT_EQ(rd2->sector(), -1);
    ASSERT_NE(rd1->get_machine_group(), nullptr);
    EXPECT_EQ(rd1->get_machine_group()->name(), "frame1");
    EXPECT_EQ(rd1->get_machine_group()->memberCount(), 1);
    EXPECT_EQ(rd2->get_machine_group(), nullptr);
    EXPECT_EQ((std::vector<string>{"rd1", "rd2"}), QvConfigReader::stanzaNames(STANZA_MACHINE));

    // An unknown machine gets the default machine, which is no machine of the table.
    QvConfig* dflt = QvConfigReader::get_stanza(STANZA_MACHINE, "rd9");
    ASSERT_NE(dflt, nullptr);
    EXPECT_EQ(dflt->getMyName(), "default");
    EXPECT_DOUBLE_EQ(dynamic_cast<QvMachine*>(dflt)->machine_speed(), 2.5);
    dflt->rel_ref("test");
    EXPECT_EQ(QvConfigReader::find_stanza(STANZA_MACHINE, "rd9"), nullptr);
    EXPECT_EQ(MachineTable::find("default"), nullptr);

    // Classes and users keep their values.
    QvConfig* small = QvConfigReader::find_stanza(STANZA_CLASS, "small");
    ASSERT_NE(small, nullptr);
    auto* cls = dynamic_cast<QvConfigReadStanza*>(small);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->sub_type(), QV_ClassType);
    EXPECT_EQ(cls->getInt("max_processors", 0), 4);
    small->rel_ref("test");
    EXPECT_EQ(QvConfigReader::get_stanza(STANZA_CLASS, "big"), nullptr);  // no default class
    auto alice = QvConfigReader::stanzaValues(STANZA_USER, "alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->getString("default_class"), "small");
    EXPECT_EQ(QvConfigReader::stanzaValues(STANZA_USER, "bob"), nullptr);

    // The local cluster and its region.
    ASSERT_NE(QvConfig::this_cluster, nullptr);
    EXPECT_EQ(QvConfig::this_cluster->getMyName(), "qv_cluster");
    QvConfig* qc = QvConfigReader::find_stanza(STANZA_CLUSTER, "qv_cluster");
    EXPECT_EQ(qc, QvConfig::this_cluster);
    qc->rel_ref("test");
    EXPECT_EQ(QvConfig::this_cluster->getMCluster("test"), nullptr);
    EXPECT_EQ(QvConfig::multiclusterVector().size(), 0);
    QvRegion* north = QvConfig::this_cluster->getRegion("north");
    ASSERT_NE(north, nullptr);
    Vector<string> managers(0, 5);
    north->get_region_mgr_list(managers);
    ASSERT_EQ(managers.size(), 2);
    EXPECT_EQ(managers[0], "rd1");
    EXPECT_EQ(north->get_adapterHeartbeatInterval(), 10);
    EXPECT_EQ(north->get_adapterHeartbeatRetries(), QvRegion::DefaultHeartbeatRetries);
    north->rel_ref("test");
}

// A machine only submits when its stanza says so.
TEST_F(ConfigRead, SubmitOnlyWhenSaid) {
    files.admin("so1: type = machine\nso2: type = machine\n     submit_only = true\n"
                "so3: type = machine\n     submit_only = false\n");
    ASSERT_EQ(cfg.read(), 1);
    EXPECT_TRUE(QvConfigReader::diagnostics().empty());
    EXPECT_EQ(machine("so1")->get_submit_only(), 0);
    EXPECT_EQ(machine("so2")->get_submit_only(), 1);
    EXPECT_EQ(machine("so3")->get_submit_only(), 0);
}

// A schedd is offered to clients unless its stanza (or the default machine
// stanza) says not.
TEST_F(ConfigRead, ScheddPublicUnlessSaidOtherwise) {
    files.admin("rd1: type = machine\nrd2: type = machine\n     schedd_public = false\n"
                "rd3: type = machine\n     schedd_public = true\n");
    ASSERT_EQ(cfg.read(), 1);
    EXPECT_TRUE(QvConfigReader::diagnostics().empty());
    EXPECT_EQ(machine("rd1")->schedd_public(), 1);
    EXPECT_EQ(machine("rd2")->schedd_public(), 0);
    EXPECT_EQ(machine("rd3")->schedd_public(), 1);
    files.admin("default: type = machine\n     schedd_public = false\nrd1: type = machine\n"
                "rd3: type = machine\n     schedd_public = true\n");
    ASSERT_EQ(cfg.read(), 1);
    EXPECT_EQ(machine("rd1")->schedd_public(), 0);
    EXPECT_EQ(machine("rd3")->schedd_public(), 1);
}

TEST_F(ConfigRead, ARereadMakesNewObjectsAndOldOnesStale) {
    ASSERT_EQ(cfg.read(), 1);
    QvConfig* oldSmall = QvConfigReader::find_stanza(STANZA_CLASS, "small");
    ASSERT_NE(oldSmall, nullptr);
    QvMachine* rd1 = machine("rd1");
    QvMachine* rd2 = machine("rd2");
    int before = QvConfig::global_config_count.load();

    files.config(std::string(configText) + "RESTARTS_PER_HOUR = 20\n");
    std::string admin(adminText);
    admin.replace(admin.find("rd2:"), 4, "rd3:");
    admin.replace(admin.find("max_processors = 4"), 18, "max_processors = 8");
    files.admin(admin);
    ASSERT_EQ(cfg.read(), 1);
    EXPECT_EQ(QvConfig::global_config_count.load(), before + 1);
    EXPECT_TRUE(cfg.isCurrent());
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 20);

    // The class is a new object; the one held from before is stale.
    EXPECT_FALSE(oldSmall->isCurrent());
    EXPECT_EQ(dynamic_cast<QvConfigReadStanza*>(oldSmall)->getInt("max_processors", 0), 4);
    QvConfig* small = QvConfigReader::find_stanza(STANZA_CLASS, "small");
    ASSERT_NE(small, nullptr);
    EXPECT_NE(small, oldSmall);
    EXPECT_TRUE(small->isCurrent());
    EXPECT_EQ(dynamic_cast<QvConfigReadStanza*>(small)->getInt("max_processors", 0), 8);
    small->rel_ref("test");
    oldSmall->rel_ref("test");

    // Machines are the same records; the one left out is no longer current.
    EXPECT_EQ(machine("rd1"), rd1);
    EXPECT_TRUE(rd1->isCurrent());
    EXPECT_FALSE(rd2->isCurrent());
    EXPECT_EQ(machine("rd2"), nullptr);
    ASSERT_NE(machine("rd3"), nullptr);
    EXPECT_TRUE(machine("rd3")->isCurrent());
    EXPECT_EQ(rd1->get_machine_group()->memberCount(), 1);
}

struct FailCase {
    const char* name;
    void (*spoil)(ConfigFiles&);
    const char* report;
};

TEST_F(ConfigRead, AFailedRereadKeepsTheOldObjectsAndCount) {
    const FailCase cases[] = {
        {"administration file gone", [](ConfigFiles& f) { std::remove(f.path("Quarv_admin").c_str()); },
         "cannot read the administration file"},
        {"configuration file gone", [](ConfigFiles& f) { std::remove(f.path("Quarv_config").c_str()); },
         "cannot read the configuration file"},
        {"source is a database", [](ConfigFiles& f) { f.master("QuarvDB = qvdsn\n"); }, "no configuration file"},
        {"master file unreadable",
         [](ConfigFiles& f) {
             std::remove(f.path("Quarv.cfg").c_str());
             std::filesystem::create_directory(f.path("Quarv.cfg"));
         },
         "cannot read the master configuration file"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFiles files;
        files.config(configText);
        files.admin(adminText);
        ASSERT_EQ(cfg.read(), 1);
        int count = QvConfig::global_config_count.load();
        QvConfig* small = QvConfigReader::find_stanza(STANZA_CLASS, "small");
        QvCluster* cluster = QvConfig::this_cluster;

        c.spoil(files);
        EXPECT_EQ(cfg.read(), 0);
        EXPECT_EQ(QvConfig::global_config_count.load(), count);
        EXPECT_TRUE(cfg.isCurrent());
        EXPECT_TRUE(small->isCurrent());
        QvConfig* again = QvConfigReader::find_stanza(STANZA_CLASS, "small");
        EXPECT_EQ(again, small);
        EXPECT_EQ(QvConfig::this_cluster, cluster);
        EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 0), 12);
        bool reported = false;
        for (const auto& i : QvConfigReader::diagnostics()) reported |= i.text.find(c.report) >= 0;
        EXPECT_TRUE(reported);
        again->rel_ref("test");
        small->rel_ref("test");
    }
}

TEST_F(ConfigRead, BadInputIsReportedAndTheRestIsRead) {
    files.config(std::string(configText) + "NO_SUCH_KEYWORD = 1\nRESTARTS_PER_HOUR = often\nbroken line\n");
    files.admin(std::string(adminText) +
                "rd4: type = machine\n  machine_group = nowhere\n  colour = blue\n"
                "lp1: type = printer\n");
    ASSERT_EQ(cfg.read(), 1);
    auto diag = QvConfigReader::diagnostics();
    auto reported = [&](const std::string& file, int line, const char* text) {
        for (const auto& i : diag)
            if (i.file == files.path(file).c_str() && i.line == line && i.text.find(text) >= 0) return true;
        return false;
    };
    EXPECT_TRUE(reported("Quarv_config", 5, "NO_SUCH_KEYWORD is not known"));
    EXPECT_TRUE(reported("Quarv_config", 6, "is not an integer"));
    EXPECT_TRUE(reported("Quarv_config", 7, "malformed line"));
    EXPECT_TRUE(reported("Quarv_admin", 18, "unknown machine group nowhere"));
    EXPECT_TRUE(reported("Quarv_admin", 19, "colour is not known in a machine stanza"));
    EXPECT_TRUE(reported("Quarv_admin", 20, "unknown type printer"));
    EXPECT_EQ(diag.size(), 6u);
    EXPECT_EQ(QvConfigReader::getInt("RESTARTS_PER_HOUR", 6), 6);
    ASSERT_NE(machine("rd4"), nullptr);
    EXPECT_EQ(machine("rd4")->get_machine_group(), nullptr);
}

TEST_F(ConfigRead, SeveralClustersMakeAMulticluster) {
    files.admin(
        "west: type = cluster\n"
        "east: type = cluster\n  local = true\n  main_scale_across_cluster = true\n  allow_scale_across_jobs = yes\n");
    ASSERT_EQ(cfg.read(), 1);
    ASSERT_NE(QvConfig::this_cluster, nullptr);
    EXPECT_EQ(QvConfig::this_cluster->getMyName(), "east");
    Vector<QvMCluster*>& v = QvConfig::multiclusterVector();
    ASSERT_EQ(v.size(), 2);
    EXPECT_EQ(v[0]->getMyName(), "west");
    EXPECT_EQ(v[0]->flags(), 0);
    QvMCluster* local = QvConfig::this_cluster->getMCluster("test");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local, v[1]);
    EXPECT_TRUE(local->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_MAIN));
    EXPECT_TRUE(local->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_ALLOWED));
    EXPECT_TRUE(local->isCurrent());
    local->rel_ref("test");
}

// The frame's limits for connections not yet authenticated: the keywords
// when given (0 switches a limit off), the frame's defaults when not.
TEST_F(ConfigRead, ConnectionLimitsComeFromTheirKeywords) {
    struct Case {
        const char* text;
        int timeout, all, per_address;
    } cases[] = {
        {"", NetProcess::DefaultHandshakeTimeout, NetProcess::DefaultUnauthenticatedLimit,
         NetProcess::DefaultUnauthenticatedPerAddress},
        {"CONNECTION_HANDSHAKE_TIMEOUT = 9\nMAX_UNAUTHENTICATED_CONNECTIONS = 40\n"
         "MAX_UNAUTHENTICATED_PER_ADDRESS = 3\n",
         9, 40, 3},
        {"CONNECTION_HANDSHAKE_TIMEOUT = 0\nMAX_UNAUTHENTICATED_PER_ADDRESS = 0\n", 0,
         NetProcess::DefaultUnauthenticatedLimit, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        files.config(std::string(configText) + c.text);
        ASSERT_EQ(cfg.read(), 1);
        ConnectionSettings::apply();
        EXPECT_EQ(NetProcess::handshake_timeout.load(), c.timeout);
        EXPECT_EQ(NetProcess::unauthenticated_limit.load(), c.all);
        EXPECT_EQ(NetProcess::unauthenticated_per_address.load(), c.per_address);
    }
    files.config(configText);
    ASSERT_EQ(cfg.read(), 1);
    ConnectionSettings::apply();
}

// $(host), $(hostname) and $(domain) name the node: QV_NODE_NAME when it is
// set (nodes sharing a machine), else the name the process set, else the
// machine's own.
TEST_F(ConfigRead, HostMacrosFollowTheNodeName) {
    char machine_name[256] = {};
    gethostname(machine_name, sizeof machine_name - 1);
    const std::string own = machine_name;
    const std::string own_short = own.substr(0, own.find('.'));
    const char* saved = std::getenv("QV_NODE_NAME");
    const std::string saved_value = saved ? saved : "";
    struct Case {
        const char* node;   // QV_NODE_NAME (null: unset)
        const char* local;  // the process's own local name (null: none)
        std::string host, hostname, domain;
    } cases[] = {
        {"e2e7", nullptr, "e2e7", "e2e7", ""},
        {"n3.lab.test", nullptr, "n3", "n3.lab.test", "lab.test"},
        {"e2e8", "e2e8", "e2e8", "e2e8", ""},
        {"", "set1", "set1", "set1", ""},
        {nullptr, "set2.dom", "set2", "set2.dom", "dom"},
        {nullptr, nullptr, own_short, own, own.find('.') == std::string::npos ? "" : own.substr(own.find('.') + 1)},
    };
    files.config(std::string(configText) +
                 "MASTER_LOG = /var/$(host)/log\nCOMM = /c/$(hostname)\nRELEASEDIR = /d/$(domain)\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node ? c.node : "(unset)") + " / " + (c.local ? c.local : "(none)"));
        if (c.node)
            setenv("QV_NODE_NAME", c.node, 1);
        else
            unsetenv("QV_NODE_NAME");
        HostResolver::setLocalName(c.local);
        ASSERT_EQ(cfg.read(), 1);
        EXPECT_EQ(std::string(QvConfigReader::getString("MASTER_LOG").c_str()), "/var/" + c.host + "/log");
        EXPECT_EQ(std::string(QvConfigReader::getString("COMM").c_str()), "/c/" + c.hostname);
        EXPECT_EQ(std::string(QvConfigReader::getString("RELEASEDIR").c_str()), "/d/" + c.domain);
    }
    HostResolver::setLocalName(nullptr);
    if (saved)
        setenv("QV_NODE_NAME", saved_value.c_str(), 1);
    else
        unsetenv("QV_NODE_NAME");
}

}  // namespace
