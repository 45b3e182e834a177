// Migration updates on the wire: every field back as sent, the sender named
// by the connection and never by the payload, the dispatch by event, the
// per-pair results, and the update transaction over a socket pair with the
// answer rules of each receiver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "api/common/MigrateOrderOutboundTransaction.h"
#include "api/common/MigrateParms.h"
#include "api/common/MigrateUpdateData.h"
#include "api/common/MigrateUpdateInboundTransaction.h"
#include "api/common/MigrateUpdateOutboundTransaction.h"
#include "api/common/tests/SocketPairPeer.h"
#include "fwork/ConnectionStream.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "job/Step.h"
#include "job/tests/MemoryWire.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Thread.h"

namespace {

// Sends migration updates and orders over a memory wire or a socket pair, and checks what arrives,
// what must stay behind and which answer the sender records. One helper fills an update and its
// counterpart compares it field by field, so a field lost or misplaced on the way shows up. In the
// socket tests the peer's answer is arranged first, then the transaction runs, and last the object
// it sent is read from the far end. Updates, orders and transactions are reference counted, and
// the counts checked after a transaction's release show that it kept no hold on what it sent.
void fill(MigrateUpdateData& u) {
    u.stepId = "node1.7.0";
    u.event = MigrateUpdateData::MIGRATE_PAUSED;
    u.migrateStartTime = 1700000100;
    u.migrateEndTime = 1700000160;
    for (int s : {0, 3, 0, -1}) u.migrateStatus.insert(s);
    u.migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB;
    u.toHostList.insert(string("nodeC"));
    u.toHostList.insert(string("nodeD"));
    u.migrateMsg = "pair 2 failed: no space";
    u.wallClockUsed = 60;
    u.zelmarJobId = "zj.4711";
    u.sendingProcess = MigrateUpdateData::UPDATE_FROM_MASTER;
}

void expectFilled(const MigrateUpdateData& u) {
    EXPECT_EQ(u.stepId, "node1.7.0");
    EXPECT_EQ(u.event, MigrateUpdateData::MIGRATE_PAUSED);
    EXPECT_EQ(u.migrateStartTime, 1700000100);
    EXPECT_EQ(u.migrateEndTime, 1700000160);
    // The size is checked by itself because pairStatus also answers -1 for a missing entry, which
    // would look just like the -1 stored last.
    ASSERT_EQ(u.migrateStatus.size(), 4);
    std::vector<int> status;
    for (int i = 0; i < u.migrateStatus.size(); ++i) status.push_back(u.pairStatus(i));
    EXPECT_EQ(status, (std::vector<int>{0, 3, 0, -1}));
    EXPECT_EQ(u.migrateReturnCode, MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB);
    // Stops before the indexing below if the hosts did not arrive.
    ASSERT_EQ(u.toHostList.size(), 2);
    EXPECT_EQ(u.toHostList[0], "nodeC");
    EXPECT_EQ(u.toHostList[1], "nodeD");
    EXPECT_EQ(u.migrateMsg, "pair 2 failed: no space");
    EXPECT_EQ(u.wallClockUsed, 60);
    EXPECT_EQ(u.zelmarJobId, "zj.4711");
    EXPECT_EQ(u.sendingProcess, MigrateUpdateData::UPDATE_FROM_MASTER);
}

TEST(MigrateUpdateWire, EveryFieldComesBackAndTheSenderStaysBehind) {
    auto* u = new MigrateUpdateData;
    u->get_ref("test");
    fill(*u);
    // fill leaves this field alone. The name set here is a mark to look for on the receiving side
    // and in the bytes.
    u->sendingMachine = "forged-sender-name";
    Element* got = modeltest::roundTrip(u);
    auto* back = dynamic_cast<MigrateUpdateData*>(got);
    // The cast gives null both for a failed decode and for an object of another type, so one
    // assertion covers the two.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sub_type(), QV_MigrateUpdateType);
    expectFilled(*back);
    EXPECT_EQ(back->sendingMachine, "") << "the sender is the receiver's to set";
    Element::discard(back);

    // An empty name at the receiver could also mean that the receiver had dropped it. A second
    // write, searched byte by byte, shows that the name never leaves the sender.
    sdotest::MemoryWire w(0);
    ASSERT_TRUE(u->route(*w.out));
    // Completes the record, so that the body can be read from the wire.
    w.out->endofrecord(TRUE);
    EXPECT_EQ(w.body().find("forged-sender-name"), std::string::npos);
    u->rel_ref("test");
}

TEST(MigrateParmsWire, TheCommandTypeAndTheWaitOptionTravelButNotTheRequester) {
    // The decoder starts from CMD_FROM_USER: only the wire gives another.
    for (CmdType origin : {CMD_FROM_USER, CMD_FROM_CM, CMD_FROM_SCHEDD, CMD_FROM_STARTD}) {
        SCOPED_TRACE(origin);
        MigrateParms p(origin);
        // The default is 1, so the 0 checked after the round trip must have come over the wire.
        EXPECT_EQ(p.waitOption, 1);
        p.stepId = "node1.9.0";
        p.waitOption = 0;
        p.port = 9700;
        p.requestingMachine = "claimed-requester";
        auto* back = dynamic_cast<MigrateParms*>(modeltest::roundTrip(&p));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getFlags(), origin);
        EXPECT_EQ(back->waitOption, 0);
        EXPECT_EQ(back->port, 9700);
        EXPECT_EQ(back->requestingMachine, "");
        Element::discard(back);
    }
    // A type that names no origin fails the record.
    MigrateParms odd(static_cast<CmdType>(9));
    odd.stepId = "node1.9.0";
    Element* back = modeltest::roundTrip(&odd);
    EXPECT_EQ(back, nullptr);
    // EXPECT_EQ does not end the test, so an object that was decoded after all still has to be let
    // go.
    if (back != nullptr) Element::discard(back);
}

TEST(MigrateUpdateWire, DefaultsAreAnEndFromTheSchedd) {
    MigrateUpdateData d;
    EXPECT_EQ(d.event, MigrateUpdateData::MIGRATE_END);
    EXPECT_EQ(d.sendingProcess, MigrateUpdateData::UPDATE_FROM_SCHEDD);
    EXPECT_EQ(d.migrateReturnCode, MigrateUpdateData::MIGRATE_OK);
    EXPECT_EQ(d.migrateStatus.size(), 0);
    // With no results at all, pair 0 counts as failed, not as the 0 that means success.
    EXPECT_EQ(d.pairStatus(0), -1);

    // An empty update travels and comes back empty.
    MigrateUpdateData* back = dynamic_cast<MigrateUpdateData*>(modeltest::roundTrip(&d));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->event, MigrateUpdateData::MIGRATE_END);
    EXPECT_EQ(back->migrateStatus.size(), 0);
    EXPECT_EQ(back->toHostList.size(), 0);
    EXPECT_EQ(back->migrateMsg, "");
    Element::discard(back);
}

TEST(MigrateUpdateData, PairResultsBeyondTheVectorCountAsFailed) {
    // The helper's results index the pairs: a short vector leaves the rest
    // failed, a long one is read no further than asked.
    MigrateUpdateData d;
    d.migrateStatus.insert(0);
    d.migrateStatus.insert(5);
    // Pair 2 is just past the two stored results, 40 far past them and -1 before the first; none
    // of these may index the vector.
    struct Case {
        int pair, status;
    } cases[] = {{0, 0}, {1, 5}, {2, -1}, {40, -1}, {-1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pair);
        EXPECT_EQ(d.pairStatus(c.pair), c.status);
    }
}

// Replaces the hooks with ones that note their name, so a test can see which ran and in what
// order. The number returned is the count of calls plus 10: a first call gives 11, which differs
// from the base hooks' 0 and from the -1 of a refused event, and a second call would give 12.
struct Recorder : MigrateUpdateData {
    std::vector<std::string> calls;
    int record(const char* what) {
        calls.push_back(what);
        return static_cast<int>(calls.size()) + 10;
    }
    // Goes into the same list as the other hooks, so the dispatch test would notice an abort, and
    // the socket test can count aborts by the size of the list.
    void abortMigration() override { calls.push_back("abort"); }
    int processMigrateEnd(Step*) override { return record("end"); }
    int processMigrateMessage(Step*) override { return record("message"); }
    int processMigrateReady(Step*) override { return record("ready"); }
    int processMigratePaused(Step*) override { return record("paused"); }
    int processMigrateVerify(Step*) override { return record("verify"); }
};

TEST(MigrateUpdateData, ProcessDataDispatchesByEventAndNeverAborts) {
    auto* step = new Step;
    step->get_ref("test");
    struct Case {
        int event;
        const char* call;  // null: nothing is called
        int result;
    } cases[] = {
        {MigrateUpdateData::MIGRATE_READY, "ready", 11},     {MigrateUpdateData::MIGRATE_PAUSED, "paused", 11},
        {MigrateUpdateData::MIGRATE_END, "end", 11},         {MigrateUpdateData::MIGRATE_MESSAGE, "message", 11},
        {MigrateUpdateData::MIGRATE_VERIFY, "verify", 11},   {5, nullptr, -1},
        {-1, nullptr, -1},                                   {1 << 20, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Recorder r;
        r.event = c.event;
        EXPECT_EQ(r.processData(step), c.result);
        EXPECT_EQ(r.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        EXPECT_EQ(MigrateUpdateData::validEvent(c.event), c.call != nullptr);
        // A fresh recorder takes the same event with a null step. Even a valid event must then be
        // refused before any hook is reached.
        Recorder none;
        none.event = c.event;
        EXPECT_EQ(none.processData(nullptr), -1) << "no step, nothing called";
        EXPECT_TRUE(none.calls.empty());
    }
    step->rel_ref("test");

    // The base class's hooks answer 0.
    MigrateUpdateData plain;
    auto* s2 = new Step;
    s2->get_ref("test");
    // Goes through the codes one by one, so each number from READY to VERIFY has to be an event
    // with a hook; a gap would answer -1 here.
    for (int e = MigrateUpdateData::MIGRATE_READY; e <= MigrateUpdateData::MIGRATE_VERIFY; ++e) {
        plain.event = e;
        EXPECT_EQ(plain.processData(s2), 0);
    }
    s2->rel_ref("test");
}

// A handler that only reads the update.
struct Reader : MigrateUpdateInboundTransaction {
    Reader(QvStream& s, Machine* m) : MigrateUpdateInboundTransaction(s, m) {}
    // Empty, because the tests call receiveData directly.
    void do_command() override {}
};

TEST(MigrateUpdateInbound, TheSenderIsTheConnectionsMachine) {
    Machine* peer = Machine::get_machine("migr-update-peer.example");
    ASSERT_NE(peer, nullptr);
    // The same bytes are read with and without a machine behind the connection, so a difference in
    // the sender can come only from the connection.
    struct Case {
        const char* what;
        Machine* machine;
        const char* sender;
    } cases[] = {{"a known peer", peer, "migr-update-peer.example"}, {"no machine", nullptr, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MigrateUpdateData sent;
        fill(sent);
        sent.sendingMachine = "forged";
        sdotest::MemoryWire w(0);
        ASSERT_TRUE(sent.route(*w.out));
        QvStream& in = w.reader();
        auto* r = new Reader(in, c.machine);
        r->get_ref(nullptr);
        auto* got = new MigrateUpdateData;
        got->get_ref("test");
        // A value from before, to show that receiveData writes the sender each time, and makes it
        // empty when there is no machine.
        got->sendingMachine = "stale";
        EXPECT_EQ(r->receiveData(got), 0);
        expectFilled(*got);
        EXPECT_EQ(got->sendingMachine, c.sender);
        got->rel_ref("test");
        r->rel_ref(nullptr);
    }
}

TEST(MigrateUpdateInbound, ARecordCutShortOrOfAnotherTypeIsRefused) {
    // An update cut after its type code, and a string where the update
    // belongs: both fail, and the target names no sender.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty record", ""},
        {"type code alone", sdotest::ints({QV_MigrateUpdateType})},
        {"a string instead", sdotest::ints({QV_StringType}) + sdotest::xstr("node1.7.0")},
    };
    Machine* peer = Machine::get_machine("migr-update-peer.example");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdotest::RawRecord rec(c.bytes);
        auto* r = new Reader(rec.stream(), peer);
        r->get_ref(nullptr);
        auto* got = new MigrateUpdateData;
        got->get_ref("test");
        got->sendingMachine = "stale";
        // The connection has a known machine here, yet a failed read must leave the sender empty:
        // neither the old value nor the peer's name may stand beside data that did not arrive.
        EXPECT_NE(r->receiveData(got), 0);
        EXPECT_EQ(got->sendingMachine, "");
        got->rel_ref("test");
        r->rel_ref(nullptr);
    }
}

// The transaction works on the near end of the pair; the far end plays the peer, and what arrives
// there is read as a MigrateUpdateData.
class MigrateUpdateOverSocket : public apitest::SocketPairPeer<MigrateUpdateData> {};

TEST_F(MigrateUpdateOverSocket, OnlyTheScheddAndTheMasterAreAskedForAnAnswer) {
    // An abort needs two things together: the master as receiver and a 0 in answer to a verify.
    // Silence gives -1 and no abort, since it does not say that there is no program. For receivers
    // that are not asked, the answer stays -1 although a 0 is waiting, which shows that nothing
    // was read.
    struct Case {
        const char* what;
        unsigned to;
        int event;
        int peer;     // what the peer writes; -2: nothing, it stops writing
        int answer;   // the transaction's answer afterwards
        int aborts;   // abortMigration calls
    } cases[] = {
        {"schedd acknowledges a ready", QV_XactSchedd, MigrateUpdateData::MIGRATE_READY, 1, 1, 0},
        {"schedd silent", QV_XactSchedd, MigrateUpdateData::MIGRATE_END, -2, -1, 0},
        {"master: the program runs", QV_XactMaster, MigrateUpdateData::MIGRATE_VERIFY, 1, 1, 0},
        {"master: no program", QV_XactMaster, MigrateUpdateData::MIGRATE_VERIFY, 0, 0, 1},
        {"master: no answer", QV_XactMaster, MigrateUpdateData::MIGRATE_VERIFY, -2, -1, 0},
        {"master's 0 to no verify", QV_XactMaster, MigrateUpdateData::MIGRATE_END, 0, 0, 0},
        {"schedd's 0 to a verify", QV_XactSchedd, MigrateUpdateData::MIGRATE_VERIFY, 0, 0, 0},
        // A word waits on the connection: these must leave it unread.
        {"central manager", QV_XactCM, MigrateUpdateData::MIGRATE_END, 0, -1, 0},
        {"waiting command", QV_XactAPI, MigrateUpdateData::MIGRATE_MESSAGE, 0, -1, 0},
        {"starter", QV_XactStarter, MigrateUpdateData::MIGRATE_END, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Run again for each row, because a row leaves its connection used up: a word left unread,
        // or a peer that has stopped writing, would spoil the next one.
        SetUp();
        // Has to come before the transaction runs, so that its read finds the word, or the end of
        // the stream, already there.
        answerOrHangUp(c.peer);
        auto* u = new Recorder;
        u->get_ref("test");
        u->stepId = "node1.7.0";
        u->event = c.event;
        u->migrateMsg = "text";
        {
            auto* t = new MigrateUpdateOutboundTransaction(u, QV_XactStartd, c.to);
            t->get_ref(nullptr);
            // One reference is the test's, the other the transaction's.
            EXPECT_EQ(u->display_ref(), 2);
            EXPECT_EQ(t->getCommand(), 239);
            EXPECT_EQ(t->socketType(), SockStream);
            EXPECT_EQ(t->routeFlag(), OutboundTransAction::makeRouteFlag(QV_XactStartd, c.to, 239));
            EXPECT_EQ(run(*t), 1) << "a missing answer is no failed send";
            EXPECT_EQ(t->answer(), c.answer);
            t->rel_ref(nullptr);
        }
        EXPECT_EQ(u->display_ref(), 1) << "the transaction lets the update go";
        // The transaction has no reason to call another hook, so an unexpected one would also make
        // this count wrong.
        EXPECT_EQ(static_cast<int>(u->calls.size()), c.aborts);
        // The update must have gone out whole in every row, also where the peer stayed silent.
        MigrateUpdateData* got = received();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->stepId, "node1.7.0");
        EXPECT_EQ(got->event, c.event);
        EXPECT_EQ(got->migrateMsg, "text");
        Element::discard(got);
        u->rel_ref("test");
    }
}

TEST_F(MigrateUpdateOverSocket, AClosedConnectionFailsTheSend) {
    // Drops the near end, and the command below is given a null stream in its place.
    near.reset();
    auto* u = new MigrateUpdateData;
    u->get_ref("test");
    auto* t = new MigrateUpdateOutboundTransaction(u, QV_XactStartd, QV_XactSchedd);
    t->get_ref(nullptr);
    EXPECT_EQ(t->executeCommand(nullptr), 0);
    Thread::loseControl();
    EXPECT_EQ(t->answer(), -1);
    t->rel_ref(nullptr);
    // The update is let go after a failed send just as after a good one.
    EXPECT_EQ(u->display_ref(), 1);
    u->rel_ref("test");
}

TEST_F(MigrateUpdateOverSocket, OnlyAStartdAnswersAnOrder) {
    // Unlike an update, an order to a startd that gets no answer is a failed attempt, with status
    // 0. A refusal is an answer, so its status is 1 with answer 0. The silent master still gives
    // 1, because no answer is awaited from it.
    struct Case {
        const char* what;
        unsigned to;
        int peer;    // what the peer writes; -2: nothing, it stops writing
        int status;  // the attempt's status
        int answer;
    } cases[] = {
        {"startd takes a start", QV_XactStartd, 1, 1, 1},
        {"startd refuses", QV_XactStartd, 0, 1, 0},
        {"startd silent", QV_XactStartd, -2, 0, -1},
        // A word waits on the connection: these must leave it unread.
        {"central manager", QV_XactCM, 0, 1, -1},
        {"master", QV_XactMaster, 0, 1, -1},
        {"master silent", QV_XactMaster, -2, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        answerOrHangUp(c.peer);
        auto* p = new MigrateParms(CMD_FROM_SCHEDD);
        p->get_ref("test");
        p->stepId = "node1.8.0";
        p->fromHosts.insert(string("nodeB"));
        p->toHosts.insert(string("nodeC"));
        auto* t = new MigrateOrderOutboundTransaction(p);
        t->get_ref(nullptr);
        // The constructor takes only the order, so both ends are set by hand before the command
        // runs.
        t->origin(QV_XactSchedd);
        t->destination(c.to);
        EXPECT_EQ(t->executeCommand(near.get()), c.status);
        Thread::loseControl();
        EXPECT_EQ(t->answer(), c.answer);
        t->rel_ref(nullptr);
        // The far end is turned to reading before the object is taken from it. The null pointer
        // below receives a newly decoded element, which the test must discard.
        far->decode();
        Element* e = nullptr;
        // Read in the silent startd's row as well: that attempt failed on the answer, after the
        // order had gone out.
        ASSERT_TRUE(Element::route_decode(*far, e));
        auto* got = dynamic_cast<MigrateParms*>(e);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->stepId, "node1.8.0");
        EXPECT_EQ(got->getFlags(), CMD_FROM_SCHEDD);
        ASSERT_EQ(got->toHosts.size(), 1);
        EXPECT_EQ(got->toHosts[0], "nodeC");
        Element::discard(e);
        EXPECT_EQ(p->display_ref(), 1);
        p->rel_ref("test");
    }
}

TEST(MigrateUpdateRetries, FourTriesByDefaultOrTheGivenLimit) {
    // The limit counts retries after the first try: the default allows three, so four tries in
    // all, 0 allows none and 1 allows one. A limit of -1 never gives up.
    struct Case {
        int limit;    // -2: the default
        int retries;  // RETRY answers before DEQUEUE; -1: never dequeued
    } cases[] = {{-2, 3}, {0, 0}, {1, 1}, {-1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        auto* u = new MigrateUpdateData;
        u->get_ref("test");
        // -2 is only this table's sign for leaving the argument out, so that the constructor's own
        // default is tested.
        auto* t = c.limit == -2 ? new MigrateUpdateOutboundTransaction(u, QV_XactStartd, QV_XactSchedd)
                                : new MigrateUpdateOutboundTransaction(u, QV_XactStartd, QV_XactSchedd, c.limit);
        t->get_ref(nullptr);
        // A transaction that never gives up is reported as 50, where the helper stops asking.
        EXPECT_EQ(apitest::retriesBeforeGivingUp(*t), c.retries < 0 ? 50 : c.retries);
        t->rel_ref(nullptr);
        u->rel_ref("test");
    }
}

}  // namespace
