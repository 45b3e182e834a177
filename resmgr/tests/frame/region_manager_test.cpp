// The region managers' messages against an in-process resource manager:
// peers play region managers listed in their regions (and one that is
// not), a cluster of five nodes in two regions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameKit.h"
#include "config/HeartbeatStatusForm.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "resmgr/RegionManagerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/Element.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/tests/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using framekit::drained;
using framekit::endingInteger;
using framekit::query;

// r1: managers rg60 (primary) and rg61, nodes rg62 to rg64 in group g1.
// r2: manager rg67, node rg66. rg65 is in no region.
const char* const kAdmin =
    "rmnode: type = machine\n"
    "rg60: type = machine\n  region = r1\n"
    "rg61: type = machine\n  region = r1\n"
    "rg62: type = machine\n  region = r1\n  machine_group = g1\n"
    "rg63: type = machine\n  region = r1\n  machine_group = g1\n"
    "rg64: type = machine\n  region = r1\n  machine_group = g1\n"
    "rg65: type = machine\n"
    "rg66: type = machine\n  region = r2\n  machine_group = g1\n"
    "rg67: type = machine\n  region = r2\n"
    "g1: type = machine_group\n"
    "r1: type = region\n  region_mgr_list = rg60 rg61\n"
    "r2: type = region\n  region_mgr_list = rg67\n";

class RegionManagers : public testing::Test {
protected:
    // The order matters: names must resolve and the local name must be set before the
    // configuration is read, and the configuration must be there before a peer can connect. A
    // failed ASSERT_ leaves SetUp and skips the test body, but TearDown still runs.
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from
        // overwriting each other's hosts file.
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmregion-hosts-" + std::to_string(getpid()));
        {
            // The enclosing block closes the stream, so the file is complete on disk before
            // QV_HOSTS_FILE names it.
            std::ofstream h(hosts_);
            for (int n = 60; n < 70; ++n) h << "127.0.0." << n << " rg" << n << "\n";
            h << "127.0.0.70 cmhost\n127.0.0.1 rmnode\n";
        }
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        d_ = std::make_unique<ResMgrDaemon>();
        d_->registerCommands();
        files_.config("ADMIN_FILE = Quarv_admin\nRELEASEDIR = /tmp\n");
        files_.admin(kAdmin);
        HostResolver::setLocalName("rmnode");
        QvConfigReader::install();
        ASSERT_EQ(QvConfigReader::read(cfg_), 1);
        ASSERT_NE(QvConfig::this_cluster, nullptr);
        // Port 0 lets the system choose a free port. The number is known once the listener has
        // started, which is why port_ is read back afterwards.
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d_->startListener(li), 0);
        port_ = li->port();
    }
    // The daemon goes first, while the configuration and names it works with still exist. The
    // cluster pointer, the local name and the environment variable belong to the whole process and
    // would otherwise carry over into the next test.
    void TearDown() override {
        d_.reset();
        QvConfigReader::reset();
        QvConfig::this_cluster = nullptr;
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    std::unique_ptr<PeerConnection> connect(int n) {
        const std::string from = "127.0.0." + std::to_string(n);
        return PeerConnection::tcp("127.0.0.1", port_, from.c_str(), 20);
    }
    // Gives the daemon's own record for rg<n>, so a change a test makes here is seen by the
    // daemon. The cast yields null when there is no such record; the tests pass numbers from the
    // configuration and use the result unchecked.
    static ResMgrMachine* rec(int n) {
        return dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(("rg" + std::to_string(n)).c_str()));
    }
    // The caller has to give the region back with rel_ref(), as active() and setActive() do.
    static QvRegion* region(const char* name) { return QvConfig::this_cluster->getRegion(name); }
    // The name is copied into a local string before the region is released, so the result does not
    // depend on the region any more.
    static std::string active(const char* name) {
        QvRegion* r = region(name);
        string a;
        r->get_activeRegMgr(a);
        r->rel_ref();
        return a.data();
    }
    // Sets the starting point that the tests compare with later: which manager the region holds as
    // active before a message arrives.
    static void setActive(const char* name, const char* host) {
        QvRegion* r = region(name);
        r->set_activeRegMgr(host);
        r->rel_ref();
    }
    // An adapter with an IPv4 address and netmask (or without either).
    static QvAdapter* adapter(const char* name, HeartbeatStatus_t hb, bool addressed = true) {
        auto* a = new QvAdapter(name);
        a->setInterfaceName(name);
        if (addressed) {
            a->setInterfaceAddress("10.1.0.1");
            a->setInterfaceNetmask("255.255.0.0");
        }
        a->setAdapterHeartbeatStatusValue(hb);
        return a;
    }
    static HeartbeatStatus_t hbOf(QvMachine* m, const char* adapter_name) {
        // A missing adapter comes back as -1 cast to the status type, so the comparison in the
        // test reports it instead of the helper dereferencing null.
        QvAdapter* a = m->adapterList().find(adapter_name);
        return a ? a->adapterHeartbeatStatusValue() : static_cast<HeartbeatStatus_t>(-1);
    }

    ConfigFiles files_;
    QvConfig cfg_;
    std::unique_ptr<ResMgrDaemon> d_;
    int port_ = 0;
    std::filesystem::path hosts_;
};

// The connection's next answer is the query's: what came before it has
// been received and queued; then the conversation ends.
void finish(PeerConnection& c) {
    // ASSERT_TRUE returns from the function it stands in. A failed send therefore ends finish()
    // and is recorded, but the calling test goes on.
    ASSERT_TRUE(c.send(query()));
    EXPECT_EQ(endingInteger(c), 2);
    c.endOfTransmission();
}

// One counted byte string holding bytes.
Outgoing buffered(int command, const std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> padded(bytes);
    // The count tells the true length while the bytes on the wire are filled with zeros to a
    // multiple of four, as XDR wants it. Five bytes give (5 + 3) / 4 * 4 = 8, eight bytes stay
    // eight, and an empty buffer stays empty.
    padded.resize((bytes.size() + 3) / 4 * 4, 0);
    return Outgoing(command)
        .from(QV_XactRegMgr)
        .to(QV_XactResd)
        .putUInt(static_cast<unsigned>(bytes.size()))
        .putRaw(padded);
}

// Copies the bytes and leaves the datum alone; its buffer still has to be freed by the caller.
std::vector<unsigned char> bytesOf(const datum& d) {
    return std::vector<unsigned char>(d.dptr, d.dptr + d.dsize);
}

// The heartbeat status buffer for machines, in the form.
std::vector<unsigned char> heartbeatBuffer(const std::vector<QvMachine*>& machines) {
    datum d;
    EXPECT_EQ(HeartbeatStatusForm::encode(machines, d), 1);
    std::vector<unsigned char> b = bytesOf(d);
    // The encoder's buffer is released with free() once its bytes are copied; the returned vector
    // owns its own storage.
    free(d.dptr);
    return b;
}

// A buffer that announces count machines, holds the entries of machines
// and then, when bad_name, a string length far beyond the buffer.
std::vector<unsigned char> heartbeatBuffer(int count, const std::vector<QvMachine*>& machines, bool bad_name) {
    datum d;
    {
        QvStream s(&d, XDR_ENCODE);
        s.routeFlag(HeartbeatStatusForm::RouteWord);
        // The count is written as given and is not checked against the size of machines. That is
        // how a test can announce 0x7fffffff machines and supply two.
        EXPECT_TRUE(s.route(count));
        for (QvMachine* m : machines) {
            EXPECT_EQ(HeartbeatStatusForm::encodeEntry(s, *m), 1);
        }
        int length = 0x7ffffff0;
        if (bad_name) {
            EXPECT_TRUE(s.route(length));
        }
        // The flush has to come before the block ends and the datum is read, so that what the
        // stream still holds is in the buffer.
        EXPECT_TRUE(s.xdrbuf_flush());
    }
    std::vector<unsigned char> b = bytesOf(d);
    free(d.dptr);
    return b;
}

// Four rows come from rg65, which is configured but in no region_mgr_list. The last comes from
// rg67, which is in r2's list and so gets past that check, and is refused because the announced
// region is r1. The expected log line tells the two refusals apart.
TEST_F(RegionManagers, APeerInNoRegionManagerListIsRefusedEveryMessage) {
    const std::vector<unsigned char> eight(8, 0);
    QvRegion sent("r1");
    struct Row {
        const char* what;
        int peer;
        Outgoing request;
        const char* logged;
    } rows[] = {
        {"206", 65, buffered(SendHeartbeatStatusCmd, eight),
         "HeartbeatStatus from rg65 refused: the machine is in no region's region manager list.\n"},
        {"228", 65, buffered(ForwardStartdInfoTransaction, eight),
         "ForwardStartdInfo from rg65 refused: the machine is in no region's region manager list.\n"},
        {"208", 65, Outgoing(RegmgrInfoTransaction).from(QV_XactRegMgr).to(QV_XactResd),
         "RegionMgrInfo from rg65 refused: the machine is in no region's region manager list.\n"},
        {"189", 65,
         Outgoing(RegMgrNotifyCmd).from(QV_XactRegMgr).to(QV_XactResd).put([&](QvStream& s) {
             // route() takes a reference to an Element pointer, so the address needs a named
             // variable. The lambda holds sent by reference, so sent has to outlive the request.
             Element* e = &sent;
             return s.route(e) != 0;
         }),
         "RegMgrNotifyCmd from rg65 refused: the machine is in no region's region manager list.\n"},
        // A region manager of another region.
        {"189 of r1 from r2's manager", 67,
         Outgoing(RegMgrNotifyCmd).from(QV_XactRegMgr).to(QV_XactResd).put([&](QvStream& s) {
             Element* e = &sent;
             return s.route(e) != 0;
         }),
         "RegMgrNotifyCmd from rg67 refused: the machine is not a region manager of region r1.\n"},
    };
    // Gives r1 a known active manager, so that the check after the loop can show that neither
    // refused announcement replaced it.
    setActive("r1", "rg60");
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log(D_ALWAYS);
        // The counter is shared beyond this message, so the test compares it with its value just
        // before the connection rather than with zero.
        const int queued0 = ResMgrLocalQueue::queuedCount.load();
        auto conn = connect(r.peer);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(r.request));
        // Nothing answered: the next answer on the connection is the query's.
        ASSERT_TRUE(conn->send(query()));
        EXPECT_EQ(endingInteger(*conn), 2);
        conn->endOfTransmission();
        EXPECT_EQ(ResMgrLocalQueue::queuedCount.load(), queued0);
        EXPECT_NE(log.take().find(r.logged), std::string::npos);
        // The sender's record exists even for rg65, so this shows that a refused message did not
        // mark it as a running region manager either.
        EXPECT_FALSE(rec(r.peer)->isSet(ResMgrMachine::REGMGR_UP));
    }
    EXPECT_EQ(active("r1"), "rg60");
}

// Applying works entry by entry: whatever was decoded before a bad entry stays applied, and the
// rest of the buffer is given up. An unknown machine is no bad entry; its status is read to keep
// the position in the buffer, and the machines after it are still applied.
TEST_F(RegionManagers, HeartbeatStatusAppliesTheFormUpToTheFirstBadName) {
    ResMgrMachine* m62 = rec(62);
    ResMgrMachine* m63 = rec(63);
    ResMgrMachine* m64 = rec(64);
    for (ResMgrMachine* m : {m62, m63, m64}) {
        m->addAdapter(adapter("en0", HB_UP));
        // The daemon's records hold 4 CPUs and the senders' views hold 99. Finding 4 afterwards
        // shows that the heartbeat form was applied and not a whole machine record.
        m->set_cpus(4);
        m->set_startd_state("Idle");
    }
    // The region manager's view: heartbeats down, and a value the form does
    // not carry.
    QvMachine v62("rg62"), v63("rg63"), v64("rg64"), stranger("nosuchnode");
    for (QvMachine* v : {&v62, &v63, &v64, &stranger}) {
        v->addAdapter(adapter("en0", HB_DOWN));
        v->setMachineHeartbeatStatusValue(HB_DOWN);
        v->set_cpus(99);
    }
    // The rows share three records. Putting the machine and adapter status back to HB_UP means
    // that an HB_DOWN found after a row came from that row.
    auto reset = [&] {
        for (ResMgrMachine* m : {m62, m63, m64}) {
            m->adapterList().find("en0")->setAdapterHeartbeatStatusValue(HB_UP);
            m->setMachineHeartbeatStatusValue(HB_UP);
        }
    };
    // In the row with the bad third name the buffer announces 3 machines and holds rg62 and rg63,
    // then a length of 0x7ffffff0. Entries 0 and 1 are applied, entry 2 fails, and rg64 keeps
    // HB_UP. A count of 0x7fffffff with two entries stops at the same index, through the end of
    // the buffer.
    struct Row {
        const char* what;
        std::vector<unsigned char> buffer;
        std::vector<bool> applied;  // rg62, rg63, rg64
        const char* logged;
    } rows[] = {
        {"count 0", heartbeatBuffer({}), {false, false, false},
         "HeartbeatStatusLocalTransaction: Routed machine count(0) from regional manager at rg60.\n"},
        {"bad third name", heartbeatBuffer(3, {&v62, &v63}, true), {true, true, false},
         "HeartbeatStatusLocalTransaction: Failed to extract machine name(2) from buffer.\n"},
        {"count beyond the buffer", heartbeatBuffer(0x7fffffff, {&v62, &v63}, false), {true, true, false},
         "HeartbeatStatusLocalTransaction: Failed to extract machine name(2) from buffer.\n"},
        {"unknown name read into a scratch record", heartbeatBuffer({&v62, &stranger, &v64}), {true, false, true},
         "HeartbeatStatusLocalTransaction: machine nosuchnode is not known here; its status is read and dropped.\n"},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        LogCapture log(D_ALWAYS);
        auto conn = connect(60);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(buffered(SendHeartbeatStatusCmd, r.buffer)));
        // The answer is 1 in every row, malformed buffers included. It tells that the message was
        // received, not that its contents could be applied.
        EXPECT_EQ(conn->readAck(), 1);
        finish(*conn);
        // The status is applied from the sender's local queue, after the acknowledgement. Without
        // waiting for that queue to empty, the checks below could read the records too early.
        ASSERT_TRUE(drained(rec(60)));
        const ResMgrMachine* ms[] = {m62, m63, m64};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i + 62);
            ResMgrMachine* m = const_cast<ResMgrMachine*>(ms[i]);
            EXPECT_EQ(hbOf(m, "en0"), r.applied[i] ? HB_DOWN : HB_UP);
            EXPECT_EQ(m->machineHeartbeatStatusValue(), r.applied[i] ? HB_DOWN : HB_UP);
            EXPECT_EQ(m->cpus(), 4) << "outside the form";
            // Still one adapter: the incoming en0 updated the existing one by name and was not
            // added beside it.
            EXPECT_EQ(m->adapterList().size(), 1);
        }
        EXPECT_NE(log.take().find(r.logged), std::string::npos);
    }
}

// A heartbeat that is up brings a Down startd back to Idle in the rows with PowerAutoS3 and
// PowerStateS2W. With PowerManualS3 and PowerWorking the state stays Down, and in the PowerWorking
// row the STARTD_UP flag that was set before is cleared.
TEST_F(RegionManagers, HeartbeatStatusOfADownStartdByPowerState) {
    struct Row {
        PowerStates power;
        bool startd_up;
        const char* state_after;
        bool up_after;
    } rows[] = {
        {PowerAutoS3, true, "Idle", true},  {PowerStateS2W, true, "Idle", true},
        {PowerManualS3, false, "Down", false}, {PowerWorking, true, "Down", false},
    };
    ResMgrMachine* m = rec(62);
    QvMachine v62("rg62");
    v62.setMachineHeartbeatStatusValue(HB_UP);
    const std::vector<unsigned char> buffer = heartbeatBuffer({&v62});
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.power));
        m->PowerFlags(r.power);
        // State and flag are set anew for each row, because the row before may have left the
        // machine Idle or cleared its flag.
        m->set_startd_state("Down");
        if (r.startd_up)
            m->setFlag(ResMgrMachine::STARTD_UP);
        else
            m->clearFlag(ResMgrMachine::STARTD_UP);
        // The sender is rg61, the second in r1's list: heartbeat status is taken from a listed
        // manager that is not the first one.
        auto conn = connect(61);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(buffered(SendHeartbeatStatusCmd, buffer)));
        EXPECT_EQ(conn->readAck(), 1);
        finish(*conn);
        ASSERT_TRUE(drained(rec(61)));
        EXPECT_EQ(std::string(m->startd_state().data()), r.state_after);
        EXPECT_EQ(m->isSet(ResMgrMachine::STARTD_UP), r.up_after);
    }
}

// The answer is 1 for a sender that is both the region's active manager and marked up, and -1
// otherwise. The version decides whether an answer is sent at all: 225, 232 and 238 get one, 222,
// 230 and 231 do not. The time stamp follows the up mark alone, so rg61 is stamped although it is
// answered -1, and a sender at 230 is stamped although it hears nothing.
TEST_F(RegionManagers, SignOfLifeAnswerRuleVersionGateAndStamp) {
    // Zero can stand for "no answer" because the answers in the table are 1 and -1.
    enum { None = 0 };
    struct Row {
        const char* what;
        int sender;
        bool up;
        int version;
        int answer;  // None: no answer
        bool stamped;
    } rows[] = {
        {"the active one, up", 60, true, 238, 1, true},
        {"the active one, marked down", 60, false, 238, -1, false},
        {"another, up", 61, true, 238, -1, true},
        {"another, marked down", 61, false, 238, -1, false},
        {"the active one at 225", 60, true, 225, 1, true},
        {"the active one at 230", 60, true, 230, None, true},
        {"the active one at 231", 60, true, 231, None, true},
        {"the active one at 222", 60, true, 222, None, true},
        {"the active one at 232", 60, true, 232, 1, true},
    };
    setActive("r1", "rg60");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ResMgrMachine* m = rec(r.sender);
        if (r.up)
            m->setFlag(ResMgrMachine::REGMGR_UP);
        else
            m->clearFlag(ResMgrMachine::REGMGR_UP);
        // A stamp of 1000 lies decades in the past, so an untouched stamp cannot be mistaken for
        // one just written.
        m->set_regmgr_time_stamp(1000);
        auto conn = connect(r.sender);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Outgoing(RegmgrInfoTransaction).from(QV_XactRegMgr).to(QV_XactResd).version(r.version)));
        // In the rows without an answer nothing may be read here. The query that follows then
        // proves the silence, since its answer has to be the next one on the connection.
        if (r.answer != None) {
            EXPECT_EQ(conn->readAck(), r.answer);
        }
        ASSERT_TRUE(conn->send(query().version(r.version)));
        EXPECT_EQ(endingInteger(*conn), 2);
        conn->endOfTransmission();
        if (r.stamped) {
            // The minute of slack allows for a slow run; the old stamp of 1000 still fails the
            // comparison by far.
            EXPECT_GE(m->get_regmgr_time_stamp(), static_cast<int>(time(nullptr)) - 60);
        } else {
            EXPECT_EQ(m->get_regmgr_time_stamp(), 1000);
        }
        EXPECT_EQ(active("r1"), "rg60");
    }
}

// Marking the sender up and resetting adapters are separate effects. The primary announcing itself
// while already up is logged as spurious and gets no new stamp, yet r1's adapters go back to
// HB_UNKNOWN. An announcement for a region the cluster lacks does neither.
TEST_F(RegionManagers, AnnouncementMarksUpAndResetsTheRegionsAdapters) {
    // The adapters: addressed ones of r1 go to HB_UNKNOWN, an unaddressed
    // one and r2's stay; an aggregate's managed adapters are reset.
    auto* agg = new QvAggregateAdapter("bond0");
    agg->managedAdapters().add(adapter("eth1", HB_DOWN));
    rec(62)->addAdapter(adapter("en0", HB_DOWN));
    rec(62)->addAdapter(agg);
    rec(63)->addAdapter(adapter("en0", HB_DOWN, false));
    rec(66)->addAdapter(adapter("en0", HB_DOWN));
    // Restores the two adapters that a row may change. The one inside bond0 has to be reached
    // through the aggregate, and the cast relies on bond0 having been added as an aggregate above.
    auto reset = [] {
        rec(62)->adapterList().find("en0")->setAdapterHeartbeatStatusValue(HB_DOWN);
        static_cast<QvAggregateAdapter*>(rec(62)->adapterList().find("bond0"))
            ->managedAdapters()
            .find("eth1")
            ->setAdapterHeartbeatStatusValue(HB_DOWN);
    };
    struct Row {
        const char* what;
        int sender;
        const char* region;
        bool primary_up;
        const char* logged;
        bool marked_up;
        bool reset;
    } rows[] = {
        {"the primary while up", 60, "r1", true,
         "REGION_MGR_NOTIFY: region r1: Spurious notification received from rg60 while active region manager rg60 is "
         "UP.\n",
         false, true},
        {"the second one", 61, "r1", true, "active region manager rg61 is now UP.\n", true, true},
        {"the primary while down", 60, "r1", false, "active region manager rg60 is now UP.\n", true, true},
        {"a region the cluster lacks", 60, "r9", true,
         "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine rg60, but there is no region "
         "definition for r9 on Resource Manager machine.\n",
         false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        reset();
        setActive("r1", "rg60");
        // Both flags are cleared before the primary's is set, because a row that marked rg61 up
        // would otherwise leave it up for the next. In the second row rg60 is up and rg61 still
        // takes over as the active manager.
        for (int n : {60, 61}) rec(n)->clearFlag(ResMgrMachine::REGMGR_UP);
        if (r.primary_up) rec(60)->setFlag(ResMgrMachine::REGMGR_UP);
        ResMgrMachine* sender = rec(r.sender);
        sender->set_regmgr_time_stamp(1000);
        QvRegion sent(r.region);
        // These two values travel inside the announced region. Finding 45 and 5 in the cluster's
        // own r1 afterwards shows that they were taken over from the message.
        sent.set_adapterHeartbeatInterval(45);
        sent.set_adapterHeartbeatRetries(5);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        auto conn = connect(r.sender);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Outgoing(RegMgrNotifyCmd).from(QV_XactRegMgr).to(QV_XactResd).put([&](QvStream& s) {
            Element* e = &sent;
            return s.route(e) != 0;
        })));
        ASSERT_TRUE(conn->send(query()));
        EXPECT_EQ(endingInteger(*conn), 2);
        conn->endOfTransmission();
        const std::string text = log.take();
        EXPECT_NE(text.find(r.logged), std::string::npos) << text;
        if (r.marked_up) {
            EXPECT_TRUE(sender->isSet(ResMgrMachine::REGMGR_UP));
            EXPECT_GT(sender->get_regmgr_time_stamp(), 1000);
            EXPECT_EQ(active("r1"), sender->name().data());
        } else {
            EXPECT_EQ(sender->get_regmgr_time_stamp(), 1000);
            // An ignored announcement leaves the flag as the row set it. Both rows that end here
            // were sent by rg60 with the flag set, so it is still set.
            EXPECT_EQ(sender->isSet(ResMgrMachine::REGMGR_UP), r.primary_up && r.sender == 60);
        }
        const HeartbeatStatus_t want = r.reset ? HB_UNKNOWN : HB_DOWN;
        EXPECT_EQ(hbOf(rec(62), "en0"), want);
        EXPECT_EQ(static_cast<QvAggregateAdapter*>(rec(62)->adapterList().find("bond0"))
                      ->managedAdapters()
                      .find("eth1")
                      ->adapterHeartbeatStatusValue(),
                  want);
        EXPECT_EQ(hbOf(rec(63), "en0"), HB_DOWN) << "no address";
        EXPECT_EQ(hbOf(rec(66), "en0"), HB_DOWN) << "another region";
        if (r.reset) {
            QvRegion* r1 = region("r1");
            EXPECT_EQ(r1->get_adapterHeartbeatInterval(), 45);
            EXPECT_EQ(r1->get_adapterHeartbeatRetries(), 5);
            // The defaults are put back so that the next row has to bring 45 and 5 in with its own
            // message.
            r1->set_adapterHeartbeatInterval(QvRegion::DefaultHeartbeatInterval);
            r1->set_adapterHeartbeatRetries(QvRegion::DefaultHeartbeatRetries);
            r1->rel_ref();
        }
    }
}

// The region manager's 228: g1 (known here) carries rg62, gnew (unknown)
// carries rg66.
std::vector<unsigned char> forwardedGroups() {
    // The groups hold references on their members: these live by theirs.
    auto* v62 = new QvMachine("rg62");
    auto* v66 = new QvMachine("rg66");
    // These references keep the two machines alive when the groups go out of scope and drop
    // theirs. They are given back at the end, after the encoded bytes have been copied.
    v62->get_ref();
    v66->get_ref();
    v62->set_cpus(7);
    v66->set_cpus(5);
    std::vector<unsigned char> out;
    {
        QvMachineGroup g1("g1"), gnew("gnew");
        g1.addMember(v62);
        gnew.addMember(v66);
        datum d;
        {
            QvStream s(&d, XDR_ENCODE);
            s.routeFlag(0xBC0000E4u);
            // The layout is a name followed by its group, repeated, and the name END as the
            // terminator. The strings are variables because route() takes them by reference.
            string n1("g1"), n2("gnew"), end("END");
            Element* e1 = &g1;
            Element* e2 = &gnew;
            EXPECT_TRUE(s.route(n1) && s.route(e1) && s.route(n2) && s.route(e2) && s.route(end) && s.xdrbuf_flush());
        }
        out = bytesOf(d);
        free(d.dptr);
    }
    v62->rel_ref();
    v66->rel_ref();
    return out;
}

TEST_F(RegionManagers, ForwardedGroupsAreAppliedAndPassedOnToTheCentralManager) {
    Peer cm;
    const int cm_port = cm.listenTcp("127.0.0.70");
    ASSERT_GT(cm_port, 0);
    Machine* cmm = Machine::get_machine("cmhost");
    cmm->setVersion(238);
    d_->setCollectorQueue(new MachineStreamQueue("collector", cm_port, AfInet, MachineQueue::QV_TOL), cmm);
    const std::vector<unsigned char> bytes = forwardedGroups();
    // Without S3 support the received bytes are passed on as they came. With it the groups are
    // encoded again, and gnew, which the configuration does not know, is left out.
    for (bool s3 : {false, true}) {
        SCOPED_TRACE(s3 ? "S3 support" : "no S3 support");
        d_->_s3_support = s3;
        // Both passes send the same bytes, so the CPU counts are set to 1 first. The 7 and the 5
        // found below then come from the current pass.
        rec(62)->set_cpus(1);
        rec(66)->set_cpus(1);
        auto conn = connect(60);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(buffered(ForwardStartdInfoTransaction, bytes)));
        finish(*conn);
        ASSERT_TRUE(drained(rec(60)));
        EXPECT_EQ(rec(62)->cpus(), 7);
        EXPECT_EQ(rec(66)->cpus(), 5) << "an unknown group is applied too";
        // Each decoded machine's own post-decode check took it in as
        // forwarded data.
        EXPECT_TRUE(rec(62)->isSet(ResMgrMachine::ACTIVE));
        EXPECT_EQ(rec(62)->my_region_manager, rec(60));
        std::optional<Received> got = cm.next(ForwardStartdInfoTransaction);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->route, 0xC30000E4u);
        BodyReader body = got->reader();
        const unsigned n = body.readUInt();
        ASSERT_TRUE(body.ok());
        // With this bound, the resize below can cut but not lengthen. If n is 10 and 12 bytes are
        // left, the last two are padding and are dropped, which makes inner comparable with the
        // bytes sent.
        ASSERT_LE(n, body.left());
        std::vector<unsigned char> inner(body.bytes().end() - static_cast<long>(body.left()), body.bytes().end());
        inner.resize(n);
        if (!s3) {
            EXPECT_EQ(inner, bytes) << "the region manager's bytes unchanged";
            continue;
        }
        // Only g1, then END, after the memory record's fragment header.
        ASSERT_GT(inner.size(), 4u);
        BodyReader groups(std::vector<unsigned char>(inner.begin() + 4, inner.end()));
        EXPECT_EQ(groups.readString(), "g1");
        // Decoding has to consume exactly the group's bytes; otherwise the END read next would
        // start in the wrong place.
        EXPECT_TRUE(groups.read([](QvStream& s) {
            QvMachineGroup g("decoded");
            Element* e = &g;
            return s.route(e) != 0;
        }));
        EXPECT_EQ(groups.readString(), "END");
        EXPECT_TRUE(groups.ok() && groups.atEnd());
    }
    // The peer is a local of this test and is gone before TearDown destroys the daemon, so the
    // daemon's queue to it is taken away here.
    d_->setCollectorQueue(nullptr, nullptr);
}

// A 228 whose groups claim more than the buffer holds (cut short in its
// second group, or after its first bytes): the daemon applies what decoded
// and serves the next message, which applies whole.
TEST_F(RegionManagers, ForwardedGroupsCutShortEndNothingButTheirOwnApply) {
    d_->_s3_support = false;
    const std::vector<unsigned char> bytes = forwardedGroups();
    // Sends one 228 from the primary and waits until it was applied.
    auto forward = [&](const std::vector<unsigned char>& buffer) {
        auto conn = connect(60);
        // The steps are chained so that the first failure makes the whole result false. finish()
        // returns nothing, hence the comma expression that supplies true.
        return conn && conn->send(buffered(ForwardStartdInfoTransaction, buffer)) && (finish(*conn), true) &&
               drained(rec(60));
    };
    for (size_t keep : {bytes.size() * 3 / 4, static_cast<size_t>(12)}) {
        SCOPED_TRACE(keep);
        EXPECT_TRUE(forward(std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(keep))));
    }
    // The buffer cut at three quarters may already have set the count to 7, so it is put back to 1
    // before the whole message is sent.
    rec(62)->set_cpus(1);
    ASSERT_TRUE(forward(bytes));
    EXPECT_EQ(rec(62)->cpus(), 7);
}

}  // namespace
