// The startd object in this process reporting to peers that play the
// resource manager, the region managers and the node's master on loopback
// addresses of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "config/QvMachineGroupInstance.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/RegionalManagerQueue.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/StartdVerifyNeededOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "thread/tests/LogCapture.h"

namespace {

// Names for the loopback addresses, through the project hosts file.
struct Hosts {
    Hosts() {
        char tmpl[] = "/tmp/qv-hosts-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        std::ofstream(path) << "127.0.0.70 node70\n127.0.0.71 regmgrA\n127.0.0.72 regmgrB\n127.0.0.73 rmhost\n127.0.0.71 startd71\n";
        // The descriptor only reserves the unique name, as the stream opens the file again by its
        // path. That stream is a temporary, so the text is flushed and closed before the variable
        // is set.
        if (fd >= 0) close(fd);
        setenv("QV_HOSTS_FILE", path.c_str(), 1);
        HostResolver::setLocalName("node70");
        // The machines the configuration would know.
        for (const char* h : {"regmgrA", "regmgrB", "rmhost"}) Machine::get_machine(h);
    }
    // Each test declares its Hosts first, so this runs last, after the Node and the peers are gone
    // and nothing of theirs still needs the names.
    ~Hosts() {
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        unlink(path.c_str());
    }
    std::string path;
};

// A startd with its local machine, its group instance and a run policy.
struct Node {
    // The local machine outlives a Node: the first one sets it for the process, and later ones
    // find it and only give it a new group instance and run policy. Settings such as its change
    // bits therefore carry over unless a test resets them.
    Node() {
        m = StartdMachine::local();
        if (m == nullptr) {
            m = static_cast<StartdMachine*>(QvMachine::get_machine("node70"));
            StartdMachine::setLocal(m);
        }
        auto* gi = new QvMachineGroupInstance;
        gi->set_name(string("frame1.1"));
        gi->addMember(m);
        m->set_machine_group_instance(gi);
        auto* p = new QvRunpolicy;
        p->set_max_starters(2);
        m->setCurrentRunpolicy(p);
        m->settings().execute_dir = "/tmp";
    }
    // The body of a destructor runs before the members are destroyed, so the Startd already sees
    // the shutdown flag when its own destructor starts.
    ~Node() { startd.shutting_down = 1; }
    Startd startd{1};
    StartdMachine* m;
};

// The entries of the report's machine part, after its group instance.
std::vector<int> machineEntries(const Received& r) {
    datum d;
    BodyReader b = r.reader();
    if (!b.read([&](QvStream& s) { return s.route(&d) != 0; })) return {-1};
    std::vector<int> out;
    {
        QvStream in(&d, XDR_DECODE);
        // This stream reads from memory and not from the connection, so it is given the route flag
        // of the received message by hand before any element is decoded.
        in.routeFlag(r.route);
        Element* gi = nullptr;
        if (!Element::route_decode(in, gi) || dynamic_cast<QvMachineGroupInstance*>(gi) == nullptr) return {-2};
        Element::discard(gi);
        int type = 0;
        in.route(type);
        // Each entry is a specification number followed by its element, and a zero closes the
        // list. The element has to be decoded even though only the number is kept, because the
        // next number starts where it ends.
        for (int spec = 0; in.route(spec) && spec != 0;) {
            out.push_back(spec);
            Element* e = nullptr;
            if (!Element::route_decode(in, e)) return {-3};
            Element::discard(e);
        }
    }
    // The buffer was allocated while the datum was decoded, so it is freed here, after the inner
    // block has ended the stream that reads from it.
    std::free(d.dptr);
    return out;
}

// Three reports are sent in a row: two reach the resource manager while no region manager is
// known, and the third goes to the region manager after regmgrChange. The queue in use is thus
// chosen at the time of each update.
TEST(Managers, ReportsGoToTheResourceManagerThenToTheRegionManager) {
    Hosts hosts;
    Peer rm, ra;
    int rm_port = rm.listenTcp("127.0.0.73");
    int ra_port = ra.listenTcp("127.0.0.71");
    ra.on(StartdVerifyNeededCmd, [](Exchange& x) { x.answer(0); });
    ASSERT_GT(rm_port, 0);
    ASSERT_GT(ra_port, 0);
    Node n;
    n.startd.setResourceManagerQueue(new MachineStreamQueue("resd", rm_port, AfInet, MachineQueue::QV_TOL),
                                     Machine::get_machine("rmhost"));
    n.m->reset();
    n.m->setChangeBits();
    n.m->refreshAdapterList(1);
    n.m->refreshMachine(true);

    n.startd.update_collector();
    auto first = rm.next(StartdInfoTransaction);
    ASSERT_TRUE(first);
    // The top four bits name the sender and the next four the receiver. In 0x4c000014 these are 4
    // and c; the third report, 0x4b000014, differs only in the receiver, b for the region manager.
    EXPECT_EQ(first->route, 0x4c000014u);
    std::vector<int> got = machineEntries(*first);
    ASSERT_GT(got.size(), 30u);
    EXPECT_EQ(got[0], QV_VarStartdState);
    // The adapter list's place holds the refresh flag, then come the others.
    EXPECT_EQ(got[1], QV_VarRefreshAdapterList);
    EXPECT_TRUE(std::is_sorted(got.begin() + 2, got.end())) << ::testing::PrintToString(got);

    // The next one carries the cleared refresh flags, and what moved.
    n.startd.update_collector();
    auto second = rm.next(StartdInfoTransaction);
    ASSERT_TRUE(second);
    got = machineEntries(*second);
    EXPECT_NE(std::find(got.begin(), got.end(), QV_VarRefreshAdapterList), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), QV_VarMachineRefreshMachine), got.end());

    // A region manager known: the reports and the verification go there.
    Machine* a = Machine::get_machine("regmgrA");
    // A different version is set first, so the 238 found afterwards must come from regmgrChange
    // itself.
    a->setVersion(200);
    n.startd.region_mgr_port = ra_port;
    {
        LogCapture log(0x20000);
        n.startd.regmgrChange(string("regmgrA"));
        EXPECT_NE(log.take().find("No previous region manager found"), std::string::npos);
    }
    EXPECT_EQ(a->getVersion(), 238);
    n.startd.update_collector();
    auto third = ra.next(StartdInfoTransaction);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->route, 0x4b000014u);
    n.startd.queueToManager(new StartdVerifyNeededOutboundTransaction(0));
    auto verify = ra.next(StartdVerifyNeededCmd);
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->route, 0x4b000107u);
    // Both earlier reports were already taken from this peer by next, so anything arriving now
    // would be a third one sent to the wrong manager.
    EXPECT_FALSE(rm.next(StartdInfoTransaction, 200));
}

TEST(Managers, AChangeTellsTheOldRegionManagerByItsVersion) {
    Hosts hosts;
    Peer ra, rb;
    // Region managers listen on one port, each on its own address.
    int port = ra.listenTcp("127.0.0.71");
    ASSERT_GT(port, 0);
    ASSERT_EQ(rb.listenTcp("127.0.0.72", port), port);
    struct Case {
        int old_version;
        bool carries_name;
    } cases[] = {{238, true}, {237, false}};
    for (auto c : cases) {
        Node n;
        n.startd.region_mgr_port = port;
        n.startd.regmgrChange(string("regmgrA"));
        // The version is set after the change to regmgrA, since that call sets it to 238 itself
        // and would overwrite the 237 of the second case.
        Machine::get_machine("regmgrA")->setVersion(c.old_version);
        // The 201 goes out on the queue to A, before the queues move to B.
        n.startd.regmgrChange(string("regmgrB"));
        auto got = ra.next(RemoveStartdMonitoringCmd);
        ASSERT_TRUE(got) << c.old_version;
        BodyReader b = got->reader();
        if (c.carries_name) {
            EXPECT_EQ(b.readString(), "regmgrA");
        }
        // With 238 the body holds the old manager's name and nothing more; with 237 nothing has
        // been read yet, so being at the end means the body has no content.
        EXPECT_TRUE(b.ok() && b.atEnd());
        EXPECT_EQ(n.startd.regionManagerName(), "regmgrB");

        // The same name again: no 201, the queues are set again.
        n.startd.regmgrChange(string("regmgrB"));
        EXPECT_FALSE(rb.next(RemoveStartdMonitoringCmd, 300));
    }
}

// The limit is exceeded only by more than regmgr_timeout: with 10 set, 10 seconds of silence log
// nothing and 11 send the master a message naming the region manager.
TEST(Managers, ASilentRegionManagerIsReportedToTheMaster) {
    Hosts hosts;
    Peer master;
    int mport = master.listenTcp("127.0.0.70");
    ASSERT_GT(mport, 0);
    int saved = Machine::master_stream_port;
    Machine::master_stream_port = mport;
    Node n;
    n.startd.regmgr_timeout = 10;
    {
        LogCapture log(0x1);
        n.startd.regmgrRecovery(string("regmgrA"), 10);
        EXPECT_EQ(log.take().find("timed out"), std::string::npos);
        n.startd.regmgrRecovery(string("regmgrA"), 11);
        EXPECT_NE(log.take().find("regmgrRecovery: Region Manager \"regmgrA\" timed out after 11 seconds.\n"),
                  std::string::npos);
    }
    auto got = master.next(RegMgrTimeoutCmd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reader().readString(), "regmgrA");

    // Through the queue: a region manager that does not answer.
    Peer dead;
    // Listening and then stopping yields a port number on which nothing answers any more.
    int dport = dead.listenTcp("127.0.0.72");
    dead.stop();
    // Static storage lets the lambda read the variable without a capture, and the test can then
    // move the queue's clock without sleeping.
    static time_t now = 1000;
    RegionalManagerQueue::clock = [] { return now; };
    n.startd.region_mgr_port = dport;
    n.startd.regmgrChange(string("regmgrB"));
    // The jump of 60 seconds comes after the queue is set up and before the transaction is queued,
    // so the silence is well over the limit of 10.
    now += 60;
    n.startd.queueRegionalManager(new StartdVerifyNeededOutboundTransaction(0));
    auto timeout = master.next(RegMgrTimeoutCmd);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->reader().readString(), "regmgrB");
    // The clock and the master's port are shared by the whole process, so both are put back for
    // the tests that follow.
    RegionalManagerQueue::clock = [] { return ::time(nullptr); };
    Machine::master_stream_port = saved;
}

}  // namespace

namespace {

// The two peers for the schedd sit on one address, so only the port tells which queue was used:
// version 2 goes to the ordinary port, version 3 to the status port.
TEST(Queues, StatusByVersionAndOneOffStartdQueues) {
    Hosts hosts;
    Peer schedd, status, other;
    int sport = schedd.listenTcp("127.0.0.72");
    int tport = status.listenTcp("127.0.0.72");
    int oport = other.listenTcp("127.0.0.71");
    ASSERT_TRUE(sport > 0 && tport > 0 && oport > 0);
    // Answered, so that no sender waits out its time-out.
    for (Peer* p : {&schedd, &status, &other})
        p->on(StartdVerifyNeededCmd, [](Exchange& x) { x.answer(0); });
    QvMachine::schedd_stream_port = sport;
    QvMachine::schedd_status_port = tport;
    Node n;
    struct Case {
        const char* host;
        int version;
        bool to_status;
    } cases[] = {{"regmgrB", 2, false}, {"regmgrB", 3, true}};
    for (auto c : cases) {
        QvMachine* m = QvMachine::get_machine(c.host);
        m->setVersion(c.version);
        m->queueStatus(new StartdVerifyNeededOutboundTransaction(0));
        Peer& want = c.to_status ? status : schedd;
        Peer& not_want = c.to_status ? schedd : status;
        EXPECT_TRUE(want.next(StartdVerifyNeededCmd, 5000))
            << c.version << " schedd " << schedd.received().size() << " status " << status.received().size()
            << " last known " << m->getLastKnownVersion();
        // The other peer is watched as well, since a transaction sent to both ports would satisfy
        // the check above.
        EXPECT_FALSE(not_want.next(StartdVerifyNeededCmd, 200)) << c.version;
    }
    QvMachine::schedd_stream_port = -1;
    QvMachine::schedd_status_port = -1;

    // One transaction to another startd, over a queue of its own.
    StartdMachine::startd_stream_port = oport;
    auto* a = dynamic_cast<StartdMachine*>(QvMachine::get_machine("startd71"));
    ASSERT_NE(a, nullptr);
    a->queueSingleStartdTx(new StartdVerifyNeededOutboundTransaction(0));
    EXPECT_TRUE(other.next(StartdVerifyNeededCmd));
    StartdMachine::startd_stream_port = Startd::DefaultStreamPort;
}

}  // namespace
