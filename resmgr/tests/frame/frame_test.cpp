// The resource manager's frame against peers on loopback: the reports mark
// their senders active, the drivers count and filter, the receiving halves
// queue their buffers on the sender's local queue, where they are freed,
// every stub answers what its sender waits for, and bad input is logged,
// counted and leaves the daemon serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameKit.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "energy/QvCoEfficients.h"
#include "sdo/stream/Datum.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/HostResolver.h"
#include "fwork/AllCommands.h"
#include "fwork/InetListenInfo.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/Element.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/PeerConnection.h"
#include "thread/tests/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using framekit::drained;
using framekit::endingInteger;
using framekit::query;

class Frame : public testing::Test {
protected:
    void SetUp() override {
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmframe-hosts-" + std::to_string(getpid()));
        {
            std::ofstream h(hosts_);
            for (int n = 80; n < 100; ++n) h << "127.0.0." << n << " rmpeer" << n << "\n";
        }
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        d_ = std::make_unique<ResMgrDaemon>();
        d_->registerCommands();
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d_->startListener(li), 0);
        port_ = li->port();
    }
    void TearDown() override {
        d_.reset();
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    std::unique_ptr<PeerConnection> connect(int n) {
        const std::string from = "127.0.0." + std::to_string(n);
        return PeerConnection::tcp("127.0.0.1", port_, from.c_str(), 20);
    }
    static ResMgrMachine* peer(int n) {
        return dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(("rmpeer" + std::to_string(n)).c_str()));
    }
    static long in(Machine* m) { return m->transactionCounter().getData(TOTAL_IN_TRANSACTIONS); }
    static long failed(Machine* m) { return m->transactionCounter().getData(FAILED_IN_TRANSACTIONS); }

    std::unique_ptr<ResMgrDaemon> d_;
    int port_ = 0;
    std::filesystem::path hosts_;
};

// A report: one counted buffer of n bytes.
Outgoing report(int command, unsigned from, int n) {
    std::vector<unsigned char> bytes(static_cast<size_t>(n), 0x5a);
    return Outgoing(command).from(from).to(QV_XactResd).putUInt(static_cast<unsigned>(n)).putRaw(bytes);
}

TEST_F(Frame, ReportsMarkTheirSenderActiveExceptARemoteReset) {
    const struct {
        int command;
        unsigned from;
        bool remote_reset;
    } cases[] = {
        {ScheddInfoTransaction, QV_XactSchedd, false},
        {StartdInfoTransaction, QV_XactStartd, false},
        {ScheddInfoTransaction, QV_XactSchedd, true},
        {StartdInfoTransaction, QV_XactStartd, true},
    };
    int n = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + (c.remote_reset ? " 180" : ""));
        ResMgrMachine* m = peer(n);
        ASSERT_NE(m, nullptr);
        m->status_flags = 0;
        auto conn = connect(n++);
        ASSERT_TRUE(conn);
        Outgoing o = report(c.command, c.from, 16);
        if (c.remote_reset) o.route(OutboundTransAction::makeRouteFlag(c.from, QV_XactResd, RemoteScheddResetCmd));
        ASSERT_TRUE(conn->send(o));
        // The answer of a later request on the connection: the report is done.
        ASSERT_TRUE(conn->send(query()));
        EXPECT_EQ(endingInteger(*conn), 2);
        EXPECT_EQ(m->isSet(ResMgrMachine::ACTIVE), !c.remote_reset);
        EXPECT_TRUE(drained(m));
        conn->endOfTransmission();
    }
}

TEST_F(Frame, DriversCountFilterAndTraceTheirReference) {
    ResMgrMachine* m = peer(84);
    auto conn = connect(84);
    ASSERT_TRUE(conn);
    const long in0 = in(m), failed0 = failed(m);
    LogCapture log(D_FILTER | D_REFCOUNT);
    // The central manager's order from a machine that is none: refused, no
    // work, counted in but not failed, and the connection goes on.
    ASSERT_TRUE(conn->send(Outgoing(VerifyStartdCmd).from(QV_XactCM).to(QV_XactResd).putInt(1).putString("n1")));
    ASSERT_TRUE(conn->send(query()));
    EXPECT_EQ(endingInteger(*conn), 2);
    EXPECT_EQ(in(m), in0 + 2);
    EXPECT_EQ(failed(m), failed0);
    std::string text = log.take();
    EXPECT_NE(text.find(": Filter prevented transaction from executing.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[with CMD = QueryJobs]: Transaction[0x"), std::string::npos) << text;
    EXPECT_NE(text.find("] reference count incremented to 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] reference count decremented to 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("@@@ VerifyStartdCmd"), std::string::npos) << "the filtered order did no work";

    // A report whose buffer breaks off fails: counted as failed, and the
    // daemon closes the connection.
    ASSERT_TRUE(conn->send(Outgoing(ScheddInfoTransaction).from(QV_XactSchedd).to(QV_XactResd).putUInt(64)));
    EXPECT_TRUE(conn->waitClosed(20000));
    for (int i = 0; i < 2000 && failed(m) == failed0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(in(m), in0 + 3);
    EXPECT_EQ(failed(m), failed0 + 1);
}

TEST_F(Frame, ReportsAreQueuedOnTheSendersLocalQueueAndTheirBuffersFreed) {
    ResMgrMachine* m = peer(85);
    auto conn = connect(85);
    ASSERT_TRUE(conn);
    LogCapture log(D_COMMAND);
    const int queued0 = ResMgrLocalQueue::queuedCount.load();
    ASSERT_TRUE(conn->send(report(ScheddInfoTransaction, QV_XactSchedd, 40)));
    ASSERT_TRUE(conn->send(report(StartdInfoTransaction, QV_XactStartd, 4000)));
    ASSERT_TRUE(conn->send(report(SendAllAdapters, QV_XactStartd, 12)));
    ASSERT_TRUE(conn->send(Outgoing(StartdShutdownCmd).from(QV_XactStartd).to(QV_XactResd)));
    // The region managers' reports come only from listed region managers
    // (region_manager_test.cpp).
    ASSERT_TRUE(conn->send(query()));
    EXPECT_EQ(endingInteger(*conn), 2);
    EXPECT_EQ(ResMgrLocalQueue::queuedCount.load(), queued0 + 4);
    ASSERT_TRUE(drained(m));
    conn->endOfTransmission();
    std::string text = log.take();
    for (const char* line : {"@@@ ScheddInfo rmpeer85\n", "@@@ StartdInfo machine rmpeer85\n",
                             "@@@ SendAllAdapters machine rmpeer85\n", "@@@ SendAllAdaptersLocalTransaction from rmpeer85\n",
                             "@@@ StartdShutdown machine rmpeer85\n", "@@@ StartdShutdownLocal machine rmpeer85\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(Frame, EveryStubAnswersWhatItsSenderWaitsFor) {
    enum Reply { EndingInteger, Ack, None };
    const struct {
        int command;
        Reply reply;
        int value;
        int version;
    } cases[] = {
        // 18 answers from what it read; 32, 207 and 230 answer nothing to a
        // body they cannot read (machine_query_test.cpp).
        {GetActiveScheddsCmd, EndingInteger, 2, 238}, {QueryClustersCmd, EndingInteger, 2, 238},
        {QueryJobQueueSummaryCmd, EndingInteger, 2, 238},
        {QueryEnergyTagCmd, EndingInteger, 2, 238},   {RmRegisterCmd, Ack, -1, 238},
        // From a machine that is no region manager: refused, unanswered.
        {RegmgrInfoTransaction, None, 0, 238},        {RegmgrInfoTransaction, None, 0, 225},
        {RegmgrInfoTransaction, None, 0, 230},        {RegmgrInfoTransaction, None, 0, 231},
        // 248 reads four values: a body of one int is a reading error.
        {DeleteEnergyTagCmd, None, 0, 238},           {DeleteEnergyTagCmd, None, 0, 229},
        {GetEnergyCoEfficientsCmd, Ack, 0, 238},      {StartdVerifyNeededCmd, Ack, 1, 238},
        {ScheddResetCmd, None, 0, 238},               {ScheddShutdownCmd, None, 0, 238},
        {CMnotifyCmd, None, 0, 238},
        {RegMgrNotifyCmd, None, 0, 238},              {RmApiEventCmd, None, 0, 238},
        {QueryRegisteredHostsCmd, None, 0, 238},      {EventQueueDisabledCmd, None, 0, 238},
        {QueryMachineVersionCmd, None, 0, 238},       {JobEligibleCmd, None, 0, 238},
        {SendPowerModeCmd, None, 0, 238},             {ChangePowerModeCmd, None, 0, 238},
        {GetPowerStateCmd, None, 0, 238},             {ConfirmStartdDrainCmd, None, 0, 238},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " version " + std::to_string(c.version));
        // Each header sets the peer's version.
        auto conn = connect(86);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Outgoing(c.command).from(QV_XactSchedd).to(QV_XactResd).version(c.version).putInt(0)));
        if (c.reply == EndingInteger) {
            EXPECT_EQ(endingInteger(*conn), c.value);
        } else if (c.reply == Ack) {
            EXPECT_EQ(conn->readAck(), c.value);
        }
        // Nothing else is waiting on the connection: the next answer is the
        // query's.
        ASSERT_TRUE(conn->send(query().version(c.version)));
        EXPECT_EQ(endingInteger(*conn), 2);
        conn->endOfTransmission();
    }
}

TEST_F(Frame, BadInputIsLoggedCountedAndTheNextConnectionServed) {
    std::vector<unsigned char> eight(8, 1);
    std::vector<unsigned char> big(200000, 2);
    // How the request goes: whole; all of it but its last fragment, then the
    // peer closes; or all but the last fragment, then the peer stays silent
    // past the stream's time-out (1 s for the row).
    enum Sent { Whole, CloseInRecord, StallInRecord };
    const struct {
        const char* what;
        Outgoing request;
        Sent sent;
        const char* logged;
    } cases[] = {
        {"truncated record", Outgoing(ScheddInfoTransaction).from(QV_XactSchedd).to(QV_XactResd).putUInt(64).putRaw(eight),
         Whole, "Cannot receive context buffer from schedd at rmpeer97\n"},
        {"count beyond the record",
         Outgoing(StartdInfoTransaction).from(QV_XactStartd).to(QV_XactResd).putUInt(0x7fff0000u).putRaw(eight), Whole,
         "Cannot receive context buffer from startd at rmpeer97\n"},
        {"disconnect in mid-record",
         Outgoing(StartdInfoTransaction).from(QV_XactStartd).to(QV_XactResd).putUInt(400000).putRaw(big), CloseInRecord,
         "Cannot receive context buffer from startd at rmpeer97\n"},
        {"stalled in mid-record",
         Outgoing(StartdInfoTransaction).from(QV_XactStartd).to(QV_XactResd).putUInt(400000).putRaw(big), StallInRecord,
         "Cannot receive context buffer from startd at rmpeer97\n"},
        {"unregistered number", Outgoing(21).from(QV_XactSchedd).to(QV_XactResd).putInt(0), Whole,
         ": Received unknown command 21 (route word 0x"},
    };
    ResMgrMachine* m = peer(97);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        const int queued0 = ResMgrLocalQueue::queuedCount.load();
        const long failed0 = failed(m);
        const bool unknown = c.request.command() == 21;
        {
            const int timeout0 = NetRecordStream::timeout_interval;
            if (c.sent == StallInRecord) NetRecordStream::timeout_interval = 1;
            auto conn = connect(97);
            ASSERT_TRUE(conn);
            if (c.sent == Whole) {
                ASSERT_TRUE(conn->send(c.request));
            } else {
                ASSERT_TRUE(conn->sendAllButLastFragment(c.request));
                if (c.sent == CloseInRecord) conn->close();
            }
            if (c.sent != CloseInRecord) {
                EXPECT_TRUE(conn->waitClosed(20000)) << "the daemon closes the connection";
            }
            NetRecordStream::timeout_interval = timeout0;
        }
        for (int i = 0; i < 4000 && log.text().find(c.logged) == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        if (!unknown) {
            for (int i = 0; i < 2000 && failed(m) == failed0; ++i) std::this_thread::sleep_for(5ms);
            EXPECT_EQ(failed(m), failed0 + 1);
        }
        EXPECT_EQ(ResMgrLocalQueue::queuedCount.load(), queued0) << "nothing queued";
        auto next = connect(98);
        ASSERT_TRUE(next);
        ASSERT_TRUE(next->send(query()));
        EXPECT_EQ(endingInteger(*next), 2);
        next->endOfTransmission();
    }
}

// A flood of connections meets the framework's limit on connection threads:
// while it is reached a new connection is closed at once (and said so once),
// those held are still answered, and once they end the next one is served.
// A peer gets its machine record only once a transaction of its own passed
// the security check: bytes that are no transaction, or a connection closed
// at once, leave none behind (so no stranger ever has an ACTIVE record).
TEST_F(Frame, AStrangerThatNeverPassesTheCheckLeavesNoRecord) {
    const unsigned char junk[] = {0x80, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    // Names no other case of this process has met.
    std::ofstream(hosts_, std::ios::app) << "127.0.0.70 rmstranger70\n127.0.0.71 rmstranger71\n";
    for (int n : {70, 71}) {
        SCOPED_TRACE(n);
        const std::string name = "rmstranger" + std::to_string(n);
        auto conn = connect(n);
        ASSERT_TRUE(conn);
        if (n == 70) {
            ASSERT_TRUE(conn->sendRaw(junk, sizeof junk));
            EXPECT_TRUE(conn->waitClosed(20000));
        }
        conn->close();
        for (int i = 0; i < 4000 && d_->connectionThreads() != 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(d_->connectionThreads(), 0);
        for (const std::string& key : {name, "127.0.0." + std::to_string(n)}) {
            QvMachine* m = QvMachine::find_machine(key.c_str());
            EXPECT_EQ(m, nullptr) << key;
            if (m) m->rel_ref(nullptr);
        }
    }
}

TEST_F(Frame, AFloodOfConnectionsIsHeldAtTheLimit) {
    const int limit0 = NetProcess::connection_thread_limit;
    NetProcess::connection_thread_limit = 2;
    LogCapture log(D_ALWAYS);
    std::unique_ptr<PeerConnection> held[2] = {connect(92), connect(93)};
    for (auto& h : held) ASSERT_TRUE(h);
    for (int i = 0; i < 4000 && d_->connectionThreads() != 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(d_->connectionThreads(), 2);
    const int queued0 = ResMgrLocalQueue::queuedCount.load();
    for (int i = 0; i < 20; ++i) {
        auto extra = connect(94);
        ASSERT_TRUE(extra) << "the kernel completes the connection";
        EXPECT_TRUE(extra->waitClosed(20000)) << i;
    }
    const std::string text = log.take();
    const size_t said = text.find("All 2 connection threads are busy; new connections are refused until one ends.");
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_EQ(text.find("connection threads are busy", said + 30), std::string::npos) << text;
    for (auto& h : held) {
        ASSERT_TRUE(h->send(query()));
        EXPECT_EQ(endingInteger(*h), 2);
        h->endOfTransmission();
        h->close();
    }
    for (int i = 0; i < 4000 && d_->connectionThreads() != 0; ++i) std::this_thread::sleep_for(5ms);
    auto next = connect(95);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->send(query()));
    EXPECT_EQ(endingInteger(*next), 2);
    next->endOfTransmission();
    EXPECT_EQ(ResMgrLocalQueue::queuedCount.load(), queued0) << "nothing queued";
    NetProcess::connection_thread_limit = limit0;
}

// This daemon's machine is in a region: the startds' data come through the
// region managers, and a region manager asking for coefficients also learns
// whether S3 is on.
TEST_F(Frame, WithRegionManagersAStartdReportIsIgnored) {
    ConfigFiles files;
    files.config("ADMIN_FILE = Quarv_admin\nRELEASEDIR = /tmp\n");
    files.admin("rmnode: type = machine\n  region = r1\nrmpeer90: type = machine\n  region = r1\n"
                "rmpeer91: type = machine\nr1: type = region\n  region_mgr_list = rmpeer90\n");
    HostResolver::setLocalName("rmnode");
    QvConfigReader::install();
    QvConfig cfg;
    ASSERT_EQ(QvConfigReader::read(cfg), 1);
    ASSERT_NE(QvConfig::this_cluster, nullptr);

    LogCapture log(D_ALWAYS | D_COMMAND);
    const int queued0 = ResMgrLocalQueue::queuedCount.load();
    auto startd = connect(91);
    ASSERT_TRUE(startd);
    ASSERT_TRUE(startd->send(report(StartdInfoTransaction, QV_XactStartd, 24)));
    // A startd reads no S3 flag.
    ASSERT_TRUE(startd->send(Outgoing(GetEnergyCoEfficientsCmd).from(QV_XactStartd).to(QV_XactResd)));
    std::optional<BodyReader> to_startd = startd->readRecord();
    ASSERT_TRUE(to_startd);
    EXPECT_EQ(to_startd->readInt(), 0);
    EXPECT_TRUE(to_startd->atEnd());
    startd->endOfTransmission();

    auto regmgr = connect(90);
    ASSERT_TRUE(regmgr);
    ASSERT_TRUE(regmgr->send(Outgoing(GetEnergyCoEfficientsCmd).from(QV_XactRegMgr).to(QV_XactResd)));
    std::optional<BodyReader> to_regmgr = regmgr->readRecord();
    ASSERT_TRUE(to_regmgr);
    EXPECT_EQ(to_regmgr->readInt(), 0) << "energy off";
    EXPECT_EQ(to_regmgr->readInt(), 0) << "S3 off";
    EXPECT_TRUE(to_regmgr->ok() && to_regmgr->atEnd());
    regmgr->endOfTransmission();

    EXPECT_EQ(ResMgrLocalQueue::queuedCount.load(), queued0);
    const std::string text = log.take();
    EXPECT_NE(text.find("Startd update from machine rmpeer91 is ignored because there is region manager configured.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("@@@ StartdInfo machine"), std::string::npos) << text;
    QvConfigReader::reset();
    QvConfig::this_cluster = nullptr;
    HostResolver::setLocalName(nullptr);
}

// 249 with the energy function on: 1 and the set toward a startd, and -1
// ("not ready", no object) while the cluster has no coefficients; a region
// manager reads the S3 flag after the first int.
TEST_F(Frame, CoefficientsGoWithTheFlagOneAndNotReadyIsMinusOne) {
    ConfigFiles files;
    files.config("ADMIN_FILE = Quarv_admin\nRELEASEDIR = /tmp\n");
    files.admin("rmnode: type = machine\n  region = r1\nrmpeer92: type = machine\n  region = r1\n"
                "rmpeer93: type = machine\n  region = r1\nr1: type = region\n  region_mgr_list = rmpeer92\n");
    HostResolver::setLocalName("rmnode");
    QvConfigReader::install();
    QvConfig cfg;
    ASSERT_EQ(QvConfigReader::read(cfg), 1);
    QvCluster* cl = QvConfig::this_cluster;
    ASSERT_NE(cl, nullptr);
    cl->set_energy_aware_enabled(1);

    auto ask = [&](int peer, unsigned from) {
        auto conn = connect(peer);
        EXPECT_TRUE(conn);
        EXPECT_TRUE(conn->send(Outgoing(GetEnergyCoEfficientsCmd).from(from).to(QV_XactResd)));
        std::optional<BodyReader> r = conn->readRecord();
        conn->endOfTransmission();
        return r;
    };
    // No set loaded yet.
    for (int peer : {93, 92}) {
        SCOPED_TRACE(peer);
        std::optional<BodyReader> r = ask(peer, peer == 92 ? QV_XactRegMgr : QV_XactStartd);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->readInt(), -1);
        if (peer == 92) {
            EXPECT_EQ(r->readInt(), 0) << "S3 off";
        }
        EXPECT_TRUE(r->ok() && r->atEnd());
    }

    Vector<datum> rows(0, 5);
    double block[2][7] = {{2400, 1, 2, 3, 4, 5, 6}, {1200, 0.5, 0, 0, 0, 0, 0.25}};
    for (auto& b : block) {
        datum d;
        d.dptr = reinterpret_cast<char*>(b);
        d.dsize = sizeof b;
        rows.insert(d);
    }
    cl->set_energy_coeffs(rows);
    // A startd asking from a region manager's host reads no S3 flag either.
    for (int peer : {93, 92}) {
        SCOPED_TRACE(peer);
        std::optional<BodyReader> r = ask(peer, QV_XactStartd);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->readInt(), 1);
        QvCoEfficients* got = nullptr;
        EXPECT_TRUE(r->read([&](QvStream& s) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return false;
            got = dynamic_cast<QvCoEfficients*>(e);
            if (got == nullptr) Element::discard(e);
            return got != nullptr;
        }));
        EXPECT_TRUE(r->atEnd());
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->rows(), 2);
        EXPECT_EQ(got->frequencies[0], 2400);
        EXPECT_EQ(got->f[1], 0.25);
        Element::discard(got);
    }
    std::optional<BodyReader> r = ask(92, QV_XactRegMgr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->readInt(), 1);
    EXPECT_EQ(r->readInt(), 0) << "the S3 flag before the set";
    cl->set_energy_aware_enabled(0);
    Vector<datum> none(0, 5);
    cl->set_energy_coeffs(none);
    QvConfigReader::reset();
    QvConfig::this_cluster = nullptr;
    HostResolver::setLocalName(nullptr);
}

}  // namespace
