// The region manager's traffic with the resource manager and the master
// against an in-process daemon: the acknowledgement of 208 by version, the
// energy flag of 189, the master's 193 naming a new resource manager, the
// forward's retry rule, and the verification requests and orders passing
// between the resource manager's peer and the startds' peers.
#include <climits>

#include "RegMgrKit.h"
#include "fwork/StartdVerifyTransactions.h"
#include "regmgr/RegistrationTransactions.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/RefcountedHashtable.h"
#include "util/testing/TestPort.h"

namespace {

using namespace regmgrkit;

// Reads a list of names: a count, then that many strings, as in 2, "rgs1", "rgs2". The loop also
// ends at the first failed read, so a count that is too high cannot keep it running, and atEnd()
// refuses bytes left over after the last name.
std::vector<std::string> names(const Received& r) {
    std::vector<std::string> out;
    BodyReader b = r.reader();
    const int n = b.readInt();
    for (int i = 0; i < n && b.ok(); ++i) out.push_back(b.readString());
    EXPECT_TRUE(b.ok() && b.atEnd());
    return out;
}

// The n-th transaction of that command the peer received (from 0).
Received nth(const Peer& p, int command, size_t n) {
    // n is counted down only on a transaction of the wanted command, because the right side of &&
    // is skipped for the others. With n = 1 the first match is passed over and the second
    // returned.
    for (const Received& r : p.received())
        if (r.command == command && n-- == 0) return r;
    // Records the failure without ending the test; the caller goes on with an empty Received.
    ADD_FAILURE() << "no " << command;
    return Received();
}

// Adds two listening peers that stand for the startds of rgs1 and rgs2, so a test can count what
// the region manager passes on to each of them. The port is a static of QvMachine shared by all
// machines, so both peers must listen on the same number, each on its own address.
class Registration : public RegionFixture {
protected:
    void SetUp() override {
        RegionFixture::SetUp();
        // The startds rgs1 and rgs2 on one port.
        for (int tries = 0; tries < 20 && startd_port_ <= 0; ++tries) {
            // A port that is free on the first address may be taken on the second. Each try
            // therefore starts with new peers and another port, and startd_port_ is set only when
            // both could listen.
            const int port = qvtest::freePortBelowEphemeral("127.0.0.161");
            s1_ = std::make_unique<Peer>();
            s2_ = std::make_unique<Peer>();
            if (s1_->listenTcp("127.0.0.161", port) == port && s2_->listenTcp("127.0.0.162", port) == port)
                startd_port_ = port;
        }
        ASSERT_GT(startd_port_, 0);
        QvMachine::startd_stream_port = startd_port_;
        for (Peer* p : {s1_.get(), s2_.get()})
            p->on(StartdVerifyAckCmd, [](Exchange& x) { x.answer(1); });
    }
    void TearDown() override {
        // The static outlives the fixture, so it is put back for the tests that run later in this
        // process.
        QvMachine::startd_stream_port = -1;
        RegionFixture::TearDown();
    }
    // Everything queued to the startd of rgs<n> before has arrived.
    void startdDrained(int n) {
        Peer& p = n == 1 ? *s1_ : *s2_;
        // The count is taken before the sentinel is queued; the wait is then for this sentinel and
        // not for one from an earlier call.
        const size_t before = count(p, SentinelCmd);
        rec(("rgs" + std::to_string(n)).c_str())->queueStartd(new Sentinel);
        // A failed ASSERT in a helper leaves only the helper, so the test itself goes on to its
        // own checks.
        ASSERT_TRUE(p.waitForCount(before + 1, SentinelCmd));
    }
    // n is given apart from hosts so that a test can send a count that does not fit the names,
    // such as INT_MAX before three names.
    static Outgoing list(int command, int n, const std::vector<std::string>& hosts) {
        Outgoing o = Outgoing(command).from(QV_XactResd).to(QV_XactRegMgr).putInt(n);
        for (const std::string& h : hosts) o.putString(h);
        return o;
    }

    std::unique_ptr<Peer> s1_, s2_;
    int startd_port_ = 0;
};

TEST_F(Registration, TheAcknowledgementOf208IsReadByVersionAndMinusOneAnnouncesAgain) {
    // The rows stand at the edges where reading the answer starts or stops: not at 222, read at
    // 223 and 229, not at 230 and 231, read again from 232. The row that answers 1 shows that an
    // answer which is read leads to a new announcement only when it is -1.
    struct Row {
        int version;
        int answer;
        bool read;
    } rows[] = {{238, 1, true}, {238, -1, true}, {232, -1, true}, {231, -1, false},
                {230, -1, false}, {229, -1, true}, {223, -1, true}, {222, -1, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.version << " answers " << r.answer);
        rm_machine_->setVersion(r.version);
        // The handler stays registered after this turn of the loop, so it captures its own copy of
        // the answer.
        const int answer = r.answer;
        rm_.on(RegmgrInfoTransaction, [answer](Exchange& x) { x.answer(answer); });
        const size_t before = count(rm_, RegMgrNotifyCmd);
        LogCapture log(D_ALWAYS);
        d_->queueResourceManager(new RegMgrInfoOutboundTransAction());
        rmDrained();
        const bool again = r.read && r.answer == -1;
        // The announcement it queued comes before the sentinel that follows.
        if (again) rmDrained();
        EXPECT_EQ(count(rm_, RegMgrNotifyCmd), before + (again ? 1 : 0));
        const bool line = log.take().find("The resource manager does not recognize this region manager. Initiating a "
                                          "RegMgrNotify transaction.\n") != std::string::npos;
        EXPECT_EQ(line, again);
    }
}

TEST_F(Registration, AnAnnouncementToANewerResourceManagerPreparesTheEnergyData) {
    struct Row {
        int version;
        bool prepared;
    } rows[] = {{229, false}, {230, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        // The flag is cleared for each row, so a true afterwards comes from this row's
        // announcement. The versions 229 and 230 are the two sides of the limit.
        d_->prepareEnergyData = false;
        rm_machine_->setVersion(r.version);
        const size_t before = count(rm_, RegMgrNotifyCmd);
        d_->queueRegionNotify();
        rmDrained();
        ASSERT_EQ(count(rm_, RegMgrNotifyCmd), before + 1);
        EXPECT_EQ(d_->prepareEnergyData, r.prepared);
    }
    for (const Received& got : rm_.received())
        if (got.command == RegMgrNotifyCmd) {
            EXPECT_EQ(got.route, 0xBC0000BDu);
        }
}

TEST_F(Registration, TheMastersNoticeOfANewResourceManagerMovesTheQueue) {
    Peer rm2;
    // The notice carries a host name and no port, so the second peer has to listen on the port
    // number the first one uses.
    ASSERT_EQ(rm2.listenTcp("127.0.0.165", rm_port_), rm_port_);
    rm2.on(RegmgrInfoTransaction, [](Exchange& x) { x.answer(1); });
    // The row that moves the queue comes last, because the rows before it expect the first
    // resource manager still to be in place.
    struct Row {
        const char* what;
        int from;
        std::string named;
        bool moves;
    } rows[] = {
        {"from another host", 161, "rgrm2", false},
        {"a host outside the resource manager list", 1, "rgs1", false},
        {"from this node's master", 1, "rgrm2", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log(D_ALWAYS | D_COMMAND);
        sendFrom(r.from, Outgoing(RESDnotifyCmd).from(QV_XactMaster).to(QV_XactRegMgr).putString(r.named));
        if (!r.moves) {
            // The sentinel reaches the first peer, which shows that its queue still delivers after
            // the refused notice.
            rmDrained();
            EXPECT_EQ(d_->resourceManagerMachine(), rm_machine_);
            continue;
        }
        const std::string text = log.take();
        EXPECT_NE(text.find("@@@ RESDnotifyInboundTransaction\n"), std::string::npos) << text;
        EXPECT_NE(text.find("RESDnotifyStartd resmgr rgrm2\n"), std::string::npos) << text;
        ASSERT_TRUE(rm2.waitForCount(1, RegmgrInfoTransaction)) << text;
        EXPECT_EQ(count(rm2, RegMgrNotifyCmd), 1u);
        // On the new queue the announcement goes out ahead of the RegmgrInfoTransaction that was
        // waited for above.
        EXPECT_EQ(rm2.received()[0].command, RegMgrNotifyCmd);
    }
    // A name that cannot be read changes nothing.
    sendFrom(1, Outgoing(RESDnotifyCmd).from(QV_XactMaster).to(QV_XactRegMgr).putUInt(0x7ffffff0));
    // The one announcement counted here is the one from the move in the last row.
    EXPECT_EQ(count(rm2, RegMgrNotifyCmd), 1u);
}

TEST_F(Registration, AFailedForwardCarriesEveryMachineNextAndIsTriedThreeTimes) {
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn")));
    // Clears the bits the report left, so that any found after the first reInit were set by it.
    rec("rgs1")->changeBits().resetChangeBits();
    auto* t = new ForwardStartdInfoOutboundTransaction();
    // The transaction is never queued here, so the test holds a reference of its own. It keeps the
    // object alive through all three calls, and rel_ref at the end gives it up.
    t->get_ref(nullptr);
    // The argument is the number of the failed try: after the first and second the forward is to
    // be sent again, after the third it leaves the queue.
    EXPECT_EQ(t->reInit(1), OutboundTransAction::RETRY);
    // The refresh marked the group's machines changed again.
    EXPECT_TRUE(rec("rgs1")->changeBits().any());
    EXPECT_EQ(t->reInit(2), OutboundTransAction::RETRY);
    EXPECT_EQ(t->reInit(3), OutboundTransAction::DEQUEUE);
    t->rel_ref(nullptr);
}

TEST_F(Registration, ATickWithAForwardStillWaitingQueuesNoSecond) {
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn")));
    d_->can_update(1);
    // No resource manager listens for now: the first forward waits.
    rm_.stop();
    tick();
    // The tick that queues a forward uses up need_update.
    EXPECT_EQ(d_->need_update(), 0);
    ASSERT_EQ(ForwardStartdInfoOutboundTransaction::waiting(), 1);
    d_->need_update(1);
    tick();
    // With a forward still waiting, the tick leaves need_update set, so the news is not lost and a
    // later tick can send it.
    EXPECT_EQ(d_->need_update(), 1);
    EXPECT_EQ(ForwardStartdInfoOutboundTransaction::waiting(), 1);
    // Takes away the queue to the stopped peer, on which the forward is still waiting, before the
    // fixture is torn down.
    d_->setResourceManagerQueue(nullptr, nullptr);
}

// The first tick that finds names pending only notes the time. The names go out once five seconds
// have passed since then: nothing at start + 4, the request at start + 5. rgs1 is added twice and
// must be sent once.
TEST_F(Registration, VerificationRequestsGoOutByTheThreshold) {
    LogCapture log(D_DAEMON);
    // A tick with nothing pending changes nothing.
    tick();
    EXPECT_EQ(d_->last_startd_verification_time, -1);
    string a("rgs1"), b("rgs2");
    d_->addStartdToVerify(a);
    d_->addStartdToVerify(a);
    d_->addStartdToVerify(b);
    tick();
    EXPECT_EQ(d_->last_startd_verification_time, static_cast<int>(fake_now));
    EXPECT_NE(log.take().find("Threshhold not met for forwarding startd verification requests to resource manager.\n"),
              std::string::npos);
    const time_t start = fake_now;
    fake_now = start + 4;
    tick();
    // Waits for the sentinel first; a count of 0 taken at once could merely mean that the request
    // was still on its way.
    rmDrained();
    EXPECT_EQ(count(rm_, ForwardStartdVerifyOutboundTransaction::Command), 0u);
    fake_now = start + 5;
    tick();
    std::optional<Received> got = rm_.next(ForwardStartdVerifyOutboundTransaction::Command);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->route, 0xBC000107u);
    std::vector<std::string> n = names(*got);
    // The order in which the names are sent is not part of what is tested, so they are sorted
    // before the comparison.
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::string>{"rgs1", "rgs2"}));
    EXPECT_NE(log.take().find("Threshhold met for forwarding startd verification requests to resource manager.\n"),
              std::string::npos);
    // Sending the request empties the pending names down to a null pointer, and the next startd to
    // ask brings a new table into being.
    EXPECT_EQ(d_->startd_hosts_to_verify, nullptr);
    // A startd's own request names its authenticated sender.
    sendFrom(162, Outgoing(StartdVerifyNeededCmd).from(QV_XactStartd).to(QV_XactRegMgr).putInt(0));
    ASSERT_NE(d_->startd_hosts_to_verify, nullptr);
    EXPECT_NE(d_->startd_hosts_to_verify->find(string("rgs2")), nullptr);
}

TEST_F(Registration, OrdersReachEachListedStartdOnce) {
    struct Row {
        int command;
        RouteFlag_t route;
    } rows[] = {{VerifyStartdCmd, 0xB4000032u}, {ConfirmStartdDrainCmd, 0xB400010Cu}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        // The counts go on growing through both rows, so each check is made against the number
        // seen before the row's own orders.
        const size_t before1 = count(*s1_, r.command), before2 = count(*s2_, r.command);
        // No list, and a list that claims more names than it carries.
        sendFrom(164, list(r.command, 0, {}));
        sendFrom(164, list(r.command, -3, {}));
        // The names that can be read ahead of the shortfall must not be acted on: if they were,
        // rgs1 would get a second order and the exact counts below would fail.
        sendFrom(164, list(r.command, INT_MAX, {"rgs1", "rgs2", "rgs1"}));
        sendFrom(164, list(r.command, 3, {"rgs1", "rgs2", "rgs1"}));
        ASSERT_TRUE(s1_->waitForCount(before1 + 1, r.command));
        ASSERT_TRUE(s2_->waitForCount(before2 + 1, r.command));
        // The waits above prove only that at least one order came. Draining both queues brings in
        // any duplicate as well, which makes the exact comparison meaningful.
        startdDrained(1);
        startdDrained(2);
        EXPECT_EQ(count(*s1_, r.command), before1 + 1);
        EXPECT_EQ(count(*s2_, r.command), before2 + 1);
        // nth counts from 0, so before1 is the index of the first order that arrived in this row.
        EXPECT_EQ(nth(*s1_, r.command, before1).route, r.route);
        // Only a resource manager sends orders.
        LogCapture log(D_ALWAYS | D_FILTER | D_CATALOG);
        sendFrom(161, list(r.command, 1, {"rgs2"}));
        EXPECT_NE(log.take().find("Filter prevented transaction from executing."), std::string::npos);
        startdDrained(2);
        EXPECT_EQ(count(*s2_, r.command), before2 + 1);
    }
}

TEST_F(Registration, AnAcknowledgementIsAnsweredBeforeTheStartdsHearOfIt) {
    // An empty list is still answered with 1, though no startd hears of it. With rgs1 named twice,
    // each startd is told once.
    struct Row {
        std::vector<std::string> hosts;
        size_t to_rgs1, to_rgs2;
    } rows[] = {{{}, 0, 0}, {{"rgs1", "rgs2", "rgs1"}, 1, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hosts.size());
        const size_t b1 = count(*s1_, StartdVerifyAckCmd), b2 = count(*s2_, StartdVerifyAckCmd);
        // The connection is handled by hand because the test has to read the daemon's answer from
        // it.
        auto c = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.164", 20);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(list(StartdVerifyAckCmd, static_cast<int>(r.hosts.size()), r.hosts)));
        std::optional<int> ack = c->readAck();
        ASSERT_TRUE(ack);
        EXPECT_EQ(*ack, 1);
        c->endOfTransmission();
        // The sentinels are queued only after the daemon has closed the connection, so that they
        // fall in behind whatever the acknowledgement put on the startds' queues.
        ASSERT_TRUE(c->waitClosed(20000));
        startdDrained(1);
        startdDrained(2);
        EXPECT_EQ(count(*s1_, StartdVerifyAckCmd), b1 + r.to_rgs1);
        EXPECT_EQ(count(*s2_, StartdVerifyAckCmd), b2 + r.to_rgs2);
        if (r.to_rgs1 > 0) {
            const Received got = nth(*s1_, StartdVerifyAckCmd, b1);
            EXPECT_EQ(got.route, 0xB4000108u);
            // What a startd receives carries a count of 0 and no names, not the list the resource
            // manager sent.
            EXPECT_EQ(names(got).size(), 0u);
        }
    }
    // A count beyond the record: nothing is answered or passed on.
    const size_t b1 = count(*s1_, StartdVerifyAckCmd);
    sendFrom(164, list(StartdVerifyAckCmd, INT_MAX, {"rgs1", "rgs2", "rgs1"}));
    startdDrained(1);
    // As the queue was drained first, an unchanged count means that nothing was passed on, not
    // even for the names that could be read.
    EXPECT_EQ(count(*s1_, StartdVerifyAckCmd), b1);
}

}  // namespace
