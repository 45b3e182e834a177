// The machine (32), machine group (230), region (207) and cluster (18)
// queries of the in-process resource manager, each sent by a daemon peer
// on loopback with a real QueryParms and its answer decoded as a client
// decodes it: which records are answered, "others" and the generated group,
// the regions' order, the cluster's figures, and requests that get nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FrameKit.h"
#include "api/common/QueryParms.h"
#include "config/MachineRouter.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "resmgr/MachineQueryTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/host_energy.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/PeerConnection.h"
#include "thread/LockTrace.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

using namespace MachineQueries;

// The flag set that makes a record answerable here: SetUp gives it to the machines in kReported,
// and the first test gives it to mq-o3 to bring that machine into an answer. Clearing STARTD_UP
// alone, as the counts test does for mq-b1, does not make a machine absent; it is then listed as
// unavailable.
constexpr uint32_t Reported = ResMgrMachine::ACTIVE | ResMgrMachine::STARTD_REPORTED | ResMgrMachine::STARTD_UP |
                              ResMgrMachine::SCHEDD_UP;

// Two groups of our own and a generated one; mq-a3 and mq-o3 never report.
// The regions are declared out of name order.
const char* const kAdmin =
    "mq-g1: type = machine_group\n"
    "mq-g2: type = machine_group\n"
    "+mq-gen: type = machine_group\n"
    "mq-a1: type = machine\n  machine_group = mq-g1\n  schedd_runs_here = true\n"
    "mq-a2: type = machine\n  machine_group = mq-g1\n"
    "mq-a3: type = machine\n  machine_group = mq-g1\n"
    "mq-b1: type = machine\n  machine_group = mq-g2\n"
    "mq-o1: type = machine\n  machine_group = +mq-gen\n"
    "mq-o2: type = machine\n  machine_group = +mq-gen\n"
    "mq-o3: type = machine\n  machine_group = +mq-gen\n"
    "zr: type = region\n  region_mgr_list = mq-a1\n"
    "ar: type = region\n  region_mgr_list = mq-b1\n";
// Must name every machine declared in kAdmin. SetUp resets exactly these records, so one left out
// would carry flags from one test into the next.
const char* const kAll[] = {"mq-a1", "mq-a2", "mq-a3", "mq-b1", "mq-o1", "mq-o2", "mq-o3"};
// kAll without mq-a3 and mq-o3, which stay at status 0 so that each query has records to leave
// out.
const char* const kReported[] = {"mq-a1", "mq-a2", "mq-b1", "mq-o1", "mq-o2"};

// The cast gives null for a record that is not a ResMgrMachine, and callers dereference the result
// unchecked, so pass only names declared in kAdmin.
ResMgrMachine* rm(const char* name) { return dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(name)); }

// Lets a test switch energy capping by setting a field, with no capping setting in the
// configuration. Starts with capping off.
class CappingDaemon : public ResMgrDaemon {
public:
    bool EnergyCappingOn() override { return capping; }
    bool capping = false;
};

// What routed() copies out of one answer, so that nothing in it refers to the router or the stream
// once decoding is over. The defaults describe a request that got no record: answered is false,
// and the lists are empty.
struct Answer {
    bool answered = false;
    std::vector<std::string> machines;
    std::vector<std::string> groups;
    std::vector<std::string> regions;
    // Stays -1 if decoding stopped before the ending integer; endingOf() adds -100 for an element
    // that could not be decoded.
    int ending = -1;
    bool at_end = false;
};

// Decodes the integer element that closes an answer. It must be called after everything before it
// in the record has been read, since the stream is sequential. A failed decode gives -100, and v
// keeps -99 if to_int() stores nothing, so neither can pass for the expected 2.
int endingOf(QvStream& s) {
    Element* e = nullptr;
    int v = -99;
    if (!Element::route_decode(s, e) || e == nullptr) return -100;
    e->to_int(v);
    Element::discard(e);
    return v;
}

class MachineQueries : public testing::Test {
protected:
    // Builds the whole fixture: hosts file, daemon, configuration, machine records, then the
    // listener. A fatal assertion here makes gtest skip the test body but still run TearDown.
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from sharing
        // or removing each other's hosts file.
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmmquery-hosts-" + std::to_string(getpid()));
        std::ofstream(hosts_) << "127.0.0.130 mqpeer\n";
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        d_ = std::make_unique<CappingDaemon>();
        files_ = std::make_unique<ConfigFiles>();
        files_->config("ADMIN_FILE = Quarv_admin\n");
        files_->admin(kAdmin);
        QvConfigReader::install();
        QvConfig cfg;
        ASSERT_EQ(QvConfigReader::read(cfg), 1);
        // The tests dereference this_cluster without a check, so a missing cluster has to stop
        // them here.
        ASSERT_NE(QvConfig::this_cluster, nullptr);
        // The machine table outlives a test: every record starts unreported.
        for (const char* n : kAll) {
            ResMgrMachine* m = rm(n);
            m->status_flags = 0;
            // Cleared for mq-a1 too, although kAdmin declares schedd_runs_here = true for it. A
            // test that needs the setting turns it on itself.
            m->set_startd_runs_here(0);
            m->set_schedd_runs_here(0);
        }
        for (const char* n : kReported) rm(n)->status_flags |= Reported;
        // The commands are registered before the listener starts, so that the first request to
        // arrive finds its handler.
        d_->registerCommands();
        // Port 0 lets the system choose a free port, which is why the number is read back only
        // after startListener() has succeeded.
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d_->startListener(li), 0);
        port_ = li->port();
    }
    // The daemon goes first, while the cluster and the configuration it works on still exist.
    // Setting this_cluster to null keeps the next SetUp's check honest: it passes only if that
    // read produced a cluster.
    void TearDown() override {
        d_.reset();
        QvConfigReader::reset();
        QvConfig::this_cluster = nullptr;
        files_.reset();
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    std::unique_ptr<PeerConnection> send(int command, const std::function<bool(QvStream&)>& body) {
        auto c = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.130");
        EXPECT_TRUE(c);
        if (!c) return c;
        EXPECT_TRUE(c->send(Outgoing(command).from(QV_XactCommand).to(QV_XactResd).put(body)));
        return c;
    }
    // Sends a QueryParms holding the query type and the host list; an empty list names no host.
    // Routing goes through an Element pointer, as for an element of any type. The lambda captures
    // by value, so it does not depend on the caller's arguments.
    std::unique_ptr<PeerConnection> ask(int command, int flag, const std::vector<std::string>& hosts) {
        return send(command, [=](QvStream& s) {
            QueryParms p(CMD_FROM_USER);
            p.setFlag(flag);
            for (const std::string& h : hosts) p.hostList.insert(string(h.c_str()));
            Element* e = &p;
            return e->route(s) != 0;
        });
    }

    // 32 or 230: the router's answer and the ending integer.
    Answer routed(int command, int flag, const std::vector<std::string>& hosts) {
        // Both early returns leave answered false. A caller must check it before it compares the
        // lists, because an empty answer and no answer have the same empty lists.
        Answer a;
        auto c = ask(command, flag, hosts);
        if (!c) return a;
        std::optional<BodyReader> r = c->readRecord();
        if (!r) return a;
        a.answered = true;
        EXPECT_TRUE(r->read([&](QvStream& s) {
            MachineRouter mr;
            if (!mr.route_machines(s)) return false;
            // The names are copied because the router lives only inside this lambda.
            for (const string& n : mr.machineNames()) a.machines.push_back(n.data());
            for (const string& n : mr.groupNames()) a.groups.push_back(n.data());
            // Names and records run in parallel: machineNames()[i] belongs to machines()[i]. The
            // attributes test relies on that to find the record of mq-a1.
            EXPECT_EQ(mr.machines().size(), mr.machineNames().size());
            a.ending = endingOf(s);
            return true;
        }));
        // Checked after the ending integer has been read, so it shows that nothing follows the
        // integer in the record.
        a.at_end = r->atEnd();
        return a;
    }

    std::unique_ptr<CappingDaemon> d_;
    std::unique_ptr<ConfigFiles> files_;
    std::filesystem::path hosts_;
    int port_ = 0;
};

// Takes a copy and sorts that. Used where the order of an answer is not part of what is tested.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Converts the project's string type and passes the result to the overload above; the call at the
// end does not recurse, because v holds std::string.
std::vector<std::string> sorted(const std::vector<string>& names) {
    std::vector<std::string> v;
    for (const string& n : names) v.emplace_back(n.data());
    return sorted(v);
}

// Machines are compared as a sorted set, groups in the order they arrive. Groups are expected for
// QUERY_ALL only, and there the generated one comes first, as '+' sorts before 'm'. Naming mq-a3,
// mq-b1 and mq-o3 yields mq-b1 alone, since the other two never reported. An unmatched name or an
// unknown type still gets a complete answer with its ending integer.
TEST_F(MachineQueries, MachineQueryAnswersOnlyCurrentActiveRecords) {
    const struct {
        const char* what;
        int flag;
        std::vector<std::string> hosts;
        std::vector<std::string> machines;  // sorted
        std::vector<std::string> groups;    // in the answer's order
    } cases[] = {
        {"all", QUERY_ALL, {}, {"mq-a1", "mq-a2", "mq-b1", "mq-o1", "mq-o2"}, {"+mq-gen", "mq-g1", "mq-g2"}},
        {"named, one never reported", QUERY_HOST, {"mq-a3", "mq-b1", "mq-o3"}, {"mq-b1"}, {}},
        {"a group by name: its reported members", QUERY_HOST, {"mq-g1"}, {"mq-a1", "mq-a2"}, {}},
        {"others: the generated groups' eligible members", QUERY_HOST, {"OTHERS"}, {"mq-o1", "mq-o2"}, {}},
        {"a generated group's name is looked up as a machine", QUERY_HOST, {"+mq-gen"}, {}, {}},
        {"unknown names add nothing", QUERY_HOST, {"nosuch"}, {}, {}},
        {"unknown type: the empty answer", 0x2, {"mq-a1"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = routed(QueryMachinesCmd, c.flag, c.hosts);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(sorted(a.machines), c.machines);
        EXPECT_EQ(a.groups, c.groups);
        EXPECT_EQ(a.ending, 2) << "no user named";
        EXPECT_TRUE(a.at_end);
    }
    // A machine's report makes it answerable.
    rm("mq-o3")->status_flags |= Reported;
    // The daemon is already running when the flags change, so the record's state counts at the
    // time of the query. The lower-case "others" here and "OTHERS" in the table select the same
    // machines.
    EXPECT_EQ(sorted(routed(QueryMachinesCmd, QUERY_HOST, {"others"}).machines),
              (std::vector<std::string>{"mq-o1", "mq-o2", "mq-o3"}));
}

// Naming a machine leads to its group only if the machine has reported and the group is not
// generated: mq-a2 gives mq-g1, while mq-a3, in the same group, gives nothing. Naming mq-g1
// together with its member mq-a1 still gives the group once. The machines that come with the
// groups are not compared here.
TEST_F(MachineQueries, MachineGroupQuerySkipsGeneratedGroupsAndAnswersAMachinesGroup) {
    const struct {
        const char* what;
        int flag;
        std::vector<std::string> hosts;
        std::vector<std::string> groups;
    } cases[] = {
        {"all: the groups of our own in name order", QUERY_ALL, {}, {"mq-g1", "mq-g2"}},
        {"by name; a generated group is skipped", QUERY_HOST, {"mq-g2", "+mq-gen"}, {"mq-g2"}},
        {"a machine names its group", QUERY_HOST, {"mq-a2"}, {"mq-g1"}},
        {"a machine of the generated group", QUERY_HOST, {"mq-o1"}, {}},
        {"a machine that never reported", QUERY_HOST, {"mq-a3"}, {}},
        {"a group and one of its machines: once", QUERY_HOST, {"mq-g1", "mq-a1"}, {"mq-g1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = routed(QueryMachineGroupCmd, c.flag, c.hosts);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.groups, c.groups);
        EXPECT_EQ(a.ending, 2);
        EXPECT_TRUE(a.at_end);
    }
}

// 230 routes only the attributes a request names, its machines' as well
// (the ones it answers beside the groups are records of the decoder's own).
TEST_F(MachineQueries, MachineGroupQueryRoutesOnlyTheNamedAttributes) {
    // Set to 1 on the daemon's side so that a routed value can be told from the 0 that the
    // decoder's own record holds when the attribute was not sent.
    rm("mq-a1")->set_schedd_runs_here(1);
    const struct {
        const char* what;
        // Attributes the request names; an empty list asks for whole records.
        std::vector<int> specs;
        int schedd_runs_here;
    } cases[] = {
        {"whole", {}, 1},
        {"the name alone", {QV_VarMachineName}, 0},
        {"the name and the schedd's setting", {QV_VarMachineName, QV_VarScheddRunsHere}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = send(QueryMachineGroupCmd, [&](QvStream& s) {
            QueryParms p(CMD_FROM_USER);
            p.setFlag(QUERY_ALL);
            for (int n : c.specs) p.specList.insert(n);
            Element* e = &p;
            return e->route(s) != 0;
        });
        ASSERT_TRUE(conn);
        std::optional<BodyReader> r = conn->readRecord();
        ASSERT_TRUE(r);
        // Stays -1 if mq-a1 is not in the answer at all, which differs from the 0 of a record that
        // came without the attribute.
        int seen = -1;
        std::vector<std::string> groups;
        EXPECT_TRUE(r->read([&](QvStream& s) {
            MachineRouter mr;
            if (!mr.route_machines(s)) return false;
            for (size_t i = 0; i < mr.machineNames().size(); ++i)
                if (mr.machineNames()[i] == "mq-a1")
                    seen = dynamic_cast<QvMachine*>(mr.machines()[i])->schedd_runs_here();
            for (const string& n : mr.groupNames()) groups.push_back(n.data());
            return endingOf(s) == 2;
        }));
        EXPECT_EQ(seen, c.schedd_runs_here);
        EXPECT_EQ(groups, (std::vector<std::string>{"mq-g1", "mq-g2"}));
    }
}

// kAdmin declares zr before ar, so the expected order is the declared one; sorting by name would
// give ar first.
TEST_F(MachineQueries, RegionsGoInTheClustersOrder) {
    // Capture starts before the request goes out, so that the line the handler logs while
    // answering is in the text.
    LogCapture log(D_ALWAYS);
    auto c = ask(QueryRegionsCmd, QUERY_ALL, {});
    ASSERT_TRUE(c);
    std::optional<BodyReader> r = c->readRecord();
    ASSERT_TRUE(r);
    std::vector<std::string> names;
    int ending = -1;
    ASSERT_TRUE(r->read([&](QvStream& s) {
        // The reader takes the number of regions from the cluster, which it shares with the daemon
        // in this process, and reads that many elements before the ending integer.
        for (int i = 0; i < QvConfig::this_cluster->regionCount(); ++i) {
            auto region = std::make_unique<QvRegion>();
            // Here e points at an existing region, which is decoded into and stays owned by the
            // unique_ptr; endingOf() passes null instead and discards the element it receives.
            Element* e = region.get();
            if (!Element::route_decode(s, e)) return false;
            string n;
            region->get_name(n);
            names.push_back(n.data());
        }
        ending = endingOf(s);
        return true;
    }));
    EXPECT_TRUE(r->atEnd());
    EXPECT_EQ(names, (std::vector<std::string>{"zr", "ar"}));
    EXPECT_EQ(ending, 2);
    EXPECT_NE(log.text().find("qvrstatus: All regions sent\n"), std::string::npos) << log.text();
}

// Each of the three commands must log its own line and send no record at all, not even the ending
// integer that an unknown query type gets.
TEST_F(MachineQueries, AnUndecodableRequestGetsNoAnswer) {
    const struct {
        int command;
        const char* line;
    } cases[] = {
        {QueryMachinesCmd, "QueryMachines cannot receive QueryParms.\n"},
        {QueryMachineGroupCmd, "QueryMachineGroup cannot receive QueryParms.\n"},
        {QueryRegionsCmd, "QueryRegions cannot receive QueryParms.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A new capture for each case, so that a line logged for one command cannot satisfy the
        // check of the next.
        LogCapture log(D_ALWAYS);
        // An integer element where the parameters belong.
        auto conn = send(c.command, [](QvStream& s) {
            // The type tag goes first and then the value, which makes a well-formed element of the
            // wrong kind.
            int type = QV_IntegerType, v = 7;
            return s.route(type) && s.route(v);
        });
        ASSERT_TRUE(conn);
        EXPECT_FALSE(conn->readRecord()) << "nothing answers it";
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
}

// Takes the cluster query through its types in turn. The blocks share one cluster and one daemon,
// so the settings each one needs are made just before its queries.
TEST_F(MachineQueries, ClusterQueryForms) {
    QvCluster* cl = QvConfig::this_cluster;
    // Distinct nonzero figures, so that the empty-queue case below can tell them from a
    // default-built record.
    QvEngCappingStats before;
    before.ac_energy = 11.5;
    before.capping_kwh = 3.0;
    before.reset_time = 77;
    cl->set_capping_stats(before);

    // QUERY_ALL: the cluster, named by this daemon's machine.
    {
        auto c = ask(QueryClustersCmd, QUERY_ALL, {});
        ASSERT_TRUE(c);
        std::optional<BodyReader> r = c->readRecord();
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->read([&](QvStream& s) {
            QvCluster back;
            Element* e = &back;
            return Element::route_decode(s, e) && endingOf(s) == 2;
        }));
        EXPECT_TRUE(r->atEnd());
        // Looks at the daemon's own cluster, not the decoded copy: answering the query stores the
        // manager's name there and marks it as changed.
        EXPECT_EQ(std::string(cl->get_resource_manager().data()), std::string(HostResolver::localName().data()));
        EXPECT_TRUE(cl->resource_manager_changed());
    }
    // QUERY_ENERGY with energy awareness off, QUERY_CAPPING with either
    // setting off: the ending integer alone.
    const struct {
        const char* what;
        int flag;
        int aware;
        bool capping;
    } bare[] = {
        {"energy, awareness off", QUERY_ENERGY, 0, true},
        {"capping, awareness off", QUERY_CAPPING, 0, true},
        {"capping, capping off", QUERY_CAPPING, 1, false},
        {"unknown type", 0x2, 1, true},
    };
    for (const auto& b : bare) {
        SCOPED_TRACE(b.what);
        cl->set_energy_aware_enabled(b.aware);
        d_->capping = b.capping;
        auto c = ask(QueryClustersCmd, b.flag, {});
        ASSERT_TRUE(c);
        std::optional<BodyReader> r = c->readRecord();
        ASSERT_TRUE(r);
        // Any figure sent ahead of the integer would make this decode fail or give another value,
        // and one sent after it would fail the atEnd() check.
        EXPECT_TRUE(r->read([&](QvStream& s) { return endingOf(s) == 2; }));
        EXPECT_TRUE(r->atEnd());
    }

    // Capping on: the statistics, unchanged with an empty queue, from the
    // queue's header when there is one.
    cl->set_energy_aware_enabled(1);
    d_->capping = true;
    // A local record that the daemon only points at while the loop runs; queue_header is set back
    // to null after the loop, before this goes out of scope.
    host_energy header;
    header.ac_eng = 5.25;
    header.ac_eng_accu = 40.5;
    header.first_update_time = 1000;
    header.reset_time = 2000;
    QvEngCappingStats from_header;
    from_header.ac_energy = 5.25;
    from_header.ac_energy_accu = 40.5;
    // The limit is the one figure taken from the daemon and not from the header. The non-compute
    // figures stay at their defaults, as no such record is set up here.
    from_header.capping_kwh = d_->get_cluster_energy_capping();
    from_header.first_update_time = 1000;
    from_header.reset_time = 2000;
    // The empty queue comes before any query with a header, so it expects the 11.5, 3.0 and 77
    // given to the cluster above.
    const struct {
        const char* what;
        host_energy* header;
        QvEngCappingStats expect;
    } capping[] = {
        {"empty queue", nullptr, before},
        {"with a header", &header, from_header},
    };
    for (const auto& k : capping) {
        SCOPED_TRACE(k.what);
        d_->queue_header = k.header;
        auto c = ask(QueryClustersCmd, QUERY_CAPPING, {});
        ASSERT_TRUE(c);
        std::optional<BodyReader> r = c->readRecord();
        ASSERT_TRUE(r);
        QvEngCappingStats got;
        int ending = -1;
        ASSERT_TRUE(r->read([&](QvStream& s) {
            // The statistics come as nine bare values, not as an element, so the order here has to
            // match the order in which they are sent. The chain stops at the first value that
            // fails.
            bool ok = s.route(got.ac_energy) && s.route(got.ac_energy_accu) && s.route(got.reserved1) &&
                      s.route(got.reserved2) && s.route(got.non_comp_ac_energy) &&
                      s.route(got.non_comp_ac_energy_accu) && s.route(got.capping_kwh) &&
                      s.route(got.first_update_time) && s.route(got.reset_time);
            ending = endingOf(s);
            return ok;
        }));
        EXPECT_TRUE(r->atEnd());
        EXPECT_EQ(ending, 2);
        // Exact comparison works because values such as 5.25, 40.5 and 11.5 are represented
        // exactly in binary.
        EXPECT_EQ(got.ac_energy, k.expect.ac_energy);
        EXPECT_EQ(got.ac_energy_accu, k.expect.ac_energy_accu);
        EXPECT_EQ(got.reserved1, 0.0);
        EXPECT_EQ(got.reserved2, 0.0);
        EXPECT_EQ(got.non_comp_ac_energy, k.expect.non_comp_ac_energy);
        EXPECT_EQ(got.non_comp_ac_energy_accu, k.expect.non_comp_ac_energy_accu);
        EXPECT_EQ(got.capping_kwh, k.expect.capping_kwh);
        EXPECT_EQ(got.first_update_time, k.expect.first_update_time);
        EXPECT_EQ(got.reset_time, k.expect.reset_time);
    }
    d_->queue_header = nullptr;
}

// A reconfiguration that switches capping off frees the header and the
// "_non_comp_nodes" record under capping_lock, and switching it on again
// makes new ones. A capping query that comes meanwhile waits for the lock
// and answers from the new records, never from the freed ones.
TEST_F(MachineQueries, TheCappingFiguresAreReadUnderTheCappingLock) {
    QvCluster* cl = QvConfig::this_cluster;
    cl->set_energy_aware_enabled(1);
    d_->capping = true;
    // Fills in both records and points queue_header into the table's own entry, not at a copy.
    // Once the table is cleaned up that pointer dangles, so it must be reset under the same lock.
    // Call this with capping_lock held.
    auto records = [&](double header_ac, double non_comp_ac) {
        d_->queue_header = &d_->findNodeEnergy(string("_queue_header"))->_energy;
        d_->queue_header->ac_eng = header_ac;
        d_->findNodeEnergy(string("_non_comp_nodes"))->_energy.ac_eng = non_comp_ac;
    };
    WRITE_LOCK(d_->capping_lock, "test");
    // The first pair, 5.25 and 1.5, differs from the later 7.5 and 2.5 in both figures, so an
    // answer shows which set of records it was read from.
    records(5.25, 1.5);
    RELEASE_LOCK(d_->capping_lock, "test");

    LogCapture log(D_LOCK);
    // Taken before the request is sent, so that the handler cannot read the figures until the
    // records have been replaced.
    WRITE_LOCK(d_->capping_lock, "test");
    auto c = ask(QueryClustersCmd, QUERY_CAPPING, {});
    ASSERT_TRUE(c);
    // The steady clock keeps the limit at 60 seconds even if the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < end) {
        // The lock trace is the evidence that the handler has reached the lock. Replacing the
        // records before that would let the query arrive late and pass without ever having waited.
        waiting = log.text().find("Attempting to lock QUERY_CAPPING") != std::string::npos;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What the clean-up and the next set-up do, while the query waits.
    d_->cleanUpEnergyHashTable();
    d_->queue_header = nullptr;
    records(7.5, 2.5);
    // Released before the assertion on waiting, because a failed ASSERT returns at once and would
    // leave the handler blocked on the lock.
    RELEASE_LOCK(d_->capping_lock, "test");
    ASSERT_TRUE(waiting) << "the query never waited for capping_lock";

    std::optional<BodyReader> r = c->readRecord();
    ASSERT_TRUE(r);
    QvEngCappingStats got;
    ASSERT_TRUE(r->read([&](QvStream& s) {
        return s.route(got.ac_energy) && s.route(got.ac_energy_accu) && s.route(got.reserved1) &&
               s.route(got.reserved2) && s.route(got.non_comp_ac_energy) && s.route(got.non_comp_ac_energy_accu) &&
               s.route(got.capping_kwh) && s.route(got.first_update_time) && s.route(got.reset_time) &&
               endingOf(s) == 2;
    }));
    EXPECT_EQ(got.ac_energy, 7.5);
    EXPECT_EQ(got.non_comp_ac_energy, 2.5);
    // Frees the records again under the lock and clears the pointer into them, so the daemon is
    // taken down with no header set.
    WRITE_LOCK(d_->capping_lock, "test");
    d_->cleanUpEnergyHashTable();
    d_->queue_header = nullptr;
    RELEASE_LOCK(d_->capping_lock, "test");
}

// Sets five machines to different states and checks the totals twice, for the cluster and for one
// group. mq-a3 and mq-o3 are left unreported and must turn up as absent.
TEST_F(MachineQueries, ClusterAndGroupCountsFollowTheDaemonStates) {
    // mq-a1: schedd and startd, idle; mq-a2: startd suspended; mq-b1:
    // startd down; mq-o1: standby; mq-o2: running two tasks, schedd drained.
    const struct {
        const char* name;
        const char* startd_state;
        bool startd_up;
        bool schedd;
        ScheddState schedd_state;
        PowerStates power;
        int tasks;
        int steps;
    } machines[] = {
        {"mq-a1", "Idle", true, true, scheddRunning, PowerWorking, 0, 3},
        {"mq-a2", "Suspended", true, false, scheddRunning, PowerWorking, 0, 0},
        {"mq-b1", "Down", false, false, scheddRunning, PowerWorking, 0, 0},
        {"mq-o1", "Idle", true, false, scheddRunning, PowerAutoS3, 0, 0},
        {"mq-o2", "Running", true, true, scheddDrained, PowerWorking, 2, 4},
    };
    for (const auto& m : machines) {
        ResMgrMachine* r = rm(m.name);
        r->set_startd_runs_here(1);
        r->set_schedd_runs_here(m.schedd ? 1 : 0);
        r->set_startd_state(m.startd_state);
        // The state string and the flag are separate, so a startd that is down needs both "Down"
        // and a cleared STARTD_UP.
        if (!m.startd_up) r->clearFlag(ResMgrMachine::STARTD_UP);
        r->set_schedd_state(m.schedd_state);
        r->PowerFlags(m.power);
        r->set_startd_running(m.tasks);
        QvMachine::ScheddCounts sc;
        sc.total_jobs = m.steps;
        // All steps are given as idle, so the total and the idle count of a machine agree, 3 and 3
        // for mq-a1.
        sc.idle = m.steps;
        sc.state = m.schedd_state;  // a schedd report carries its state with the counts
        r->setScheddCounts(sc);
    }
    // The figures as a client decodes them from the answer.
    QvCluster back;
    {
        auto c = ask(QueryClustersCmd, QUERY_ALL, {});
        ASSERT_TRUE(c);
        std::optional<BodyReader> r = c->readRecord();
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->read([&](QvStream& s) {
            Element* e = &back;
            return Element::route_decode(s, e) && endingOf(s) == 2;
        }));
    }
    EXPECT_EQ(std::string(back.get_resource_manager().data()), std::string(HostResolver::localName().data()));
    QvClusterCounts k = back.machineCounts();
    EXPECT_EQ(k.startd_total, 5);
    // Of the five startds, mq-a2 is suspended and mq-b1 is down, leaving mq-a1, mq-o1 and mq-o2.
    // Standby does not make mq-o1 unavailable.
    EXPECT_EQ(k.startd_available, 3) << "down and suspended startds are not available";
    EXPECT_EQ(k.schedd_total, 2);
    EXPECT_EQ(k.schedd_available, 1) << "a drained schedd is not available";
    // 3 steps on mq-a1 and 4 on mq-o2; a drained schedd's steps still count.
    EXPECT_EQ(k.job_steps_in_queue, 7);
    EXPECT_EQ(k.tasks_running, 2);
    EXPECT_EQ(k.startd_standby_total, 1);
    EXPECT_EQ(sorted(k.absent), (std::vector<std::string>{"mq-a3", "mq-o3"}));
    // mq-o2 is listed for its drained schedd although its startd is running and counts as
    // available.
    EXPECT_EQ(sorted(k.unavailable), (std::vector<std::string>{"mq-a2", "mq-b1", "mq-o2"}));
    // Each unavailable machine's states travel with its name, as the
    // listings read them.
    const struct {
        const char* name;
        int schedd_state;
        const char* startd_state;
        int tasks, schedd_here, startd_here;
    } states[] = {{"mq-a2", scheddRunning, "Suspended", 0, 0, 1},
                  {"mq-b1", scheddRunning, "Down", 0, 0, 1},
                  {"mq-o2", scheddDrained, "Running", 2, 1, 1}};
    // With the sizes equal and each expected name found below, the list can hold no extra machine,
    // whatever its order.
    ASSERT_EQ(k.unavailable_machines.size(), std::size(states));
    for (const auto& want : states) {
        bool found = false;
        for (const QvUnavailableMachine& u : k.unavailable_machines) {
            if (std::string(u.name.data()) != want.name) continue;
            found = true;
            EXPECT_EQ(u.schedd_state, want.schedd_state) << want.name;
            EXPECT_EQ(std::string(u.startd_state.data()), want.startd_state) << want.name;
            EXPECT_EQ(u.running_tasks, want.tasks) << want.name;
            EXPECT_EQ(u.schedd_runs_here, want.schedd_here) << want.name;
            EXPECT_EQ(u.startd_runs_here, want.startd_here) << want.name;
        }
        EXPECT_TRUE(found) << want.name;
    }

    QvMachineGroupCounts g;
    {
        auto c = ask(QueryMachineGroupCmd, QUERY_HOST, {"mq-g1"});
        ASSERT_TRUE(c);
        std::optional<BodyReader> r = c->readRecord();
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->read([&](QvStream& s) {
            MachineRouter mr;
            if (!mr.route_machines(s) || mr.groups().size() != 1) return false;
            // Copied out by value, since the group record belongs to the decoding that ends with
            // this lambda.
            g = dynamic_cast<QvMachineGroup*>(mr.groups()[0])->machineCounts();
            return endingOf(s) == 2;
        }));
    }
    // Counts the configured members, so mq-a3 is included, while the startd total of 2 covers only
    // mq-a1 and mq-a2, which reported.
    EXPECT_EQ(g.number_of_machines, 3);
    EXPECT_EQ(g.startd_total, 2);
    EXPECT_EQ(g.startd_idle, 1);
    EXPECT_EQ(g.startd_suspend, 1);
    // mq-a1 alone: the suspended startd of mq-a2 is in the total but not available.
    EXPECT_EQ(g.startd_avail, 1);
    EXPECT_EQ(g.schedd_total, 1);
    EXPECT_EQ(g.schedd_running, 1);
    EXPECT_EQ(g.schedd_avail, 1);
    EXPECT_EQ(g.schedd_total_job_steps, 3);
    EXPECT_EQ(g.step_idle, 3);
}

}  // namespace
