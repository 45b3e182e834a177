// Checkpoint orders and updates on the wire: each field back as sent, the
// command type of every kind of order, the product's credential, the update's
// events as the daemons' subclasses see them, the product's tag, and the
// update transaction over a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/common/CkptParms.h"
#include "api/common/CkptTag.h"
#include "api/common/CkptUpdateData.h"
#include "api/common/CkptUpdateOutboundTransaction.h"
#include "api/common/ZelmarCkptParms.h"
#include "api/common/tests/SocketPairPeer.h"
#include "fwork/ConnectionStream.h"
#include "job/Credential.h"
#include "job/Step.h"
#include "job/tests/MemoryWire.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Thread.h"

namespace {

// Returns the decoded object as a T, or null when nothing was decoded or another type came back.
// An object of the wrong type is discarded here, because the caller gets no pointer to it. A
// non-null result is the caller's to discard.
template <class T>
T* roundTripAs(Element* e) {
    Element* got = modeltest::roundTrip(e);
    T* t = dynamic_cast<T*>(got);
    if (t == nullptr && got != nullptr) Element::discard(got);
    return t;
}

// Works as a pair with expectSame, so a field added here needs its check there. The hard and soft
// limits differ, 600 and 300, so that swapping them would show.
void fill(CkptParms& p, CmdType origin) {
    p.setFlags(origin);
    p.stepId = "node1.4.0";
    p.type = CkptParms::CKPT_AND_VACATE;
    p.waitOption = CkptParms::WAIT;
    p.port = 9614;
    p.adminCmd = 1;
    p.requestingMachine = "node2";
    p.ckptTimeLimit.hard = 600;
    p.ckptTimeLimit.soft = 300;
}

void expectSame(const CkptParms& got, CmdType origin) {
    EXPECT_EQ(got.getFlags(), origin);
    EXPECT_EQ(got.stepId, "node1.4.0");
    EXPECT_EQ(got.type, CkptParms::CKPT_AND_VACATE);
    EXPECT_EQ(got.waitOption, CkptParms::WAIT);
    EXPECT_EQ(got.port, 9614);
    EXPECT_EQ(got.adminCmd, 1);
    EXPECT_EQ(got.requestingMachine, "node2");
    EXPECT_EQ(got.ckptTimeLimit.hard, 600);
    EXPECT_EQ(got.ckptTimeLimit.soft, 300);
}

TEST(CkptParmsWire, EveryKindKeepsItsCommandType) {
    // The decoder starts from CMD_FROM_USER, so only what the wire says can
    // give another type back.
    for (CmdType origin : {CMD_FROM_USER, CMD_FROM_CM, CMD_FROM_SCHEDD, CMD_FROM_STARTD}) {
        SCOPED_TRACE(origin);
        CkptParms plain(CMD_FROM_USER);
        // These checks come before fill overwrites the limits, so they see what the constructor
        // left.
        EXPECT_EQ(plain.ckptTimeLimit.type, QvLimit::LIMIT_CKPT_TIME);
        EXPECT_EQ(plain.ckptTimeLimit.hard, -1);
        EXPECT_EQ(plain.ckptTimeLimit.soft, -1);
        fill(plain, origin);
        CkptParms* back = roundTripAs<CkptParms>(&plain);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->sub_type(), QV_CkptParmsType);
        expectSame(*back, origin);
        Element::discard(back);

        ZelmarCkptParms z(CMD_FROM_USER);
        // The subclass goes through the same fill and check, so the inherited fields must come
        // through its own, longer table as well.
        fill(z, origin);
        ZelmarCkptParms* zb = roundTripAs<ZelmarCkptParms>(&z);
        ASSERT_NE(zb, nullptr);
        expectSame(*zb, origin);
        Element::discard(zb);
    }
}

TEST(CkptParmsWire, ACommandTypeOutOfRangeIsNotTaken) {
    // A record whose command type names no origin fails to decode rather
    // than leaving a type nobody checks for.
    CkptParms p(CMD_FROM_USER);
    p.setFlags(static_cast<CmdType>(7));
    p.stepId = "node1.5.0";
    CkptParms* back = roundTripAs<CkptParms>(&p);
    EXPECT_EQ(back, nullptr);
    // Reached with an object only when the expectation above has failed; the failing run then
    // still frees it.
    if (back != nullptr) Element::discard(back);
}

TEST(ZelmarCkptParmsWire, TheProductFieldsAndTheCredentialTravel) {
    // Allocated on the heap with a reference of the test's own, so that dropping it at the end
    // destroys the parameters and the release of their credential can be watched.
    auto* z = new ZelmarCkptParms(CMD_FROM_STARTD);
    z->get_ref("test");
    fill(*z, CMD_FROM_STARTD);
    // Replaces the type that fill set; the constructor's default is CKPT_AND_CONTINUE, so the
    // value checked later can only have come over the wire.
    z->type = CkptParms::CKPT_ABORT;
    z->jobId = "4711";
    z->ckptDir = "/home/ann/ckpt/job.4";
    z->scheddHost = "schedd1";
    z->softLimitExceeded = 1;
    // The second limit gets 120 and 60 against the first one's 600 and 300, so a mix-up of the two
    // attributes would show.
    z->ckptTimeLimit2.hard = 120;
    z->ckptTimeLimit2.soft = 60;
    auto* c = new Credential;
    c->uid(1234);
    c->gid(100);
    c->userName(string("ann"));
    c->groupName(string("staff"));
    z->credential(c);
    // The count of 1 comes from the setter, since the test has taken no reference on the
    // credential itself so far.
    EXPECT_EQ(c->display_ref(), 1) << "the parameters are its only holder";

    ZelmarCkptParms* back = roundTripAs<ZelmarCkptParms>(z);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getFlags(), CMD_FROM_STARTD);
    EXPECT_EQ(back->type, CkptParms::CKPT_ABORT);
    EXPECT_EQ(back->jobId, "4711");
    EXPECT_EQ(back->ckptDir, "/home/ann/ckpt/job.4");
    EXPECT_EQ(back->scheddHost, "schedd1");
    EXPECT_EQ(back->softLimitExceeded, 1);
    EXPECT_EQ(back->ckptTimeLimit2.type, QvLimit::LIMIT_CKPT_TIME);
    EXPECT_EQ(back->ckptTimeLimit2.hard, 120);
    EXPECT_EQ(back->ckptTimeLimit2.soft, 60);
    ASSERT_NE(back->credential(), nullptr);
    // Another address shows that decoding built a credential of its own instead of handing back
    // the sender's.
    EXPECT_NE(back->credential(), c);
    EXPECT_EQ(back->credential()->uid(), 1234u);
    EXPECT_EQ(back->credential()->gid(), 100u);
    EXPECT_EQ(back->credential()->userName(), "ann");
    EXPECT_EQ(back->credential()->groupName(), "staff");
    EXPECT_EQ(back->credential()->display_ref(), 1) << "the decoded parameters hold the only reference";
    Element::discard(back);

    // Without a credential none arrives.
    ZelmarCkptParms bare(CMD_FROM_STARTD);
    bare.stepId = "node1.6.0";
    ZelmarCkptParms* none = roundTripAs<ZelmarCkptParms>(&bare);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->credential(), nullptr);
    Element::discard(none);

    // The test takes a reference first, because otherwise the credential would go away with z and
    // its count could not be read. The count runs from 1 to 2, back to 1 when z is destroyed, and
    // the last line lets go of the rest.
    c->get_ref("test");
    z->rel_ref("test");
    EXPECT_EQ(c->display_ref(), 1) << "the parameters let their credential go";
    c->rel_ref("test");
}

// The three error fields get 11, 12 and 13, so that two swapped attributes would show. Only the
// last two cases carry remote parameters, which covers both their presence and their absence on
// the wire.
TEST(CkptUpdateDataWire, EveryFieldComesBack) {
    struct Case {
        CkptUpdateData::event_code event;
        int start, end, rc;
        const char* msg;
        bool remote;
    } cases[] = {
        {CkptUpdateData::CKPT_REQUEST, 0, 0, 0, "", false},
        {CkptUpdateData::CKPT_START, 1700000000, 0, 0, "", false},
        {CkptUpdateData::CKPT_END, 1700000000, 1700000042, 0, "done\n", false},
        {CkptUpdateData::CKPT_STATUS, 1700000000, 1700000050, -1, "killed by signal 9\n", false},
        {CkptUpdateData::CKPT_START_FAIL, 0, 0, 1, "2512-838 not running\n", true},
        {CkptUpdateData::CKPT_REMOTE, 5, 6, 7, "remote", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CkptUpdateData::eventName(c.event));
        auto* u = new CkptUpdateData;
        u->get_ref("test");
        EXPECT_EQ(u->event, CkptUpdateData::CKPT_START) << "a new update is a start";
        u->stepId = "node1.4.0";
        u->event = c.event;
        u->startTime = c.start;
        u->endTime = c.end;
        u->returnCode = c.rc;
        u->primaryError = 11;
        u->secondaryError = 12;
        u->extendedError = 13;
        u->ckptErrmsg(string(c.msg));
        u->willTerminate = 1;
        u->wallClockUsed = 77;
        // Set to 1 on the sending side so that the 0 expected after decoding shows the field was
        // left out; with 0 here the check could not tell.
        u->okayToCkpt = 1;
        if (c.remote) {
            auto* r = new RemoteCmdParms;
            r->setSocketPort(9700);
            u->remoteParms(r);
        }
        CkptUpdateData* back = roundTripAs<CkptUpdateData>(u);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->stepId, "node1.4.0");
        EXPECT_EQ(back->event, c.event);
        EXPECT_EQ(back->startTime, c.start);
        EXPECT_EQ(back->endTime, c.end);
        EXPECT_EQ(back->returnCode, c.rc);
        EXPECT_EQ(back->primaryError, 11);
        EXPECT_EQ(back->secondaryError, 12);
        EXPECT_EQ(back->extendedError, 13);
        EXPECT_EQ(back->errorMsg, c.msg);
        EXPECT_EQ(back->willTerminate, 1);
        EXPECT_EQ(back->wallClockUsed, 77);
        EXPECT_EQ(back->okayToCkpt, 0) << "the answer travels apart from the object";
        if (c.remote) {
            ASSERT_NE(back->remoteParms(), nullptr);
            EXPECT_EQ(back->remoteParms()->getSocketPort(), 9700);
        } else {
            EXPECT_EQ(back->remoteParms(), nullptr);
        }
        Element::discard(back);
        u->rel_ref("test");
    }
}

// Records which operation an update reached.
struct Recorder : CkptUpdateData {
    // Start and end note the call and then run the base operation, which the tests rely on to
    // change the step's checkpointing state.
    int processCkptStart(Step* s) override {
        calls.push_back("start");
        return CkptUpdateData::processCkptStart(s);
    }
    int processCkptEnd(Step* s) override {
        calls.push_back("end");
        return CkptUpdateData::processCkptEnd(s);
    }
    // Does not call the base. The 5 appears nowhere else as a result, so getting it back from
    // processData shows that the operation's return value is passed on.
    int processCkptStartFail(Step*) override {
        calls.push_back("startFail");
        return 5;
    }
    // The answer is set per case through grant, so one class plays both the granting and the
    // refusing side.
    bool requestCkpt(Step*) override {
        calls.push_back("request");
        return grant;
    }
    bool grant = true;
    std::vector<std::string> calls;
};

// Holds one reference on a new step and drops it in the destructor, so the step is released even
// when an ASSERT leaves the test early.
struct StepHolder {
    Step* s = new Step;
    StepHolder() { s->get_ref("test"); }
    ~StepHolder() { s->rel_ref("test"); }
};

// A request reaches two operations, first the question and then the start, and a refused one does
// so too. The refusal shows in the result instead: processData gives 1, okayToCkpt stays 0 and the
// step is not checkpointing, against 0, 1 and 1 when granted. A remote event reaches none of the
// operations and gives 0.
TEST(CkptUpdateDataEvents, EachEventReachesItsOperation) {
    struct Case {
        CkptUpdateData::event_code event;
        bool grant;
        std::vector<std::string> calls;
        int rc;
        int okay;
        int checkpointing;  // on the step afterwards
    } cases[] = {
        {CkptUpdateData::CKPT_REQUEST, true, {"request", "start"}, 0, 1, 1},
        {CkptUpdateData::CKPT_REQUEST, false, {"request", "start"}, 1, 0, 0},
        {CkptUpdateData::CKPT_START, true, {"start"}, 0, 0, 1},
        {CkptUpdateData::CKPT_END, true, {"end"}, 0, 0, 0},
        {CkptUpdateData::CKPT_STATUS, true, {"end"}, 0, 0, 0},
        {CkptUpdateData::CKPT_START_FAIL, true, {"startFail"}, 5, 0, 0},
        {CkptUpdateData::CKPT_REMOTE, true, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CkptUpdateData::eventName(c.event)) + (c.grant ? " granted" : " refused"));
        // Each case gets a new step, so a checkpointing state left by one case cannot satisfy the
        // next.
        StepHolder h;
        auto* u = new Recorder;
        u->get_ref("test");
        u->event = c.event;
        u->grant = c.grant;
        u->startTime = 1000;
        u->endTime = 1030;
        EXPECT_EQ(u->processData(h.s), c.rc);
        EXPECT_EQ(u->calls, c.calls);
        EXPECT_EQ(u->okayToCkpt, c.okay);
        EXPECT_EQ(h.s->checkpointing(), c.checkpointing);
        u->rel_ref("test");
    }
    // A null step is answered with -1 before an operation is chosen, as the empty call list shows.
    Recorder r;
    EXPECT_EQ(r.processData(nullptr), -1);
    EXPECT_TRUE(r.calls.empty());
}

TEST(CkptUpdateDataEvents, TheBaseRecordsStartAndEndOnTheStep) {
    StepHolder h;
    // Starting from 10 instead of 0 shows that the end adds to the total: 2045 - 2000 is 45, and
    // 10 + 45 gives the 55 expected below, where an overwrite would leave 45.
    h.s->dispatchAccumCkptTime(10);
    CkptUpdateData start;
    start.event = CkptUpdateData::CKPT_START;
    start.startTime = 2000;
    EXPECT_EQ(start.processData(h.s), 0);
    EXPECT_EQ(h.s->checkpointing(), 1);
    EXPECT_EQ(h.s->ckptStartTime(), 2000);
    // The same start again is already recorded.
    EXPECT_EQ(start.processData(h.s), 1);
    EXPECT_EQ(h.s->ckptStartTime(), 2000);

    CkptUpdateData end;
    end.event = CkptUpdateData::CKPT_END;
    end.startTime = 2000;
    end.endTime = 2045;
    end.returnCode = 3;
    EXPECT_EQ(end.processData(h.s), 0);
    EXPECT_EQ(h.s->checkpointing(), 0);
    EXPECT_EQ(h.s->ckptStartTime(), 0);
    EXPECT_EQ(h.s->ckptEndTime(), 2045);
    EXPECT_EQ(h.s->ckptReturnCode(), 3);
    EXPECT_EQ(h.s->dispatchAccumCkptTime(), 55);

    // The step carries the checkpoint's history; a step without any sends
    // none of it.
    Step* back = roundTripAs<Step>(h.s);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ckptEndTime(), 2045);
    EXPECT_EQ(back->ckptReturnCode(), 3);
    EXPECT_EQ(back->dispatchAccumCkptTime(), 55);
    EXPECT_EQ(back->ckptStartTime(), 0);
    Element::discard(back);
    StepHolder fresh;
    // The same fresh step is written twice, first with no history and then with only its end time
    // set to 1. The second body must be longer, which shows that the history is left out when
    // there is none.
    sdotest::MemoryWire a(0), b(0);
    ASSERT_TRUE(fresh.s->route(*a.out));
    fresh.s->ckptEndTime(1);
    ASSERT_TRUE(fresh.s->route(*b.out));
    a.out->endofrecord(TRUE);
    b.out->endofrecord(TRUE);
    EXPECT_LT(a.body().size(), b.body().size());
}

// Pins the state of a step that no checkpoint has touched. The port and both limits start at -1,
// while times, codes and the total start at 0.
TEST(StepCkptFields, Defaults) {
    StepHolder h;
    EXPECT_EQ(h.s->checkpointing(), 0);
    EXPECT_EQ(h.s->ckptCmdPort(), -1);
    EXPECT_EQ(h.s->ckptCmdType(), 0);
    EXPECT_EQ(h.s->ckptCmdMachine(), "");
    EXPECT_EQ(h.s->ckptStartTime(), 0);
    EXPECT_EQ(h.s->ckptEndTime(), 0);
    EXPECT_EQ(h.s->ckptReturnCode(), 0);
    EXPECT_EQ(h.s->dispatchAccumCkptTime(), 0);
    EXPECT_EQ(h.s->ckptTimeLimit().type, QvLimit::LIMIT_CKPT_TIME);
    EXPECT_EQ(h.s->ckptTimeLimit().hard, -1);
    EXPECT_EQ(h.s->ckptTimeLimit().soft, -1);
}

// Each test works in a new temporary directory that is removed afterwards, so a tag left by one
// test cannot be found by another.
class CkptTag : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ckpt-tag-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string tag() const { return dir + "/" + ZelmarCkptTagFile; }
    std::string dir;
};

// A tag is exactly one digit with at most one newline after it. So "7" and "1\n" count, while
// "12", "0\n\n", a leading blank, a sign or a carriage return all give -1, the same answer as a
// missing file.
TEST_F(CkptTag, OnlyOneDigitInAPlainFileCounts) {
    EXPECT_EQ(getZelmarCkptTag(dir.c_str()), -1) << "no file";
    EXPECT_EQ(nextZelmarCkptSubdir(dir), dir + "/ckpt_0");
    struct Case {
        const char* content;
        int tag;
    } cases[] = {{"0", 0}, {"1", 1}, {"1\n", 1}, {"7", 7}, {"", -1}, {"x", -1},
                 {"12", -1}, {"1\r", -1}, {"-1", -1}, {"0\n\n", -1}, {" 1", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.content + "\"");
        {
            // The inner block ends the stream's life, which flushes and closes the file before the
            // tag is read.
            std::ofstream f(tag(), std::ios::trunc);
            f << c.content;
        }
        EXPECT_EQ(getZelmarCkptTag(dir.c_str()), c.tag);
        // A trailing slash on the directory must not change the answer.
        EXPECT_EQ(getZelmarCkptTag((dir + "/").c_str()), c.tag);
    }
    // The temporary stream is closed at the end of the statement, so the next line reads the
    // finished file. Tag 0 leads to ckpt_1 and tag 1 back to ckpt_0, so the two directories take
    // turns and the one named by the tag is not the next to be written.
    std::ofstream(tag(), std::ios::trunc) << "0";
    EXPECT_EQ(nextZelmarCkptSubdir(dir), dir + "/ckpt_1");
    std::ofstream(tag(), std::ios::trunc) << "1";
    EXPECT_EQ(nextZelmarCkptSubdir(dir), dir + "/ckpt_0");
    EXPECT_EQ(getZelmarCkptTag(""), -1);
    EXPECT_EQ(getZelmarCkptTag(nullptr), -1);
}

TEST_F(CkptTag, ALinkADirectoryOrAFifoIsNoTag) {
    // The link's target holds a valid tag, so the -1 can only come from refusing the link and not
    // from bad content.
    std::ofstream(dir + "/elsewhere") << "0";
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), tag().c_str()), 0);
    EXPECT_EQ(getZelmarCkptTag(dir.c_str()), -1) << "a link is not followed";
    ASSERT_EQ(unlink(tag().c_str()), 0);
    ASSERT_EQ(mkdir(tag().c_str(), 0700), 0);
    EXPECT_EQ(getZelmarCkptTag(dir.c_str()), -1);
    ASSERT_EQ(rmdir(tag().c_str()), 0);
    // Opening a fifo to read normally waits for a writer, and there is none here. A reader that
    // waited would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(tag().c_str(), 0600), 0);
    EXPECT_EQ(getZelmarCkptTag(dir.c_str()), -1) << "and a fifo does not block the reader";
}

// Runs the transaction on the near end of a socket pair whose far end has already written its
// answer or shut its writing side. The socket buffers both directions, so one thread can play both
// peers in turn.
class UpdateOverSocket : public apitest::SocketPairPeer<CkptUpdateData> {
protected:
    // A fresh pair whose peer first writes `peer`, and an update for the
    // step held by the test, its answer field at -5.
    CkptUpdateData* freshUpdate(int peer, const char* step, CkptUpdateData::event_code event) {
        // Calling SetUp again replaces the pair, so an unread answer or a half-closed socket from
        // the case before cannot reach this one.
        SetUp();
        answerOrHangUp(peer);
        auto* u = new CkptUpdateData;
        u->get_ref("test");
        u->stepId = step;
        u->event = event;
        // -5 is none of the answers the cases use, so a field left alone can be told from one set
        // to 0 or 1.
        u->okayToCkpt = -5;
        return u;
    }
};

// For a request only an answer of 1 is a grant: 0, 7 and a closed connection all leave okayToCkpt
// at 0. The start and status cases keep the -5, which shows that the waiting answer was not taken.
// The attempt itself succeeds in each case.
TEST_F(UpdateOverSocket, OnlyARequestReadsAnAnswer) {
    struct Case {
        const char* what;
        CkptUpdateData::event_code event;
        int answer;  // -2: the peer sends nothing and stops writing
        int okay;    // the update's answer afterwards
    } cases[] = {
        {"granted request", CkptUpdateData::CKPT_REQUEST, 1, 1},
        {"refused request", CkptUpdateData::CKPT_REQUEST, 0, 0},
        {"odd answer", CkptUpdateData::CKPT_REQUEST, 7, 0},
        {"no answer", CkptUpdateData::CKPT_REQUEST, -2, 0},
        // An answer waits on the connection: a start must leave it unread.
        {"start", CkptUpdateData::CKPT_START, 1, -5},
        {"status", CkptUpdateData::CKPT_STATUS, 1, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CkptUpdateData* u = freshUpdate(c.answer, "node1.4.0", c.event);
        u->startTime = 1234;
        u->ckptErrmsg(string("text"));
        {
            // The transaction takes a reference of its own, raising the update's count from 1 to
            // 2. Dropping the transaction inside the block has to bring it back to 1 before the
            // count is checked again.
            auto* t = new CkptUpdateOutboundTransaction(u, 3);
            t->get_ref(nullptr);
            EXPECT_EQ(u->display_ref(), 2);
            EXPECT_EQ(t->getCommand(), 93);
            EXPECT_EQ(run(*t), 1) << "a missing answer is no failed send";
            EXPECT_EQ(u->okayToCkpt, c.okay);
            t->rel_ref(nullptr);
        }
        EXPECT_EQ(u->display_ref(), 1) << "the transaction lets the update go";
        // The far end reads only now, and the record has waited in the socket meanwhile. This also
        // works after a hang-up, which shut only the far end's writing direction.
        CkptUpdateData* got = received();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->stepId, "node1.4.0");
        EXPECT_EQ(got->event, c.event);
        EXPECT_EQ(got->startTime, 1234);
        EXPECT_EQ(got->errorMsg, "text");
        Element::discard(got);
        u->rel_ref("test");
    }
}

// With the RemoteSchedd target the answer decides the attempt: 1 gives status 1, while 0, 7 and a
// closed connection give 0. This differs from the test above, where a missing answer still counted
// as sent.
TEST_F(UpdateOverSocket, TheForwardingScheddAnswersEveryUpdate) {
    struct Case {
        const char* what;
        CkptUpdateData::event_code event;
        int answer;  // -2: the peer sends nothing and stops writing
        int status;  // the attempt's status
    } cases[] = {
        {"start taken", CkptUpdateData::CKPT_START, 1, 1},
        {"end taken", CkptUpdateData::CKPT_END, 1, 1},
        {"request taken", CkptUpdateData::CKPT_REQUEST, 1, 1},
        {"refused", CkptUpdateData::CKPT_END, 0, 0},
        {"odd answer", CkptUpdateData::CKPT_START, 7, 0},
        {"no answer", CkptUpdateData::CKPT_START_FAIL, -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CkptUpdateData* u = freshUpdate(c.answer, "node1.5.0", c.event);
        auto* r = new RemoteCmdParms;
        r->setOrigClusterName(string("east"));
        r->setOrigHostName(string("submit.east"));
        u->remoteParms(r);
        {
            auto* t = new CkptUpdateOutboundTransaction(u, 3, CkptUpdateOutboundTransaction::RemoteSchedd);
            t->get_ref(nullptr);
            // The target chooses the command: 146 here, against 93 when the constructor's last
            // argument is left out.
            EXPECT_EQ(t->getCommand(), 146);
            EXPECT_EQ(run(*t), c.status);
            EXPECT_EQ(u->okayToCkpt, -5) << "the forwarding schedd's answer is no grant";
            t->rel_ref(nullptr);
        }
        EXPECT_EQ(u->display_ref(), 1);
        CkptUpdateData* got = received();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->stepId, "node1.5.0");
        EXPECT_EQ(got->event, c.event);
        ASSERT_NE(got->remoteParms(), nullptr) << "the route back goes with the update";
        EXPECT_EQ(got->remoteParms()->getOrigClusterName(), "east");
        EXPECT_EQ(got->remoteParms()->getOrigHostName(), "submit.east");
        Element::discard(got);
        u->rel_ref("test");
    }
}

// The limit counts the tries after the first one, so 3 gives three RETRY answers before the fourth
// failure dequeues, and 0 gives up at once.
TEST(CkptUpdateRetries, TheLimitOrUntilDelivered) {
    struct Case {
        int limit;
        int retries;  // RETRY answers before DEQUEUE; -1: never dequeued
    } cases[] = {{3, 3}, {0, 0}, {1, 1}, {-1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        auto* u = new CkptUpdateData;
        u->get_ref("test");
        auto* t = new CkptUpdateOutboundTransaction(u, c.limit);
        t->get_ref(nullptr);
        EXPECT_EQ(t->retryLimit(), c.limit);
        // The helper stops asking after 50 attempts, so for the limit -1 a result of 50 means that
        // no DEQUEUE came within that bound.
        EXPECT_EQ(apitest::retriesBeforeGivingUp(*t), c.retries < 0 ? 50 : c.retries);
        t->rel_ref(nullptr);
        u->rel_ref("test");
    }
}

}  // namespace
