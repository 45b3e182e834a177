// The fail-over between masters with the real program: peers play the other
// candidates' masters on addresses of their own, at the masters' ports.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "MasterNode.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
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
        EXPECT_EQ(r.t->reInit(1), OutboundTransAction::DEQUEUE);
        // A request queued after it is the marker: the queue keeps the order.
        const size_t before = p.received().size();
        ASSERT_TRUE(m->queueStreamMaster(new FailoverRequestOut(RegMgrRequestCmd)));
        ASSERT_TRUE(p.waitForCount(before + r.stream_heartbeats + 1));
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

}  // namespace
