// The fail-over between masters with the real program: peers play the other
// candidates' masters on addresses of their own, at the masters' ports.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "MasterNode.h"
#include "fwork/AllCommands.h"
#include "fwork/CentralRoleTimeouts.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/QvNetProcess.h"
#include "master/FailoverTransactions.h"
#include "master/Master.h"
#include "thread/Semaphore.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/testing/TestPort.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "standins/peer/PeerDatagram.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}


// Another candidate's master: a stream and a datagram listener at the
// masters' ports on its own address.
struct OtherMaster {
    std::string name, address;
    Peer peer;
    OtherMaster(std::string n, std::string a) : name(std::move(n)), address(std::move(a)) {}
    void listen(const MasterNode& node, bool datagrams = true) {
        ASSERT_EQ(peer.listenTcp(address.c_str(), node.port("MASTER_STREAM_PORT")), node.port("MASTER_STREAM_PORT"));
        if (datagrams) {
            ASSERT_EQ(peer.listenUdp(address.c_str(), node.port("MASTER_DGRAM_PORT")), node.port("MASTER_DGRAM_PORT"));
        }
    }
    size_t countOf(int command, bool datagram) const {
        size_t n = 0;
        for (const Received& r : peer.received())
            if (r.command == command && r.datagram == datagram) ++n;
        return n;
    }
};

// A node whose roles have the other masters as candidates; heartbeat 1 s,
// time-out 2 s.
void configure(MasterNode& node, const std::vector<OtherMaster*>& others, const std::string& cm_list,
               const std::string& resd_list) {
    for (OtherMaster* o : others) {
        node.hosts_extra += o->address + " " + o->name + "\n";
        node.admin_extra += o->name + ": type = machine\n  machine_group = frame1\n";
    }
    node.keywords["CENTRAL_MANAGER_HOST"] = "";
    node.keywords["CENTRAL_MANAGER_LIST"] = cm_list;
    node.keywords["RESOURCE_MGR_LIST"] = resd_list;
    node.keywords["FAILOVER_HEARTBEAT_INTERVAL"] = "1";
    node.keywords["FAILOVER_HEARTBEAT_RETRIES"] = "2";
    node.keywords["MASTER_DEBUG"] = "0x20000020000";  // D_FULLDEBUG | D_COMMAND
    node.writeConfiguration();
    setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
}

// An alternate whose primary is silent takes the central manager role over
// and sends its heartbeats as datagrams, without a body, only to the
// candidate after it; the primary's return makes it step down with a 70.
TEST(MasterFailover, TakeoverDatagramHeartbeatsAndStepDown) {
    MasterNode node(231);
    OtherMaster a("fwa231", "127.0.0.232"), c("fwc231", "127.0.0.233");
    // The resource manager role elsewhere: no announcement here, so nothing
    // but the heartbeats goes to the candidates.
    configure(node, {&a, &c}, a.name + " " + node.name + " " + c.name, a.name);
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    a.listen(node);
    c.listen(node);
    node.start({"-f"});
    ASSERT_TRUE(MasterNode::waitUntil([&] { return c.countOf(CMheartbeatCmd, true) >= 2; })) << node.log();
    const std::string log = node.log();
    EXPECT_TRUE(has(log, "NOT receiving heartbeat from central manager " + a.name + "\n")) << log;
    EXPECT_TRUE(has(log, "Alternate central manager " + node.name + " will become an active central manager\n"));
    EXPECT_TRUE(has(log, "Sending heartbeat to " + c.name + ".\n"));
    EXPECT_TRUE(has(node.errorLog(),
                    "Alternate Central Manager " + node.name + " will become an active Central Manager."));
    EXPECT_FALSE(node.startedPids("Quarv_negotiator").empty());
    EXPECT_EQ(MasterNode::read(node.root + "/log/central_manager.rec"), node.name + "\n");
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        for (const std::string& m : node.mails())
            if (has(m, "Central manager recovery took place")) return true;
        return false;
    }));
    for (const Received& r : c.peer.received()) {
        if (r.command != CMheartbeatCmd) continue;
        EXPECT_TRUE(r.datagram);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.from, node.name);
    }
    // The datagrams went through: no stream heartbeat, no connection at all.
    EXPECT_EQ(c.peer.connectionCount(), 0);
    EXPECT_EQ(a.countOf(CMheartbeatCmd, true) + a.countOf(CMheartbeatCmd, false), 0u);

    // A heartbeat without the datagrams' protection changes nothing.
    StreamSecurity::reset();
    const size_t dropped = count(node.log(), "Datagram from " + a.address + " dropped");
    ASSERT_TRUE(PeerDatagram::sendUdp(node.address.c_str(), node.port("MASTER_DGRAM_PORT"),
                                      Outgoing(CMheartbeatCmd).from(QV_XactMaster).to(QV_XactMaster),
                                      a.address.c_str()));
    ASSERT_TRUE(MasterNode::waitUntil([&] { return count(node.log(), "Datagram from " + a.address + " dropped") > dropped; }))
        << node.log();
    EXPECT_FALSE(has(node.log(), "Received CMheartbeat from machine = " + a.name));
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);

    // The primary is back: its heartbeat is taken as its notification.
    const size_t negotiators = node.startedPids("Quarv_negotiator").size();
    ASSERT_TRUE(PeerDatagram::sendUdp(node.address.c_str(), node.port("MASTER_DGRAM_PORT"),
                                      Outgoing(CMheartbeatCmd).from(QV_XactMaster).to(QV_XactMaster),
                                      a.address.c_str()));
    std::optional<Received> retiring = a.peer.next(CMretiringCmd);
    ASSERT_TRUE(retiring) << node.log();
    EXPECT_FALSE(retiring->datagram);
    EXPECT_TRUE(retiring->body.empty());
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        return has(node.log(), "Alternate central manager " + node.name + " will return to stand-by state\n");
    }));
    const std::string after = node.log();
    EXPECT_TRUE(has(after, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = " + a.name + "\n"));
    EXPECT_TRUE(has(after, "@@@ CMheartbeat machine " + a.name + "\n"));
    EXPECT_TRUE(has(after, "Master::exit_CM_state - about to send CM_RETIRING to " + a.name + "\n"));
    EXPECT_TRUE(has(node.errorLog(), "Alternate Central Manager " + node.name + " will return to stand-by state"));
    EXPECT_EQ(MasterNode::read(node.root + "/log/central_manager.rec"), a.name + "\n");
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        for (const std::string& m : node.mails())
            if (has(m, "Alternate central manager returned to stand-by state")) return true;
        return false;
    }));
    EXPECT_EQ(node.startedPids("Quarv_negotiator").size(), negotiators);
    StreamSecurity::reset();
    node.stop();
}

// Each inbound class from another candidate: its receipt line and its trace;
// requests answered by the active host with its known holder; the sender
// checks.
TEST(MasterFailover, InboundClassesAndTheirSenders) {
    MasterNode node(234);
    OtherMaster b("fwb234", "127.0.0.235"), x("fwx234", "127.0.0.236");
    configure(node, {&b, &x}, node.name + " " + b.name, node.name + " " + b.name);
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    b.listen(node);
    x.listen(node);
    node.start({"-f"});
    ASSERT_TRUE(MasterNode::waitUntil([&] { return b.countOf(RESDheartbeatCmd, true) >= 1; })) << node.log();
    EXPECT_TRUE(b.peer.waitForCount(1, CMheartbeatCmd));
    auto send = [&](const OtherMaster& from, const Outgoing& t) {
        auto conn = PeerConnection::tcp(node.name.c_str(), node.port("MASTER_STREAM_PORT"), from.address.c_str());
        return conn && conn->send(t) && conn->endOfTransmission();
    };
    auto out = [](int command) { return Outgoing(command).from(QV_XactMaster).to(QV_XactMaster); };

    struct Row {
        int command;
        const char* receipt;  // null: none
        const char* word;
        bool with_name;
    } rows[] = {
        {CMrequestCmd, "CMrequestCommandIn::do_command: Received CM_request from machine = ", "CMrequest", false},
        {RESDrequestCmd, "RESDrequestCommandIn::do_command: Received RESD_request from machine = ", "RESDrequest",
         false},
        {RegMgrRequestCmd, nullptr, "RegMgrrequest", false},
        {CMtimeoutCmd, "CMtimeoutCommand::do_command: Received CMtimeout from machine = ", "CMtimeout", true},
        {RESDtimeoutCmd, "RESDtimeoutCommand::do_command: Received RESDtimeout from machine = ", "RESDtimeout", true},
        {RegMgrTimeoutCmd, "RegMgrtimeoutCommand::do_command: Received RegMgrtimeout from machine = ", "RegMgrtimeout",
         true},
        {RegMgrNotifyCmd, "RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = ", "RegMgrnotify",
         true},
        {RegMgrHeartbeatCmd, "RegMgrheartbeatCommandIn::do_command: Received RegMgrheartbeat from machine = ",
         "RegMgrheartbeat", false},
        {RESDheartbeatCmd, "RESDheartbeatCommandIn::do_command: Received RESDheartbeat from machine = ",
         "RESDheartbeat", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.word);
        Outgoing t = out(r.command);
        if (r.with_name) t.putString(b.name);
        const std::string trace = std::string("@@@ ") + r.word + " machine " + b.name + "\n";
        ASSERT_TRUE(send(b, t));
        ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), trace); })) << node.log();
        if (r.receipt) {
            EXPECT_TRUE(has(node.log(), r.receipt + b.name + "\n"));
        }
    }
    // The active host answers each request with its known holder as one
    // string; nothing else in the record.
    for (int answer : {CMnotifyCmd, RESDnotifyCmd}) {
        std::optional<Received> got = b.peer.next(answer);
        ASSERT_TRUE(got) << answer << node.log();
        BodyReader body = got->reader();
        EXPECT_EQ(body.readString(), node.name);
        EXPECT_TRUE(body.ok() && body.atEnd());
    }
    const std::string log = node.log();
    // Time-outs only from this node's daemons; region manager traffic only
    // from a manager of this host's region (it has none).
    EXPECT_TRUE(has(log, "CM_TIMEOUT: Received CMtimeout from machine " + b.name + ", which is not this node."));
    EXPECT_FALSE(has(log, "Received timeout on central manager"));
    EXPECT_TRUE(has(log, "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine " + b.name));
    EXPECT_TRUE(has(log, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine " + b.name));

    // Requests and retiring messages from a host outside the lists, and a
    // notification that would redirect the node to it: logged and ignored.
    ASSERT_TRUE(send(x, out(CMrequestCmd)));
    ASSERT_TRUE(send(x, out(CMretiringCmd)));
    ASSERT_TRUE(send(x, out(CMnotifyCmd).putString(x.name)));
    ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "@@@ CMnotify machine " + x.name + "\n"); }));
    const std::string refused = node.log();
    EXPECT_TRUE(has(refused, "CM_REQUEST: Received CMrequest from machine " + x.name +
                                 ", which is not a candidate of the role."));
    EXPECT_TRUE(has(refused, "CM_RETIRING: Received CMretiring from machine " + x.name));
    EXPECT_TRUE(has(refused, "CM_NOTIFY: Received a notification naming " + x.name + " from machine " + x.name +
                                 ", which cannot send it."));
    EXPECT_FALSE(has(refused, "Switching central manager to " + x.name));
    EXPECT_FALSE(has(refused, "Received CM_retiring from machine = " + x.name));
    // The node's own region manager announcing itself, on a node that
    // cannot manage a region (it has none).
    {
        auto self = PeerConnection::tcp(node.name.c_str(), node.port("MASTER_STREAM_PORT"), node.address.c_str());
        ASSERT_TRUE(self && self->send(out(RegMgrNotifyCmd)) && self->endOfTransmission());
        ASSERT_TRUE(MasterNode::waitUntil([&] {
            return has(node.log(), "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local "
                                   "machine cannot be the region manager for local machine. So I will ginore this "
                                   "notification.\n");
        })) << node.log();
    }
    // A name that cannot be decoded changes nothing.
    ASSERT_TRUE(send(b, out(CMnotifyCmd)));
    ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "CM_NOTIFY: Cannot receive central manager name.\n"); }))
        << node.log();

    // The primary ignores a notification from its alternate, and a retiring
    // message from it recycles the negotiator: it has been active for more
    // than one heartbeat interval.
    // Active for more than one interval: three heartbeats have gone.
    ASSERT_TRUE(b.peer.waitForCount(3, CMheartbeatCmd));
    const size_t negotiators = node.startedPids("Quarv_negotiator").size();
    ASSERT_TRUE(send(b, out(CMnotifyCmd).putString(b.name)));
    ASSERT_TRUE(send(b, out(CMretiringCmd)));
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        return node.startedPids("Quarv_negotiator").size() > negotiators;
    })) << node.log();
    const std::string recycled = node.log();
    EXPECT_TRUE(has(recycled, "CM_NOTIFY: Received new central manager: " + b.name + "\n"));
    EXPECT_TRUE(has(recycled, "Received CM_NOTIFY. CM machine = " + b.name + "\n"));
    EXPECT_FALSE(has(recycled, "Switching central manager to " + b.name));
    EXPECT_TRUE(has(recycled, "CMretiringCommand::do_command:Received CMretiring from machine = " + b.name + "\n"));
    EXPECT_TRUE(has(recycled, "Recycling "));
    EXPECT_TRUE(has(recycled, " due to retiring alternate central manager " + b.name + "\n"));
    StreamSecurity::reset();
    node.stop();
}

// The outbound classes in this process toward peers that play the masters
// of a few hosts on one master stream port.
class OutboundFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-fo-out-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream hosts(dir_ + "/hosts");
        for (int i = 0; i < 4; ++i) hosts << address(i) << " " << host(i) << "\n";
        hosts.close();
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
        port_ = qvtest::freePortBelowEphemeral(address(0).c_str());
        saved_port_ = Machine::master_stream_port;
        Machine::master_stream_port = port_;
        MachineQueue::retry_base_ms = 20;
        MachineQueue::retry_max_ms = 100;
    }
    void TearDown() override {
        Machine::master_stream_port = saved_port_;
        std::filesystem::remove_all(dir_);
    }
    static std::string address(int i) { return "127.0.0." + std::to_string(237 + i); }
    static std::string host(int i) { return "fwo" + std::to_string(237 + i); }
    Machine* machine(int i) { return Machine::get_machine(host(i).c_str()); }
    int listen(Peer& p, int i) { return p.listenTcp(address(i).c_str(), port_); }
    // Failed connections toward a host so far.
    static long failures(Machine* m) { return m->transactionCounter().getData(FAILED_CONNECTIONS); }

    std::string dir_;
    int port_ = 0, saved_port_ = 0;
};

// A heartbeat whose datagram failed goes once more as a stream heartbeat;
// a stream heartbeat that failed is not sent again. A request is never
// retried.
TEST_F(OutboundFixture, HeartbeatFallbackAndRequestsWithoutRetry) {
    Peer p;
    ASSERT_EQ(listen(p, 0), port_);
    Machine* m = machine(0);
    struct Row {
        OutboundTransAction* t;
        size_t stream_heartbeats;  // after its reInit
    } rows[] = {
        {new FailoverHeartbeatOut(CMheartbeatCmd, SockDgram), 1},
        {new FailoverHeartbeatOut(RESDheartbeatCmd, SockStream), 0},
        {new FailoverRequestOut(CMrequestCmd), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t->getCommand());
        r.t->get_ref(nullptr);
        r.t->setMachine(m);
        // A connection that fails on a loaded machine loses both (neither is
        // sent again, by design): only then is the row tried once more.
        size_t before = 0;
        bool arrived = false;
        for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
            const long failed = failures(m);
            before = p.received().size();
            EXPECT_EQ(r.t->reInit(1), OutboundTransAction::DEQUEUE);
            // A request queued after it is the marker: the queue keeps the order.
            ASSERT_TRUE(m->queueStreamMaster(new FailoverRequestOut(RegMgrRequestCmd)));
            arrived = p.waitForCount(before + r.stream_heartbeats + 1);
            if (!arrived && failures(m) == failed) break;
        }
        ASSERT_TRUE(arrived);
        std::vector<Received> got = p.received();
        ASSERT_EQ(got.size(), before + r.stream_heartbeats + 1);
        if (r.stream_heartbeats) {
            EXPECT_EQ(got[before].command, r.t->getCommand());
            EXPECT_FALSE(got[before].datagram);
            EXPECT_TRUE(got[before].body.empty());
        }
        EXPECT_EQ(got.back().command, RegMgrRequestCmd);
        r.t->rel_ref(nullptr);
    }
}

// A retiring message is tried again until the candidate's master listens; a
// notification is tried twice and then dropped; while the master shuts down
// it is dropped at once.
TEST_F(OutboundFixture, RetiringRetriedNotificationTwiceShutdownNever) {
    Machine* r = machine(1);
    ASSERT_TRUE(r->queueStreamMaster(new FailoverRetiringOut(CMretiringCmd)));
    const long before = failures(r);
    ASSERT_TRUE(MasterNode::waitUntil([&] { return failures(r) >= before + 3; }));
    Peer late;
    ASSERT_EQ(listen(late, 1), port_);
    std::optional<Received> got = late.next(CMretiringCmd);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->body.empty());

    Machine* n = machine(2);
    const long n_before = failures(n);
    ASSERT_TRUE(n->queueStreamMaster(new NotifyStreamCommandOut(RoleKind::CentralManager, string("fwo237"))));
    ASSERT_TRUE(MasterNode::waitUntil([&] { return failures(n) >= n_before + 2; }));
    Peer after;
    ASSERT_EQ(listen(after, 2), port_);
    ASSERT_TRUE(n->queueStreamMaster(new FailoverRequestOut(CMrequestCmd)));
    ASSERT_TRUE(after.next(CMrequestCmd));
    EXPECT_EQ(failures(n), n_before + 2);
    for (const Received& x : after.received()) EXPECT_NE(x.command, CMnotifyCmd);

    Master master(1);
    LogCapture log(D_ALWAYS);
    NotifyStreamCommandOut t(RoleKind::ResourceManager, string("fwo237"));
    EXPECT_EQ(t.reInit(1), OutboundTransAction::RETRY);
    EXPECT_EQ(t.reInit(2), OutboundTransAction::DEQUEUE);
    NotifyStreamCommandOut s(RoleKind::RegionManager, string("fwo237"));
    master.shutting_down = Master::SHUTDOWN_ACTIVE;
    EXPECT_EQ(s.reInit(1), OutboundTransAction::DEQUEUE);
    EXPECT_TRUE(has(log.take(), ": Shutdown in progress, transaction will not be retried.\n"));
    master.shutting_down = Master::SHUTDOWN_NOT_ACTIVE;
}

// A notification carries the known holder as one string; the
// version-recording ones release their barrier delivered or not, and the
// oldest version is the lowest known one (a peer of unknown version adds
// none).
TEST_F(OutboundFixture, NotificationBodyBarrierAndOldestVersion) {
    Master master(1);
    Peer p0, p3;
    ASSERT_EQ(listen(p0, 0), port_);
    ASSERT_EQ(listen(p3, 3), port_);
    machine(0)->setVersion(219);
    Machine* unknown = machine(3);
    ASSERT_EQ(unknown->getLastKnownVersion(), -1);
    auto* barrier = new Semaphore(0, 3);
    ASSERT_TRUE(machine(0)->queueStreamMaster(
        new VersionNotifyOut(RoleKind::CentralManager, string("fwo238"), nullptr, barrier)));
    ASSERT_TRUE(unknown->queueStreamMaster(
        new VersionNotifyOut(RoleKind::CentralManager, string("fwo238"), nullptr, barrier)));
    // Nobody listens at host 2 (its earlier peer is gone): tried twice,
    // dropped, and the barrier released all the same.
    ASSERT_TRUE(machine(2)->queueStreamMaster(
        new VersionNotifyOut(RoleKind::CentralManager, string("fwo238"), nullptr, barrier)));
    barrier->p();
    barrier->v();
    delete barrier;
    EXPECT_EQ(master.oldestRESDVersion(), 219);
    for (Peer* p : {&p0, &p3}) {
        std::optional<Received> got = p->next(CMnotifyCmd);
        ASSERT_TRUE(got);
        BodyReader b = got->reader();
        EXPECT_EQ(b.readString(), "fwo238");
        EXPECT_TRUE(b.ok() && b.atEnd());
    }
    master.oldestRESDVersion(225);
    master.oldestRESDVersion(-1);
    EXPECT_EQ(master.oldestRESDVersion(), 219);
}

// A daemon (not a master) whose central manager or resource manager cannot
// be reached tells its node's master once per outage, naming the host.
TEST_F(OutboundFixture, FrameworkTimeoutOncePerOutage) {
    struct Daemon : QvNetProcess {};
    struct Row {
        int command;
        void (QvNetProcess::*set)(MachineQueue*, Machine*);
        int (QvNetProcess::*queue)(OutboundTransAction*);
    } rows[] = {
        {CMtimeoutCmd, &QvNetProcess::setNegotiatorQueue, &QvNetProcess::queueNegotiator},
        {RESDtimeoutCmd, &QvNetProcess::setResourceManagerQueue, &QvNetProcess::queueResourceManager},
    };
    HostResolver::setLocalName(host(3).c_str());
    Peer master;
    ASSERT_EQ(listen(master, 3), port_);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        Daemon d;
        const int role_port = qvtest::freePortBelowEphemeral(address(2).c_str());
        auto* q = new CentralRoleQueue("role", role_port, AfInet, MachineQueue::QV_TOL, r.command);
        q->get_ref();
        Machine* holder = machine(2);
        (d.*r.set)(q, holder);
        auto failed_connections = [&] { return holder->transactionCounter().getData(FAILED_CONNECTIONS); };
        size_t told = 0;
        for (const Received& x : master.received()) told += x.command == r.command;
        // Two failed deliveries: one time-out.
        for (int i = 0; i < 2; ++i) {
            const long before = failed_connections();
            ASSERT_TRUE((d.*r.queue)(new FailoverRequestOut(CMrequestCmd)));
            ASSERT_TRUE(MasterNode::waitUntil([&] { return failed_connections() > before; }));
        }
        ASSERT_TRUE(master.waitForCount(told + 1, r.command));
        EXPECT_EQ(q->timeoutsQueued(), 1);
        std::optional<Received> got = master.next(r.command);
        ASSERT_TRUE(got);
        BodyReader b = got->reader();
        EXPECT_EQ(b.readString(), host(2));
        EXPECT_TRUE(b.ok() && b.atEnd());
        // Delivered once: the next outage is told again.
        {
            Peer role;
            ASSERT_EQ(role.listenTcp(address(2).c_str(), role_port), role_port);
            ASSERT_TRUE((d.*r.queue)(new FailoverRequestOut(CMrequestCmd)));
            ASSERT_TRUE(role.next(CMrequestCmd));
        }
        const long before = failed_connections();
        ASSERT_TRUE((d.*r.queue)(new FailoverRequestOut(CMrequestCmd)));
        ASSERT_TRUE(MasterNode::waitUntil([&] { return failed_connections() > before; }));
        ASSERT_TRUE(master.next(r.command));
        EXPECT_EQ(q->timeoutsQueued(), 2);
        (d.*r.set)(nullptr, nullptr);
        q->rel_ref();
    }
}

// A node whose region is north, with the other masters' machines in it.
void inRegion(MasterNode& node, const std::vector<OtherMaster*>& others, const std::string& managers) {
    node.keywords["REGION_MGR"] = node.fake;
    node.keywords["REGION_MGR_LOG"] = node.root + "/log/RegionMgrLog";
    node.machine_stanza = node.name + "_unused";
    node.admin_extra = node.name + ": type = machine\n  machine_group = frame1\n  schedd_runs_here = true\n"
                                   "  startd_runs_here = true\n  region = north\n";
    for (OtherMaster* o : others)
        node.admin_extra += o->name + ": type = machine\n  machine_group = frame1\n  region = north\n";
    node.admin_extra += "north: type = region\n  region_mgr_list = " + managers + "\n";
    for (OtherMaster* o : others) node.hosts_extra += o->address + " " + o->name + "\n";
}

std::string holderOf(const Received& r) {
    BodyReader b = r.reader();
    std::string h = b.readString();
    return b.ok() && b.atEnd() ? h : "<bad body>";
}

// The role daemons started here announce themselves: the master tells the
// later candidates, its region and its own daemons; a local daemon's
// time-out naming another host than the known holder sends the local
// notifications again.
TEST(MasterFailover, LocalAnnouncementsAndTimeouts) {
    MasterNode node(241);
    OtherMaster b("fwb241", "127.0.0.242"), n("fwn241", "127.0.0.243");
    inRegion(node, {&b, &n}, node.name + " " + b.name);
    node.keywords["CENTRAL_MANAGER_HOST"] = "";
    node.keywords["CENTRAL_MANAGER_LIST"] = node.name + " " + b.name;
    node.keywords["RESOURCE_MGR_LIST"] = node.name + " " + b.name;
    node.keywords["MASTER_DEBUG"] = "0x20000020000";
    node.writeConfiguration();
    setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    b.listen(node, false);
    n.listen(node, false);
    node.control("Quarv_resource_mgr", "announce");
    node.control("Quarv_region_mgr", "announce");
    node.start({"-f"});
    // 193 and 189 from the fake resource manager and region manager.
    for (int command : {RESDnotifyCmd, RegMgrNotifyCmd}) {
        for (OtherMaster* o : {&b, &n}) {
            std::optional<Received> got = o->peer.next(command, 30000);
            ASSERT_TRUE(got) << command << " " << o->name << node.log();
            EXPECT_EQ(holderOf(*got), node.name);
        }
    }
    ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "REGION: region=north"); })) << node.log();
    std::string log = node.log();
    EXPECT_TRUE(has(log, "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding "
                         "notifications to the cluster.\n"));
    EXPECT_TRUE(has(log, " Notifying " + b.name + ", resource manager is " + node.name + "\n"));
    EXPECT_TRUE(has(log, "Notifying " + n.name + ", that resource manager is " + node.name + "\n"));
    EXPECT_TRUE(has(log, "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the "
                         "cluster.\n"));
    EXPECT_TRUE(has(log, "Notifying " + b.name + ", region manager is " + node.name + "\n"));
    EXPECT_TRUE(has(log, "REGION: region=north,active_region_manager=" + node.name + ",region_manager_list=[" +
                             node.name + "," + b.name + "],machine_list=[" + node.name + "," + b.name + "," + n.name +
                             "]\n"))
        << log;
    EXPECT_TRUE(has(log, "sendRESDnotifications end\n"));

    // The fake schedd's 66 naming a host that is not the known holder.
    node.control("Quarv_schedd", "send=66:fwq241");
    ASSERT_FALSE(node.startedPids("Quarv_schedd").empty());
    kill(node.startedPids("Quarv_schedd").back(), SIGUSR1);
    ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "@@@ CMtimeout machine "); })) << node.log();
    ASSERT_TRUE(MasterNode::waitUntil([&] {
        return has(node.log(), "A daemon's central manager \"fwq241\" does not match master's \"" + node.name + "\"\n");
    })) << node.log();
    EXPECT_TRUE(has(node.log(), "CM_TIMEOUT: Received timeout on central manager \"fwq241\"\n"));
    StreamSecurity::reset();
    node.stop();
}

// The central manager's announcement down the tree by the oldest resource
// manager's version: unknown with no other resource manager host (238, and
// the resource manager's own forwarding), 219 (every other machine told
// directly), 220 (left to the resource manager hosts); in simulator mode
// only the local daemons are told.
TEST(MasterFailover, CentralManagerAnnouncementByVersion) {
    struct Row {
        const char* what;
        int resd_version;  // 0: no other resource manager host
        bool simulator;
        bool direct;   // the "oldest resd version" line and a 67 to the node outside the lists
        bool node_told;
    } rows[] = {
        {"this host alone", 0, false, false, true},
        {"oldest 219", 219, false, true, true},
        {"oldest 220", 220, false, false, false},
        {"simulator", 0, true, false, false},
    };
    int k = 244;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MasterNode node(k);
        OtherMaster rm("fwr" + std::to_string(k), "127.0.0." + std::to_string(k + 1)),
            other("fwn" + std::to_string(k), "127.0.0." + std::to_string(k + 2));
        k += 3;
        for (OtherMaster* o : {&rm, &other}) {
            node.hosts_extra += o->address + " " + o->name + "\n";
            node.admin_extra += o->name + ": type = machine\n  machine_group = frame1\n";
        }
        node.keywords["CENTRAL_MANAGER_HOST"] = "";
        node.keywords["CENTRAL_MANAGER_LIST"] = node.name;
        node.keywords["RESOURCE_MGR_LIST"] = r.resd_version ? rm.name + " " + node.name : node.name;
        node.keywords["MASTER_DEBUG"] = "0x20000020000";
        if (r.simulator) node.env_extra = {"QV_SIMULATOR=1"};
        node.writeConfiguration();
        setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
        ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
        rm.listen(node, false);
        other.listen(node, false);
        node.start({"-f"});
        // Listening once it has started its daemons.
        ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_schedd").empty(); })) << node.log();
        auto conn = [&](const std::string& from) {
            return PeerConnection::tcp(node.name.c_str(), node.port("MASTER_STREAM_PORT"), from.c_str());
        };
        if (r.resd_version) {
            // The resource manager host's master speaks its version first.
            auto c = conn(rm.address);
            ASSERT_TRUE(c && c->send(Outgoing(RESDheartbeatCmd).from(QV_XactMaster).to(QV_XactMaster).version(
                                 r.resd_version)) &&
                        c->endOfTransmission());
            ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "@@@ RESDheartbeat machine " + rm.name); }));
        }
        // The local central manager's announcement, then a marker on the same
        // connection: it is served after the announcement has finished.
        auto c = conn(node.address);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(CMnotifyCmd).from(QV_XactCM).to(QV_XactMaster)));
        ASSERT_TRUE(c->send(Outgoing(RegMgrRequestCmd).from(QV_XactMaster).to(QV_XactMaster)));
        c->endOfTransmission();
        ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "@@@ RegMgrrequest machine " + node.name); }))
            << node.log();
        const std::string log = node.log();
        EXPECT_TRUE(has(log, "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding "
                             "notifications to the cluster.\n"));
        // Nothing is read of a local announcement.
        EXPECT_FALSE(has(log, "CM_NOTIFY: Cannot receive central manager name.\n"));
        if (r.resd_version) {
            std::optional<Received> got = rm.peer.next(CMnotifyCmd);
            ASSERT_TRUE(got) << log;
            EXPECT_EQ(holderOf(*got), node.name);
        }
        EXPECT_EQ(has(log, "oldest resd version, 219, is less than corvane, 220.\n"), r.direct) << log;
        // Logged before it is queued, so known by the marker.
        EXPECT_EQ(has(log, "Notifying " + other.name + ", that central manager is " + node.name + "\n"), r.node_told)
            << log;
        if (r.node_told) {
            std::optional<Received> got = other.peer.next(CMnotifyCmd);
            ASSERT_TRUE(got);
            EXPECT_EQ(holderOf(*got), node.name);
        }
        StreamSecurity::reset();
        node.stop();
    }
}

}  // namespace
