// The central roles read from the configuration: the manager lists (the old
// single-host keywords as lists of one), the daemons' ports and programs,
// and what a process's frame takes from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigFiles.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvRegion.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "util/Vector.h"

namespace {

using Hosts = std::vector<std::string>;

// Turns the library's strings into standard ones, so that lists can be compared whole and printed
// by gtest when they differ.
Hosts hosts(const std::vector<string>& v) {
    Hosts out;
    for (const string& s : v) out.push_back(s.data());
    return out;
}

class CentralRolesRead : public ::testing::Test {
protected:
    void SetUp() override { QvConfigReader::install(); }
    void TearDown() override { QvConfigReader::reset(); }

    // Reads text as the configuration file; the local cluster afterwards.
    QvCluster& read(const std::string& text, const std::string& admin = "qv_cluster: type = cluster\n") {
        files.config("ADMIN_FILE = Quarv_admin\n" + text);
        files.admin(admin);
        // Non-fatal checks are used because gtest's ASSERT macros can't stand in a function that
        // returns a value. The empty diagnostics also show that the reader knows each keyword in
        // the text.
        EXPECT_EQ(cfg.read(), 1);
        EXPECT_TRUE(QvConfigReader::diagnostics().empty()) << text;
        EXPECT_NE(QvConfig::this_cluster, nullptr);
        return *QvConfig::this_cluster;
    }

    ConfigFiles files;
    QvConfig cfg{"CentralRolesRead"};
};

TEST_F(CentralRolesRead, ManagerListsPrimaryFirst) {
    // Names may be separated by blanks or by commas, and the first is the primary. An empty list
    // counts as not given: with CENTRAL_MANAGER_LIST empty and the old host set to cm7, the result
    // is a list of cm7.
    const struct {
        const char* name;
        const char* text;
        Hosts cm;
        Hosts resd;
    } cases[] = {
        {"none", "", {}, {}},
        {"old single hosts", "CENTRAL_MANAGER_HOST = cm1\nRESOURCE_MGR_HOST = rm1\n", {"cm1"}, {"rm1"}},
        {"lists", "CENTRAL_MANAGER_LIST = cm1 cm2\nRESOURCE_MGR_LIST = rm1, rm2, rm3\n", {"cm1", "cm2"},
         {"rm1", "rm2", "rm3"}},
        // The list is the whole definition; the single host is then not added.
        {"both", "CENTRAL_MANAGER_HOST = old\nCENTRAL_MANAGER_LIST = cm2 cm1\nRESOURCE_MGR_HOST = rmold\n"
                 "RESOURCE_MGR_LIST = rm9\n",
         {"cm2", "cm1"}, {"rm9"}},
        {"empty values", "CENTRAL_MANAGER_LIST =\nCENTRAL_MANAGER_HOST =\nRESOURCE_MGR_LIST =\n", {}, {}},
        {"empty list, old host", "CENTRAL_MANAGER_LIST =\nCENTRAL_MANAGER_HOST = cm7\n", {"cm7"}, {}},
        {"one of each", "CENTRAL_MANAGER_LIST = cm1\nRESOURCE_MGR_HOST = rm1\n", {"cm1"}, {"rm1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QvCluster& cl = read(c.text);
        EXPECT_EQ(hosts(cl.get_cm_list()), c.cm);
        EXPECT_EQ(hosts(cl.get_resd_list()), c.resd);
        // With no managers the primary is an empty name, not an error, so front() must not be
        // called on the empty expected list.
        EXPECT_EQ(std::string(cl.get_primary_cm().data()), c.cm.empty() ? "" : c.cm.front());
        EXPECT_EQ(std::string(cl.get_primary_resd().data()), c.resd.empty() ? "" : c.resd.front());
        // The frame sees the same pass.
        CentralRoles r = QvNetProcess::centralRoles();
        EXPECT_EQ(hosts(r.cm_list), c.cm);
        EXPECT_EQ(hosts(r.resd_list), c.resd);
    }
}

TEST_F(CentralRolesRead, PortsDefaultAndSet) {
    struct Ports {
        int cm, collector, resd, regmgr, master_stream, master_dgram, master_config, schedd, schedd_status, startd,
            startd_dgram;
    };
    // The getters stand in the order of the struct's fields. As these are all plain integers,
    // swapping two of them would still compile and would compare the wrong ports.
    auto of = [](const QvCluster& c) {
        return Ports{c.get_cm_stream_port(),     c.get_collector_stream_port(), c.get_resd_stream_port(),
                     c.get_regmgr_stream_port(), c.get_master_stream_port(),    c.get_master_dgram_port(),
                     c.get_master_config_port(), c.get_schedd_stream_port(),    c.get_schedd_status_port(),
                     c.get_startd_stream_port(), c.get_startd_dgram_port()};
    };
    // The second row sets one port and moves two: the collector follows from 9614 to 7000 and the
    // rest keep their defaults. The last row gives each keyword its own number, 7000 to 7010, so
    // two keywords mixed up in the reader can't cancel out.
    const struct {
        const char* name;
        const char* text;
        Ports want;
    } cases[] = {
        {"defaults", "", {9614, 9614, 9618, 9680, 9616, 9617, 9601, 9605, 9606, 9611, 9615}},
        // The collector shares the central manager's port unless given its own.
        {"central manager only", "CENTRAL_MANAGER_STREAM_PORT = 7000\n",
         {7000, 7000, 9618, 9680, 9616, 9617, 9601, 9605, 9606, 9611, 9615}},
        {"all set",
         "CENTRAL_MANAGER_STREAM_PORT = 7000\nCOLLECTOR_STREAM_PORT = 7001\nRESOURCE_MGR_STREAM_PORT = 7002\n"
         "REGION_MGR_STREAM_PORT = 7003\nMASTER_STREAM_PORT = 7004\nMASTER_DGRAM_PORT = 7005\n"
         "MASTER_CONFIG_PORT = 7006\nSCHEDD_STREAM_PORT = 7007\nSCHEDD_STATUS_PORT = 7008\n"
         "STARTD_STREAM_PORT = 7009\nSTARTD_DGRAM_PORT = 7010\n",
         {7000, 7001, 7002, 7003, 7004, 7005, 7006, 7007, 7008, 7009, 7010}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ports got = of(read(c.text));
        const Ports& w = c.want;
        EXPECT_EQ(got.cm, w.cm);
        EXPECT_EQ(got.collector, w.collector);
        EXPECT_EQ(got.resd, w.resd);
        EXPECT_EQ(got.regmgr, w.regmgr);
        EXPECT_EQ(got.master_stream, w.master_stream);
        EXPECT_EQ(got.master_dgram, w.master_dgram);
        EXPECT_EQ(got.master_config, w.master_config);
        EXPECT_EQ(got.schedd, w.schedd);
        EXPECT_EQ(got.schedd_status, w.schedd_status);
        EXPECT_EQ(got.startd, w.startd);
        EXPECT_EQ(got.startd_dgram, w.startd_dgram);
    }
    // Before any configuration and after it is dropped: the defaults.
    QvConfigReader::reset();
    CentralRoles none = QvNetProcess::centralRoles();
    EXPECT_TRUE(none.cm_list.empty());
    EXPECT_EQ(none.resd_stream_port, 9618);
    EXPECT_EQ(none.regmgr_stream_port, 9680);
    EXPECT_EQ(none.master_dgram_port, 9617);
}

TEST_F(CentralRolesRead, ProgramsLogsAndCoreDumpDirectories) {
    using D = CentralRoles::Daemon;
    const struct {
        D daemon;
        const char* keyword;
        const char* program;
    } daemons[] = {
        {CentralRoles::Negotiator, "NEGOTIATOR", "Quarv_negotiator"},
        {CentralRoles::Schedd, "SCHEDD", "Quarv_schedd"},
        {CentralRoles::Startd, "STARTD", "Quarv_startd"},
        {CentralRoles::Kbdd, "KBDD", "Quarv_kbdd"},
        {CentralRoles::RegionMgr, "REGION_MGR", "Quarv_region_mgr"},
        {CentralRoles::ResourceMgr, "RESOURCE_MGR", "Quarv_resource_mgr"},
        {CentralRoles::Starter, "STARTER", "Quarv_starter"},
    };
    // Unset: the program's name, no log, no core dump directory.
    QvCluster& plain = read("");
    // The text for the second read is collected while the unset values are checked, so both halves
    // of the test cover the same daemons.
    std::string all;
    for (const auto& d : daemons) {
        SCOPED_TRACE(d.keyword);
        EXPECT_STREQ(CentralRoles::keyword(d.daemon), d.keyword);
        EXPECT_EQ(std::string(plain.get_program(d.daemon).executable.data()), d.program);
        EXPECT_TRUE(plain.get_program(d.daemon).log.empty());
        EXPECT_TRUE(plain.get_program(d.daemon).coredump_dir.empty());
        const std::string k = d.keyword;
        all += k + " = /opt/bin/" + d.program + "\n" + k + "_LOG = /var/log/" + k + "\n" + k +
               "_COREDUMP_DIR = /var/core/" + k + "\n";
    }
    // The query helper has no keyword of its own; its values are derived from the negotiator's.
    // With nothing set, its log stays empty and does not become a bare suffix.
    CentralRoles::Program q = plain.roles().qryhelper();
    EXPECT_EQ(std::string(q.executable.data()), "Quarv_qryhelper");
    EXPECT_TRUE(q.log.empty());

    // Set: every keyword is known to the reading of any program.
    QvCluster& set = read(all);
    for (const auto& d : daemons) {
        SCOPED_TRACE(d.keyword);
        const CentralRoles::Program& p = set.get_program(d.daemon);
        EXPECT_EQ(std::string(p.executable.data()), std::string("/opt/bin/") + d.program);
        EXPECT_EQ(std::string(p.log.data()), std::string("/var/log/") + d.keyword);
        EXPECT_EQ(std::string(p.coredump_dir.data()), std::string("/var/core/") + d.keyword);
    }
    q = set.roles().qryhelper();
    // The helper takes the negotiator's directory with its own program name, so
    // /opt/bin/Quarv_negotiator gives /opt/bin/Quarv_qryhelper. Its log is the negotiator's path
    // with .qryhelper added, which keeps the two logs apart, while the core dump directory is
    // shared unchanged.
    EXPECT_EQ(std::string(q.executable.data()), "/opt/bin/Quarv_qryhelper");
    EXPECT_EQ(std::string(q.log.data()), "/var/log/NEGOTIATOR.qryhelper");
    EXPECT_EQ(std::string(q.coredump_dir.data()), "/var/core/NEGOTIATOR");
    EXPECT_EQ(std::string(QvConfigReader::getString("STARTER_LOG").data()), "/var/log/STARTER");
}

TEST_F(CentralRolesRead, EachRegionHasItsManagerList) {
    read("", "qv_cluster: type = cluster\n"
             "north: type = region\n        region_mgr_list = rg1 rg2\n"
             "south: type = region\n");
    const struct {
        const char* region;
        Hosts managers;
    } cases[] = {{"north", {"rg1", "rg2"}}, {"south", {}}};
    // The region without a region_mgr_list is still found and gives an empty list. getRegion()
    // hands out a reference, which each round gives back at its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        QvRegion* r = QvConfig::this_cluster->getRegion(c.region);
        ASSERT_NE(r, nullptr);
        Vector<string> list(0, 5);
        r->get_region_mgr_list(list);
        Hosts got;
        for (int i = 0; i < list.size(); ++i) got.push_back(list[i].data());
        EXPECT_EQ(got, c.managers);
        r->rel_ref("test");
    }
}

// A frame with no security layer: only what init_params takes from the roles.
class Frame : public QvNetProcess {
public:
    // Returning 0 reports success, which lets init_params() go on to the ports without a real
    // security setup.
    int do_sec_setup() override { return 0; }
};

TEST_F(CentralRolesRead, TheFrameSetsTheMastersPortsAndTheManagerQueues) {
    // The two ports are static members of Machine, shared by every test in the process, so they
    // are saved here and put back at the end.
    const int saved_stream = Machine::master_stream_port, saved_dgram = Machine::master_dgram_port;
    const struct {
        const char* name;
        const char* text;
        int stream, dgram;
        const char* cm;
        bool resd;
    } cases[] = {
        {"defaults", "", 9616, 9617, "", false},
        {"set", "MASTER_STREAM_PORT = 7104\nMASTER_DGRAM_PORT = 7105\nCENTRAL_MANAGER_HOST = cmq\n"
                "RESOURCE_MGR_LIST = rmq rmq2\n",
         7104, 7105, "cmq", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        read(c.text);
        // With -1 in place first, a correct port afterwards must have been set by this
        // init_params() call and can't be left from the previous case.
        Machine::master_stream_port = Machine::master_dgram_port = -1;
        Frame f;
        ASSERT_EQ(f.init_params(), 0);
        EXPECT_EQ(Machine::master_stream_port, c.stream);
        EXPECT_EQ(Machine::master_dgram_port, c.dgram);
        const CentralRoles roles = QvNetProcess::centralRoles();
        Machine* cm = nullptr;
        MachineQueue* q = f.initCentralManagerQueues(roles, &cm);
        // Without a configured manager there is no queue and the negotiator name is empty; with
        // one, the queue's machine carries the configured name.
        EXPECT_EQ(q != nullptr, *c.cm != '\0');
        EXPECT_EQ(std::string(f.negotiatorName().data()), c.cm);
        if (cm) {
            EXPECT_EQ(std::string(cm->name().data()), c.cm);
        }
        Machine* rm = Machine::get_machine("rmq");
        // The count is taken after the lookup and before the queue exists, so any reference the
        // lookup adds is already in it. rmq is looked up in the default case too, where its count
        // must not move at all.
        const int refs = rm->display_ref();
        EXPECT_EQ(f.initResourceManagerQueue(roles), c.resd);
        EXPECT_EQ(f.resourceManagerMachine() != nullptr, c.resd);
        if (c.resd) {
            // The list names rmq and rmq2, and the queue goes to the first of them, the primary.
            EXPECT_EQ(f.resourceManagerMachine(), rm);
        }
        // The queue's reference goes with the queue; the table's stays.
        f.setResourceManagerQueue(nullptr, nullptr);
        EXPECT_EQ(rm->display_ref(), refs);
    }
    Machine::master_stream_port = saved_stream;
    Machine::master_dgram_port = saved_dgram;
}

}  // namespace
