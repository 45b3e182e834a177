// Fair-share data to the central manager and its orders back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineStreamQueue.h"
#include "schedd/FairShareOrderInboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/SendFairShareDataOutboundTransaction.h"
#include "schedd/SendQvMachineOutboundTransaction.h"
#include "config/QvMachine.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"

namespace {

// A table of one user.
FairShareHashtable* tableOf(const char* name, const char* user, double cpu) {
    FairShareHashtable* t = new FairShareHashtable(name);
    t->insert(FairShareData(user, FairShareData::FAIRSHARE_USER, cpu, 1.5, 100));
    return t;
}

// Sends one transaction to a peer that answers answer (none: hangs up), and
// waits until the transaction is gone.
void sendTo(RkDaemon& d, FairShareHashtable* t, std::optional<int> answer, std::string* body = nullptr) {
    Peer cm;
    const int port = cm.listenTcp("127.0.0.1");
    cm.on(SendFairShareDataCmd, [answer](Exchange& x) {
        if (answer) x.answer(*answer);
        else x.hangUp();
    });
    MachineQueue* q = new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL);
    const int live = SendFairShareDataOutboundTransaction::cur_total_transactions.load();
    // Given up at once after a failure, so the test does not wait for retries.
    struct Once : SendFairShareDataOutboundTransaction {
        using SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction;
        int reInit(int) override { return DEQUEUE; }
    };
    q->enQueue(new Once(t, d), Machine::get_machine("127.0.0.1"));
    auto got = cm.next(SendFairShareDataCmd);
    ASSERT_TRUE(got);
    if (body) {
        BodyReader b = got->reader();
        *body = b.readString();
    }
    for (int i = 0; i < 1000 && SendFairShareDataOutboundTransaction::cur_total_transactions.load() > live; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(live, SendFairShareDataOutboundTransaction::cur_total_transactions.load());
    q->rel_ref(nullptr);
}

struct Settings {
    Settings() {
        FairShare::isOn = true;
        FairShare::fair_share_interval = 24;
    }
    ~Settings() {
        FairShare::isOn = false;
        FairShare::fair_share_interval = 168;
    }
};

}  // namespace

TEST(FairShareData, TheAnswerDecidesAtTheEnd) {
    const struct {
        std::optional<int> answer;
        bool on;
        int interval;
        const char* text;
    } cases[] = {
        {24, true, 24, nullptr},
        {48, true, 48, "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from 24 to 48 to be consistent with the CM.\n"},
        {0, false, 24, "because Fair Share Scheduling is turned off in the CM"},
        {-3, true, 24, "FAIRSHARE_WARNING: Failed to send data in step.1 to the CM.\n"},
        {std::nullopt, true, 24, "FAIRSHARE_WARNING: Failed to send data in step.1 to the CM.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer ? *c.answer : -99);
        Settings settings;
        LogCapture log(D_ALWAYS);
        RkDaemon d;
        std::string name;
        sendTo(d, tableOf("step.1", "alice", 10), c.answer, &name);
        EXPECT_EQ("step.1", name);
        EXPECT_EQ(c.on, FairShare::isOn.load());
        EXPECT_EQ(c.interval, FairShare::fair_share_interval.load());
        if (c.text) {
            EXPECT_NE(std::string::npos, log.text().find(c.text)) << log.text();
        }
    }
}

TEST(FairShareData, TheDaemonsOwnTableKeepsItsFlagUnlessAccepted) {
    for (int answer : {-1, 0, 5}) {
        SCOPED_TRACE(answer);
        Settings settings;
        LogCapture log(D_ALWAYS);
        RkDaemon d;
        FairShareHashtable* own = d.globalScheddFairShareHashtable();
        own->insert(FairShareData("bob", FairShareData::FAIRSHARE_USER, 3, 0, 1));
        own->waitToBeSent(true);
        sendTo(d, own, answer);
        EXPECT_EQ(answer <= 0, own->waitToBeSent());
        EXPECT_EQ(1, own->size());
    }
}

namespace {

// Runs a 155 from peer over a socket pair; what the client writes is made by
// write; answers the int the schedd sent back (-99 when none).
int order(RkDaemon& d, const char* peer, const std::function<void(QvStream&)>& write) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    QvStream client(new FileDesc(sv[0]), 30);
    QvStream server(new FileDesc(sv[1]), 30);
    client.encode();
    write(client);
    client.endofrecord(TRUE);
    server.decode();
    CommandDriver<FairShareOrderInboundTransaction>::run(server, Machine::get_machine(peer), nullptr);
    // Nothing more comes from this client: a filtered order sends no answer.
    shutdown(sv[1], SHUT_WR);
    client.decode();
    int ack = -99;
    if (!xdr_int(client.xdrs(), &ack)) ack = -99;
    (void)d;
    return ack;
}

void cmIs(RkDaemon& d, const char* name) { d.setNegotiatorQueue(new MachineQueue(), Machine::get_machine(name)); }

}  // namespace

TEST(FairShareOrders, ResetRestoreAndOthers) {
    RkDaemon d;
    cmIs(d, "fs-cm");
    FairShareHashtable* own = d.globalScheddFairShareHashtable();
    own->insert(FairShareData("carol", FairShareData::FAIRSHARE_USER, 7, 0, 1));

    // Other values are acknowledged and change nothing.
    EXPECT_EQ(0, order(d, "fs-cm", [](QvStream& s) {
                  int o = 7;
                  s.route(o);
              }));
    EXPECT_EQ(1, own->size());

    // Restore: the table is replaced.
    EXPECT_EQ(0, order(d, "fs-cm", [](QvStream& s) {
                  int o = 1;
                  string name("restored");
                  s.route(o);
                  s.route(name);
                  std::unique_ptr<FairShareHashtable> t(tableOf("restored", "dave", 2));
                  t->insert(FairShareData("grp", FairShareData::FAIRSHARE_GROUP, 4, 0, 1));
                  t->route(s);
              }));
    EXPECT_EQ(2, own->size());
    EXPECT_EQ(nullptr, own->find("carol"));
    ASSERT_NE(nullptr, own->find("dave"));
    EXPECT_EQ(2, own->find("dave")->cpu());

    // Reset: empty.
    EXPECT_EQ(0, order(d, "fs-cm", [](QvStream& s) {
                  int o = 0;
                  s.route(o);
              }));
    EXPECT_EQ(0, own->size());
}

TEST(FairShareOrders, BadOrdersChangeNothing) {
    LogCapture log(0x9);
    RkDaemon d;
    cmIs(d, "fs-cm");
    FairShareHashtable* own = d.globalScheddFairShareHashtable();
    own->insert(FairShareData("erin", FairShareData::FAIRSHARE_USER, 1, 0, 1));

    // No order at all.
    EXPECT_EQ(-1, order(d, "fs-cm", [](QvStream&) {}));
    EXPECT_NE(std::string::npos, log.text().find("Cannot receive fair_share_order from the CM."));
    // A restore whose table breaks off keeps the old table.
    EXPECT_EQ(-1, order(d, "fs-cm", [](QvStream& s) {
                  int o = 1, n = 3;
                  string name("t");
                  s.route(o);
                  s.route(name);
                  s.route(name);
                  s.route(n);
                  string user("x");
                  s.route(user);
              }));
    ASSERT_NE(nullptr, own->find("erin"));
    EXPECT_EQ(1, own->size());
    // From anyone but the central manager: filtered, no answer.
    EXPECT_EQ(-99, order(d, "fs-stranger", [](QvStream& s) {
                  int o = 0;
                  s.route(o);
              }));
    EXPECT_EQ(1, own->size());
    EXPECT_NE(std::string::npos, log.text().find("Filter prevented transaction from executing.\n"));
}

namespace {

// The schedd's machine report (19) to a peer central manager that answers
// the interval; the peer also takes the fair-share data that follows.
struct ReportRig {
    Peer cm;
    int port = -1;
    explicit ReportRig(int interval) {
        port = cm.listenTcp("127.0.0.1");
        cm.on(ScheddInfoTransaction, [interval](Exchange& x) { x.answer(interval); });
        // The table's answer names the interval too: the same one, so the
        // outcome does not hang on which answer the daemon takes last.
        const int table_answer = interval > 0 ? interval : 24;
        cm.on(SendFairShareDataCmd, [table_answer](Exchange& x) { x.answer(table_answer); });
    }
    void report(RkDaemon& d) {
        d.setNegotiatorQueue(new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine("127.0.0.1"));
        QvMachine* m = new QvMachine("schedd.node");
        m->get_ref("test");
        MachineQueue* q = new MachineStreamQueue("collector", port, AfInet, MachineQueue::QV_TOL);
        q->enQueue(new SendQvMachineOutboundTransaction(m), Machine::get_machine("127.0.0.1"));
        // The transaction encodes the machine as it is built.
        m->rel_ref("test");
        ASSERT_TRUE(cm.next(ScheddInfoTransaction));
        q->rel_ref(nullptr);
    }
};

}  // namespace

// The interval answered to the machine report switches fair share on or off
// and sends the daemon's waiting table.
TEST(FairShareData, TheMachineReportsAnswerDecidesWhetherFairShareIsOn) {
    const struct {
        bool on_before;
        int answer;
        bool on_after;
        int interval;
        const char* text;
        bool table_sent;
    } cases[] = {
        {false, 300, true, 300, "Turn on Fair Share Scheduling on this Schedd.", true},
        {true, 24, true, 24, nullptr, true},
        {true, 0, false, 24, "Turn off Fair Share Scheduling on this Schedd.", false},
        {true, -1, true, 24, "Failed to receive FAIR_SHARE_INTERVAL value from the CM.", true},
        {false, -1, false, 24, "Failed to receive FAIR_SHARE_INTERVAL value from the CM.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.on_before) + " " + std::to_string(c.answer));
        Settings settings;
        FairShare::isOn = c.on_before;
        LogCapture log(D_ALWAYS);
        RkDaemon d;
        FairShareHashtable* own = d.globalScheddFairShareHashtable();
        own->insert(FairShareData("bob", FairShareData::FAIRSHARE_USER, 3, 0, 1));
        own->waitToBeSent(true);
        ReportRig rig(c.answer);
        rig.report(d);
        const bool sent = rig.cm.next(SendFairShareDataCmd, c.table_sent ? 20000 : 1000).has_value();
        EXPECT_EQ(c.table_sent, sent);
        // The answer is taken on the queue's thread after the peer has it.
        for (int i = 0; i < 2000 && (FairShare::isOn.load() != c.on_after ||
                                     FairShare::fair_share_interval.load() != c.interval);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(c.on_after, FairShare::isOn.load());
        EXPECT_EQ(c.interval, FairShare::fair_share_interval.load());
        if (c.text) {
            EXPECT_NE(std::string::npos, log.text().find(c.text)) << log.text();
        }
        // The table's own transaction is done before the daemon goes.
        for (int i = 0; i < 1000 && SendFairShareDataOutboundTransaction::cur_total_transactions.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d.setNegotiatorQueue(nullptr, nullptr);
    }
}
