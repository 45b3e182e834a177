// The outbound transactions of a step against peers playing its starter (on
// the starter's Unix path), the schedd, the central manager and a parent
// startd (on ports): each command's bytes and answers and each retry rule;
// the fetch of a running starter's step, the ping, the rejection and the
// reusable streams to a parent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/HostResolver.h"
#include "job/Job.h"
#include "job/QvLimit.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/BarrierOutboundTransaction.h"
#include "startd/CompleteJobOutboundTransaction.h"
#include "startd/InitiateExecOutboundTransaction.h"
#include "startd/JobLimitOutboundTransaction.h"
#include "startd/JobStepOutboundTransaction.h"
#include "startd/OpenStreamOutboundTransaction.h"
#include "startd/StartdJobStartOrder.h"
#include "startd/PingOutboundTransaction.h"
#include "startd/PreemptOutboundTransaction.h"
#include "startd/RejectJobOutboundTransaction.h"
#include "startd/SendJobOutboundTransaction.h"
#include "startd/SignalJobOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StepLimitOutboundTransaction.h"
#include "startd/UnpreemptOutboundTransaction.h"
#include "startd/tests/QuickQueues.h"
#include "startd/tests/RecordingStep.h"
#include "thread/tests/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// Steps on by one character after each hit, so overlapping matches count: "aa" is found twice in
// "aaa".
int count(const std::string& text, const std::string& bit) {
    int n = 0;
    for (size_t at = text.find(bit); at != std::string::npos; at = text.find(bit, at + 1)) ++n;
    return n;
}

// Transactions run on the queues' own threads, so their effects have to be polled for. The
// condition is asked before the deadline is looked at, so one that already holds returns at once;
// after the limit the answer is false and the caller's assertion fails.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Matches from the start of a recorded call only: rfind with position 0 cannot find anything
// further in. "recover_starter" therefore matches "recover_starter [step]", and a test can leave
// out the arguments it does not care about.
bool contains(const Calls& calls, const std::string& c) {
    for (const auto& x : calls)
        if (x.rfind(c, 0) == 0) return true;
    return false;
}

std::string dir_;

// Gives each test a daemon, a starter table with room and a held step whose starter would listen
// at starter_path. Tests start a Peer on that path, or leave it out to play a starter that is
// gone. Peers see the bytes, CallLog sees the calls on the step, and the two helpers tell when the
// queue has finished with both.
class StepTxTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = queues.begin("/tmp/startd-steptx-XXXXXX");
        // The pid decides the socket's name, so it is set before the step is first asked for its
        // queue: 4242 gives .4242_startd_sun in the directory of this test.
        held.step->pid(4242);
        starter_path = dir_ + "/.4242_startd_sun";
        d.Starters.setSlots(&slots);
        slots.max_starters = 8;
    }
    void TearDown() override {
        // The slots are declared after the daemon and so are destroyed before it. The table has to
        // drop its pointer to them here.
        d.Starters.setSlots(nullptr);
        queues.end();
    }
    // The step's queue has let every transaction go.
    bool starterQueueEmpty() { return held.step->unixStreamQueue()->queuedCount() == 0; }
    // The queue holds no reference of the job any more.
    bool onlyTestHoldsJob() { return held.job->display_ref() == 1; }

    // The order of these members matters at destruction, which runs from the last to the first:
    // the step goes before the log that it writes to and before the daemon.
    Startd d{1};
    StarterSlots slots{"nodeTx"};
    CallLog log;
    HeldStep held{&log, "sched.example.org.7.0", 7};
    std::string starter_path;
    startdtest::QuickQueues queues;
};

// ---- to the starter: bytes, route words and answers

TEST_F(StepTxTest, StarterCommandsCarryTheirBytesAndReadTheirAnswers) {
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starter_path));
    // Only these three get an answer here. The other commands are sent without waiting for one, so
    // the peer just receives them.
    for (int c : {RejectJobCmd, JobStepCmd, PingCmd}) starter.on(c, [](Exchange& x) { x.answer(1); });
    StartdStep* s = held.step;
    s->level(2);
    QvLimit limit;
    limit.hard = 500;
    limit.soft = 400;
    // The signal is passed by pointer and a null pointer means none. It has to stay valid for as
    // long as the transaction may read it, hence a variable outside the table.
    int sig = 9;
    struct Case {
        const char* what;
        // A factory rather than a transaction, so that each one is built just before it is queued.
        // One that was built earlier could already hold a reference of the job, and the wait for
        // the last reference would not end.
        std::function<OutboundTransAction*()> make;
        int command;
        // The route word as the peer sees it. For most rows it is the bare command; for 128 the
        // low byte 0x80 is the command and the upper bits are set as well.
        unsigned route;
        std::function<void(BodyReader&)> body;
    };
    const std::vector<Case> cases = {
        {"128", [&] { return new JobStepOutboundTransaction(s); }, JobStepCmd, 0x45000080u,
         [](BodyReader& b) {
             EXPECT_EQ(b.readInt(), 2);  // the level, then the job
             EXPECT_GT(b.left(), 0u);
         }},
        {"89", [&] { return new CompleteJobOutboundTransaction(s); }, CompleteJobCmd, CompleteJobCmd,
         [](BodyReader& b) { EXPECT_TRUE(b.atEnd()); }},
        {"64", [&] { return new InitiateExecOutboundTransaction(s); }, InitiateExecCmd, InitiateExecCmd,
         [](BodyReader& b) { EXPECT_TRUE(b.atEnd()); }},
        {"237", [&] { return new RejectJobOutboundTransaction(s, string("nodeTx: Job step killed prior to starting.")); },
         RejectJobCmd, RejectJobCmd,
         [](BodyReader& b) {
             EXPECT_EQ(b.readString(), "nodeTx: Job step killed prior to starting.");
             EXPECT_TRUE(b.atEnd());
         }},
        {"78", [&] { return new JobLimitOutboundTransaction(s, 1, limit); }, JobLimitCmd, JobLimitCmd,
         [](BodyReader& b) {
             // The kind of limit comes first, then the limit itself, which starts with its type
             // number. The reader stops there and leaves the fields of the limit alone.
             EXPECT_EQ(b.readInt(), 1);
             EXPECT_EQ(b.readInt(), static_cast<int>(QV_LimitType));  // the limit as a data object
         }},
        {"219 with a signal", [&] { return new SignalJobOutboundTransaction(&sig, string("a.1.0"), 53, 3); },
         SignalJobCmd, SignalJobCmd,
         [](BodyReader& b) {
             // Both forms of 219 have the same five fields. The last one is 1 with a signal and 0
             // without, so a receiver can tell an absent signal from the 0 that stands in the
             // first field.
             EXPECT_EQ(b.readInt(), 9);
             EXPECT_EQ(b.readString(), "a.1.0");
             EXPECT_EQ(b.readInt(), 53);
             EXPECT_EQ(b.readInt(), 3);
             EXPECT_EQ(b.readInt(), 1);
             EXPECT_TRUE(b.atEnd());
         }},
        {"219 without one", [&] { return new SignalJobOutboundTransaction(nullptr, string("a.1.0"), 56, 2); },
         SignalJobCmd, SignalJobCmd,
         [](BodyReader& b) {
             EXPECT_EQ(b.readInt(), 0);
             EXPECT_EQ(b.readString(), "a.1.0");
             EXPECT_EQ(b.readInt(), 56);
             EXPECT_EQ(b.readInt(), 2);
             EXPECT_EQ(b.readInt(), 0);
             EXPECT_TRUE(b.atEnd());
         }},
        {"95", [] { return new PreemptOutboundTransaction(1); }, JobPreemptCmd, JobPreemptCmd,
         [](BodyReader& b) {
             EXPECT_EQ(b.readInt(), 1);
             EXPECT_TRUE(b.atEnd());
         }},
        {"96", [] { return new UnpreemptOutboundTransaction(); }, JobResumeCmd, JobResumeCmd,
         [](BodyReader& b) { EXPECT_TRUE(b.atEnd()); }},
        {"75 ping", [&] { return new PingOutboundTransaction(s, nullptr); }, PingCmd, PingCmd,
         [](BodyReader& b) { EXPECT_TRUE(b.atEnd()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->enQueue(c.make(), nullptr);
        // The transactions go one at a time, each received before the next is queued, so a failure
        // belongs to the row named by the trace.
        auto got = starter.next(c.command, 20000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->route, c.route);
        EXPECT_EQ(got->security, 0);  // the starter holds no cluster secret
        // A reader of its own, because reading moves its position and the body check needs one
        // that it can change.
        BodyReader b = got->reader();
        c.body(b);
    }
    // Receiving the bytes is not the end: the step's side still has to read the answer and act on
    // it. The flag, the calls and the count below are settled once the queue is empty and the
    // transactions have released the job.
    ASSERT_TRUE(waitFor([&] { return starterQueueEmpty() && onlyTestHoldsJob(); }));
    // The answered 128 marks the step sent; the answered ping asks for the
    // status again (nothing hierarchical to collect) and counts the starter.
    EXPECT_TRUE(s->isFlagSet(StartdStep::STEP_FLAG_STEP_SENT));
    Calls calls = log.take();
    EXPECT_TRUE(contains(calls, "reCollectHierStatus"));
    EXPECT_TRUE(contains(calls, "processStatus"));
    EXPECT_EQ(d.Starters.shutdownActiveCount(), 1);
}

TEST_F(StepTxTest, PortCommandsGoToTheScheddTheCentralManagerAndTheParent) {
    Peer schedd, cm, parent;
    const int sport = schedd.listenTcp("127.0.0.1");
    const int cport = cm.listenTcp("127.0.0.1");
    const int pport = parent.listenTcp("127.0.0.1");
    ASSERT_GT(sport, 0);
    ASSERT_GT(cport, 0);
    ASSERT_GT(pport, 0);
    QvMachine* m = QvMachine::get_machine("127.0.0.1");
    ASSERT_NE(m, nullptr);
    // These ports are static and hold for every machine object. They are set back to -1 at the end
    // so that no later test connects to a peer that has gone.
    QvMachine::schedd_stream_port = sport;
    QvMachine::startd_stream_port = pport;
    d.setNegotiatorQueue(new MachineStreamQueue("negotiator", cport, AfInet, MachineQueue::QV_TOL), m);
    // The central manager hangs up on the first two: 90 goes until answered.
    std::atomic<int> limits{0};
    // The first and the second limit are cut off and the third is answered, so the peer must see
    // three. The counter is atomic because the handler runs outside the test's thread.
    cm.on(StepLimitCmd, [&](Exchange& x) {
        if (++limits < 3)
            x.hangUp();
        else
            x.answer(1);
    });
    LogCapture cap(D_ALWAYS | 0x8 | 0x20000000000ULL);

    m->queueSchedd(new BarrierOutboundTransaction(held.step));
    auto barrier = schedd.next(BarrierCmd, 20000);
    ASSERT_TRUE(barrier);
    // The low byte 0x10 is the command 16; the upper bits mark the direction.
    EXPECT_EQ(barrier->route, 0x42000010u);  // startd to schedd
    BodyReader b = barrier->reader();
    EXPECT_EQ(b.readString(), "sched.example.org.7.0");
    EXPECT_TRUE(b.atEnd());

    // Each attempt has to send the whole body again and not resume after the broken one. On the
    // wire the step id precedes the limit kind, the reverse of the constructor's arguments.
    d.queueNegotiator(new StepLimitOutboundTransaction(3, string("sched.example.org.7.0")));
    for (int i = 0; i < 3; ++i) {
        auto got = cm.next(StepLimitCmd, 20000);
        ASSERT_TRUE(got);
        BodyReader r = got->reader();
        EXPECT_EQ(r.readString(), "sched.example.org.7.0");
        EXPECT_EQ(r.readInt(), 3);
        EXPECT_TRUE(r.atEnd());
    }

    m->queueStartd(new OpenStreamOutboundTransaction());
    auto open = parent.next(PingCmd, 20000);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->reader().atEnd());  // the header alone

    // The peer can have the ping before the sending thread has written its log line, so the line
    // is waited for before the captured text is taken.
    ASSERT_TRUE(waitFor([&] { return has(cap.text(), "@@@ Send OpenStream to 127.0.0.1.\n"); }));
    ASSERT_TRUE(waitFor([&] { return onlyTestHoldsJob(); }));
    const std::string text = cap.take();
    // The line is written per attempt, before the answer is known, so the two attempts without an
    // acknowledgement count as well.
    EXPECT_EQ(count(text, "Sent STEP_LIMIT (90) for Soft Wall Clock limit for step sched.example.org.7.0 to 127.0.0.1\n"),
              3);
    EXPECT_TRUE(has(text, "Error receiving STEP_LIMIT ack from 127.0.0.1\n"));
    QvMachine::schedd_stream_port = -1;
    QvMachine::startd_stream_port = -1;
    // The daemon lets go of the queue to the central manager while its peer still exists.
    d.setNegotiatorQueue(nullptr, nullptr);
}

// ---- after a failed attempt

TEST_F(StepTxTest, AStarterThatHangsUpGetsTheRetriesOfEachClass) {
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starter_path));
    for (int c : {JobStepCmd, RejectJobCmd, PingCmd}) starter.on(c, [](Exchange& x) { x.hangUp(); });
    StartdStep* s = held.step;
    // Fixes the socket path while the pid is still 4242. The pid of -1 set next then changes what
    // kill_starter would signal but not where the transactions go.
    s->unixStreamQueue();
    // No signal can reach a starter that is not there.
    s->pid(-1);
    struct Case {
        const char* what;
        std::function<OutboundTransAction*()> make;
        int command;
        bool shutting_down;
        // Attempts in total, the first included: 4 means three retries. During shutdown nothing is
        // retried, and a ping is sent once in any case, since its failure is itself the news.
        int tries;
    };
    const std::vector<Case> cases = {
        {"128", [&] { return new JobStepOutboundTransaction(s); }, JobStepCmd, false, 4},
        {"128 at shutdown", [&] { return new JobStepOutboundTransaction(s); }, JobStepCmd, true, 1},
        {"237 at shutdown", [&] { return new RejectJobOutboundTransaction(s, string("x: y")); }, RejectJobCmd, true, 1},
        {"75 ping", [&] { return new PingOutboundTransaction(s, nullptr); }, PingCmd, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap(D_ALWAYS | 0x100000);
        d.shutting_down = c.shutting_down ? 1 : 0;
        // The peer keeps what it received in earlier rows, so each row counts from here.
        const size_t before = starter.received().size();
        s->enQueue(c.make(), nullptr);
        ASSERT_TRUE(waitFor([&] { return starterQueueEmpty() && onlyTestHoldsJob(); }));
        // Waits for the expected number to be recorded; the exact comparison after it also catches
        // an attempt too many. The queue is already empty at this point, so no further attempt can
        // follow.
        EXPECT_TRUE(starter.waitForCount(before + c.tries));
        EXPECT_EQ(static_cast<int>(starter.received().size() - before), c.tries);
        if (c.command == JobStepCmd && !c.shutting_down) {
            EXPECT_TRUE(has(cap.take(), "JobStep outbound transaction failed, retry_count=4.\n"));
        }
    }
    d.shutting_down = 0;
    // The step counts as sent only once the starter has answered, however often the bytes went
    // out.
    EXPECT_FALSE(s->isFlagSet(StartdStep::STEP_FLAG_STEP_SENT));
    // The unanswered ping asked for a recovery starter.
    Calls calls = log.take();
    EXPECT_TRUE(contains(calls, "recover_starter [step]"));

    // ...but not for a step whose starter already recovers.
    s->addFlag(StartdStep::STEP_FLAG_RECOVERY_STARTER);
    // Same failure as before, but the flag stops the request. Without that check a recovery
    // starter that does not answer would lead to yet another one.
    s->enQueue(new PingOutboundTransaction(s, nullptr), nullptr);
    ASSERT_TRUE(waitFor([&] { return starterQueueEmpty() && onlyTestHoldsJob(); }));
    EXPECT_FALSE(contains(log.take(), "recover_starter"));
}

TEST_F(StepTxTest, ARejectionThatNeverReachesTheStarterRejectsByStatus) {
    Peer starter;
    // The socket exists but each connection is cut, so the four attempts can be counted at the
    // peer as well as in the log.
    ASSERT_TRUE(starter.listenUnix(starter_path));
    starter.on(RejectJobCmd, [](Exchange& x) { x.hangUp(); });
    StartdStep* s = held.step;
    s->unixStreamQueue();
    // The recovery starter failed to spawn: no signal goes to pid -1.
    s->pid(-1);
    LogCapture cap(D_ALWAYS | 0x100000);
    s->enQueue(new RejectJobOutboundTransaction(s, string("nodeTx: Startd unable to start Starter process.")),
               nullptr);
    ASSERT_TRUE(waitFor([&] { return starterQueueEmpty() && onlyTestHoldsJob(); }));
    EXPECT_TRUE(starter.waitForCount(4));
    EXPECT_EQ(starter.received().size(), 4u);
    const std::string text = cap.take();
    // After the fourth attempt the transaction stops asking the starter and rejects the step
    // itself, in this order: it tries to kill the starter, sets the status to rejected with the
    // message as an error, and has the status processed.
    EXPECT_TRUE(has(text, "RejectJobOutboundTransaction::reInit() (retry_count=4)\n"));
    EXPECT_TRUE(has(text, "RejectJobOutboundTransaction::reInit: Kill starter\n"));
    EXPECT_TRUE(has(text, "kill_starter: Not sending signal 15 to starter -1.\n"));
    EXPECT_EQ(held.step->own_status.state(), Status::STATE_REJECTED);
    int cursor = 0;
    const string* msg = held.step->own_status.firstMessage(cursor);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg->data()), "nodeTx: Startd unable to start Starter process.");
    EXPECT_EQ(held.step->own_status.msgLevel(), Status::MSG_ERROR);
    EXPECT_TRUE(contains(log.take(), "processStatus"));

    // A step that terminated meanwhile is only let go.
    s->enQueue(new RejectJobOutboundTransaction(s, string("nodeTx: again")), nullptr);
    ASSERT_TRUE(waitFor([&] { return starterQueueEmpty() && onlyTestHoldsJob(); }));
    EXPECT_FALSE(contains(log.take(), "processStatus"));
    EXPECT_FALSE(has(cap.take(), "reInit: Kill starter"));
}

TEST_F(StepTxTest, CommandsWithoutAnAnswerFollowTheirRuleWhenTheStarterIsGone) {
    // Nobody listens at the starter's path: every attempt fails to connect.
    StartdStep* s = held.step;
    // The step is entered in the starter table for the length of the test and taken out at the
    // end, before the held step is destroyed.
    ASSERT_EQ(d.Starters.addEntry(s), 1);
    QvLimit limit;
    struct Case {
        const char* what;
        std::function<OutboundTransAction*()> make;
        int command;
        // Three groups: 89, 64, 16 and the open stream get one attempt, the others get four, and
        // during shutdown 78 gets one instead of its four.
        int tries;
        // A text with a newline is looked for in the log; one without is the start of a recorded
        // call on the step. Null means that no effect is checked.
        const char* effect;  // a call on the step, or a log line
        bool shutting_down = false;
    };
    const std::vector<Case> cases = {
        {"89", [&] { return new CompleteJobOutboundTransaction(s); }, CompleteJobCmd, 1, "kill_job(0)"},
        {"64", [&] { return new InitiateExecOutboundTransaction(s); }, InitiateExecCmd, 1, "vacate_order(20)"},
        {"78", [&] { return new JobLimitOutboundTransaction(s, 1, limit); }, JobLimitCmd, 4,
         "JobLimit outbound transaction failed, retry_count=4.\n"},
        {"219", [] { return new SignalJobOutboundTransaction(nullptr, string("a.1.0"), 53, 2); }, SignalJobCmd, 4,
         nullptr},
        {"95", [] { return new PreemptOutboundTransaction(0); }, JobPreemptCmd, 4, nullptr},
        {"96", [] { return new UnpreemptOutboundTransaction(); }, JobResumeCmd, 4, nullptr},
        {"78 at shutdown", [&] { return new JobLimitOutboundTransaction(s, 1, limit); }, JobLimitCmd, 1, nullptr,
         true},
        {"16", [&] { return new BarrierOutboundTransaction(s); }, BarrierCmd, 1, nullptr},
        {"75 open stream", [] { return new OpenStreamOutboundTransaction(); }, PingCmd, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap(D_ALWAYS | 0x100000);
        d.shutting_down = c.shutting_down ? 1 : 0;
        s->enQueue(c.make(), nullptr);
        // The last failure names its attempt number and says that the transaction is dropped.
        // Waiting for that line makes sure that the whole series is over before the log is
        // counted.
        const std::string attempt = "Transaction " + std::to_string(c.command) + " through path " + starter_path +
                                    " failed (attempt " + std::to_string(c.tries) + "); it is dropped.";
        ASSERT_TRUE(waitFor([&] { return has(cap.text(), attempt); }));
        ASSERT_TRUE(waitFor([&] { return starterQueueEmpty(); }));
        const std::string text = cap.take();
        // Each failed attempt writes one such line, the dropped one included, so the number of
        // lines is the number of attempts: four for 78, the last of them "(attempt 4)".
        EXPECT_EQ(count(text, "Transaction " + std::to_string(c.command) + " through path"), c.tries);
        if (c.effect != nullptr && std::string(c.effect).find('\n') != std::string::npos) {
            EXPECT_TRUE(has(text, c.effect));
        } else if (c.effect != nullptr) {
            EXPECT_TRUE(contains(log.take(), c.effect));
        }
        if (c.command == InitiateExecCmd) {
            EXPECT_TRUE(has(text, "Unable to pass start executable order to starter for step sched.example.org.7.0. "
                                  "Vacating step.\n"));
        }
    }
    d.shutting_down = 0;
    d.Starters.removeEntry(s);
}

// ---- the fetch of a running starter's step

TEST_F(StepTxTest, FetchJobEntersTheStarterStepAsAnOrphanedStarter) {
    // The held step belongs to sched.example.org.7.0, while the starter answers with 8.0. What
    // ends up in the table is thus the step decoded from the answer and not the one that asked.
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starter_path));
    // The starter answers with its job, and with or without its pid.
    std::atomic<bool> with_pid{true};
    starter.on(SendJobStepCmd, [&](Exchange& x) {
        Job* job = new Job;
        job->get_ref("starter");
        auto* step = new StartdStep;
        step->id(string("sched.example.org.8.0"));
        job->addStep(step);
        QvStream* out = x.stream();
        out->encode();
        // The route word is set before anything is routed, so that the job is encoded in the form
        // meant for this answer.
        out->routeFlag(SendJobOutboundTransaction::StarterAnswerRoute);
        Element* e = job;
        int pid = 31337;
        // With with_pid false the condition stops before the pid is routed and the record ends
        // after the job. The fetching side then finds no pid and the step is entered with -1; this
        // alone does not make the fetch fail.
        if (out->route(e) && (!with_pid || out->route(pid))) out->endofrecord(TRUE);
        job->rel_ref("starter");
    });
    for (bool pid : {true, false}) {
        SCOPED_TRACE(pid ? "with its pid" : "without its pid");
        with_pid = pid;
        // The qualified name calls StartdStep's own function even where the step's class overrides
        // it.
        EXPECT_EQ(held.step->StartdStep::fetchJob(), 1);  // it returns once the 88 has ended
        StartdStep* got = d.Starters.getEntry(string("sched.example.org.8.0"));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->pid(), pid ? 31337 : -1);
        EXPECT_TRUE(got->orphanedStarter());
        EXPECT_EQ(d.Starters.shutdownActiveCount(), 1);
        // Undoes what the fetch did, so that the second round starts with no entry and a count of
        // 0 and can expect 1 again. The release comes last, as got may not be used after it.
        d.Starters.removeEntry(got);
        d.Starters.decrShutdownActiveCount();
        StartdStep::relRef(got, "test", __LINE__);
    }
    EXPECT_TRUE(waitFor([&] { return onlyTestHoldsJob(); }));
    EXPECT_FALSE(contains(log.take(), "failedRecovery"));
}

TEST_F(StepTxTest, AFailedFetchHandsTheStepToItsRebuild) {
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starter_path));
    starter.on(SendJobStepCmd, [](Exchange& x) { x.hangUp(); });
    LogCapture cap(D_ALWAYS);
    // The call returns after the 88 has failed, so the table and the log can be looked at without
    // waiting.
    held.step->StartdStep::fetchJob();
    EXPECT_TRUE(has(cap.take(), "SendJobOutboundTransaction: Could not receive job from starter."));
    EXPECT_TRUE(starter.waitForCount(1));
    EXPECT_EQ(starter.received().size(), 1u);  // never retried
    EXPECT_TRUE(contains(log.take(), "failedRecovery"));
    StartdStep* in = d.Starters.getEntry(string("sched.example.org.7.0"));
    // After a failure the very step that asked is entered, by its own id, where a successful fetch
    // enters the decoded one.
    ASSERT_EQ(in, held.step);
    d.Starters.removeEntry(in);
    // Taking the entry out of the table does not release the step; that needs this separate call,
    // or the job would stay referenced.
    StartdStep::relRef(in, "test", __LINE__);

    // Without a starter at all the fetch still comes back.
    starter.stop();
    std::filesystem::remove(starter_path);
    held.step->StartdStep::fetchJob();
    EXPECT_TRUE(contains(log.take(), "failedRecovery"));
    if (StartdStep* again = d.Starters.getEntry(string("sched.example.org.7.0"))) {
        d.Starters.removeEntry(again);
        StartdStep::relRef(again, "test", __LINE__);
    }
}

// ---- rejection

TEST(StartdRejectReasons, EveryCodeHasItsTextAndOthersNone) {
    Startd d(1);
    StartdStep s;
    // Codes 29, 30 and 31 put the step's id into their text.
    s.id(string("h.3.1"));
    // The codes have gaps, for example 8, 9, 18 and 19. A code that is not listed here must give
    // an empty text, and the loop checks this for the gaps and for a few values beyond both ends.
    const std::vector<std::pair<int, std::string>> texts = {
        {1, "Startd can't read Status File or reach the Starter."},
        {2, "Startd machine suspended, drained or flushed."},
        {3, "Startd unable to start Starter process."},
        {4, "Startd Class specified is not available."},
        {5, "Startd can't eval START expression or is false."},
        {6, "Startd has reached maximum Starters for this machine."},
        {7, "Job step killed prior to starting."},
        {10, "Startd could not load the adapter windows."},
        {11, "Startd could not unload the adapter windows."},
        {12, "Startd could not enable the adapter windows."},
        {13, "Startd could not disable the adapter windows."},
        {14, "Duplicate job key encountered."},
        {15, "Adapter usage specifed in job step specifies incorrect adapter characteristics."},
        {16, std::string("The job step is a PVM job. Version ") + Startd::releaseText() +
                 " of Quarvel does not support PVM."},
        {17, std::string("The job step is an NQS job. Version ") + Startd::releaseText() +
                 " of Quarvel for Linux does not support NQS."},
        {20, std::string("The job step is a checkpoint job. Version ") + Startd::releaseText() +
                 " of Quarvel for Linux does not support checkpointing on the current platform."},
        {21, "Startd could not assign CPUs to each task to meet the affinity requirements of the step."},
        {25, "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU for "
             "this job step."},
        {27, "Startd could not allocate the adapter windows.SUPP"},
        {28, "Startd could not send Network Table to the host:SUPP"},
        {29, "Startd could not build all Network Tables in time for the Step h.3.1"},
        {30, "The job step h.3.1 will be rejected because the zdcr component must be installed in order to run a "
             "checkpointable job step."},
        {31, "Startd could not allocate network table transaction sequence for the Step h.3.1"},
    };
    for (int code = -3; code <= 33; ++code) {
        std::string want;
        for (const auto& t : texts)
            if (t.first == code) want = t.second;
        EXPECT_EQ(std::string(s.rejectReasonText(code, string("SUPP")).data()), want) << "code " << code;
    }
    // Codes far out of range give an empty text as well, so a caller may pass on a code it does
    // not know.
    for (int outside : {-1000, 1000, 0x7fffffff}) EXPECT_TRUE(s.rejectReasonText(outside, string("SUPP")).empty());
    // The supplementary text belongs to 27 and 28 only.
    EXPECT_EQ(std::string(s.rejectReasonText(2, string("SUPP")).data()), texts[1].second);
}

TEST_F(StepTxTest, RejectionWithoutAStarterReportsByStatus) {
    const std::string machine = HostResolver::localName().data();
    struct Case {
        int code;
        const char* supplementary;
        std::string message;  // empty: none is stored
    };
    const std::vector<Case> cases = {
        {7, "", machine + ": Job step killed prior to starting."},
        {9, "", ""},
        {28, "hostB", machine + ": Startd could not send Network Table to the host:hostB"},
        {12, "", machine + ": Startd could not enable the adapter windows."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A new step for each row, since a rejected one counts as terminated and would ignore the
        // next rejection. It is given no pid here, in contrast to the fixture's step, so there is
        // no starter to tell.
        HeldStep h(&log, "sched.example.org.9.0");
        h.step->own_status.state(Status::STATE_PENDING);
        // The counter belongs to the daemon and grows from row to row, so each row compares with
        // its own start.
        const int forced = d.forced_updates;
        LogCapture cap(D_ALWAYS | 0x100000 | D_LOCK);
        h.step->StartdStep::rejectJob(c.code, string(c.supplementary));
        const std::string text = cap.take();
        EXPECT_EQ(h.step->own_status.state(), Status::STATE_REJECTED);
        int cursor = 0;
        const string* msg = h.step->own_status.firstMessage(cursor);
        // Code 9 has no text. The step is rejected all the same, but without a stored message, and
        // the log line ends after "rejected." instead of giving a reason.
        if (c.message.empty()) {
            EXPECT_EQ(msg, nullptr);
            EXPECT_TRUE(has(text, "Job step sched.example.org.9.0 is being rejected.\n"));
        } else {
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(std::string(msg->data()), c.message);
            EXPECT_EQ(h.step->own_status.msgLevel(), Status::MSG_ERROR);
            EXPECT_TRUE(has(text, "Job step sched.example.org.9.0 is being rejected for the following reason:\n" +
                                      c.message + "\n"));
        }
        EXPECT_TRUE(has(text, "StartdStep::doRejectJob: set state to REJECTED\n"));
        Calls calls = log.take();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], "processStatus");  // no lock held: the status path runs once
        EXPECT_EQ(d.forced_updates, forced + 1);  // an early machine report
        // The network tables are displayed for the four adapter window codes 10 to 13 and for no
        // others. Of these rows only 12 does so; 7, 9 and 28 must leave the line out.
        EXPECT_EQ(has(text, "void StarterTable::displayNetworkTables(): Attempting to lock starter table"),
                  c.code >= 10 && c.code <= 13);

        // A terminated step is not rejected again.
        h.step->StartdStep::rejectJob(5, string());
        EXPECT_TRUE(log.take().empty());
        EXPECT_EQ(d.forced_updates, forced + 1);
    }
}

TEST_F(StepTxTest, RejectionWithAStarterTellsTheStarter) {
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starter_path));
    starter.on(RejectJobCmd, [](Exchange& x) { x.answer(1); });
    // The step is running and has the fixture's pid 4242, so the rejection goes to the starter as
    // a command and the step's own status is left to the starter's report.
    held.step->own_status.state(Status::STATE_RUNNING);
    const int forced = d.forced_updates;
    held.step->StartdStep::rejectJob(4, string());
    auto got = starter.next(RejectJobCmd, 20000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reader().readString(),
              std::string(HostResolver::localName().data()) + ": Startd Class specified is not available.");
    // A rejection by status could still follow a failed transaction, so the unchanged state means
    // something only after the queue has finished.
    ASSERT_TRUE(waitFor([&] { return starterQueueEmpty() && onlyTestHoldsJob(); }));
    // The starter reports the rejection itself.
    EXPECT_EQ(held.step->own_status.state(), Status::STATE_RUNNING);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(d.forced_updates, forced);
}

// ---- reusable streams to a parent startd

TEST_F(StepTxTest, ReusableStreamsKeepTheParentsConnectionUntilWithdrawn) {
    Peer parent;
    const int port = parent.listenTcp("127.0.0.1");
    ASSERT_GT(port, 0);
    QvMachine::startd_stream_port = port;
    QvMachine* m = QvMachine::get_machine("localhost");
    // Queues one transaction and waits until the parent has it. The wait keeps the next one from
    // joining the same connection, so each call is a batch of its own.
    auto batch = [&](int n) {
        const size_t before = parent.received().size();
        m->queueStartd(new OpenStreamOutboundTransaction());
        return waitFor([&] { return parent.received().size() == before + 1; }) && n > 0;
    };
    // Without a request every batch has its own connection.
    ASSERT_TRUE(batch(1));
    ASSERT_TRUE(batch(1));
    EXPECT_TRUE(waitFor([&] { return parent.connectionCount() == 2; }));

    // Requested twice by the step, once on the machine.
    held.step->reUseConnections(m);
    held.step->reUseConnections(m);
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 1);
    // With the two connections from above this is 2. The three batches that follow share one new
    // connection, which makes 3.
    const int open = parent.connectionCount();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(batch(1));
    EXPECT_EQ(parent.connectionCount(), open + 1);

    // Withdrawn: the kept connection ends and the next batch opens anew.
    held.step->stopReUsingStreams();
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 0);
    EXPECT_EQ(held.step->reusableStreamsMachlist(), nullptr);
    ASSERT_TRUE(batch(1));
    ASSERT_TRUE(batch(1));
    // One kept connection and one for each of the two batches after the withdrawal: 2 + 1 + 2 = 5,
    // which is open + 3.
    EXPECT_TRUE(waitFor([&] { return parent.connectionCount() == open + 3; }));

    // The thread that a READY status starts withdraws them too.
    held.step->reUseConnections(m);
    // The thread function releases one reference of the step when it is done, so whoever starts it
    // has to take one first. The count of 1 after the join shows that the two balance.
    StartdStep::getRef(held.step, "test", __LINE__);
    std::thread t(&StartdStep::stopReusingStreamsThread, held.step);
    t.join();
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 0);
    EXPECT_EQ(held.job->display_ref(), 1);
    QvMachine::startd_stream_port = -1;
}

// A reconfigured port is used from the next transaction on: the machine's
// queue to the first port does not take the transactions for the second.
TEST_F(StepTxTest, AMachinesStartdQueueGoesToThePortOfEachTransaction) {
    Peer first, second;
    const int p1 = first.listenTcp("127.0.0.1");
    const int p2 = second.listenTcp("127.0.0.1");
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    QvMachine* m = QvMachine::get_machine("localhost");
    QvMachine::startd_stream_port = p1;
    m->queueStartd(new OpenStreamOutboundTransaction());
    // Waits for the delivery before the port changes, so the first transaction cannot be counted
    // towards the second port.
    ASSERT_TRUE(waitFor([&] { return first.received().size() == 1; }));
    QvMachine::startd_stream_port = p2;
    m->queueStartd(new OpenStreamOutboundTransaction());
    EXPECT_TRUE(waitFor([&] { return second.received().size() == 1; }));
    // Going back to the first port shows that the change did not spoil the way there, and the
    // second peer must not receive this one as well.
    QvMachine::startd_stream_port = p1;
    m->queueStartd(new OpenStreamOutboundTransaction());
    EXPECT_TRUE(waitFor([&] { return first.received().size() == 2; }));
    EXPECT_EQ(second.received().size(), 1u);
    QvMachine::startd_stream_port = -1;
}

TEST_F(StepTxTest, AnOrdersRequestsMoveToTheStepOrAreWithdrawnWithTheOrder) {
    // No peer listens on this port. Nothing is sent in this test; it only follows the number of
    // requests registered for the machine and port.
    const int port = 4711;
    QvMachine::startd_stream_port = port;
    QvMachine* m = QvMachine::get_machine("parent77");
    // Requested once however often the order asks; then the step has them.
    auto* o = new StartdJobStartOrder(238);
    // Orders are counted, so the test holds one reference and the release further down ends the
    // order.
    o->get_ref("test");
    o->reUseConnections(m);
    o->reUseConnections(m);
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 1);
    // The list changes owner and the number of requests stays the same. The order is left with a
    // null list, so its end does not withdraw what the step now answers for.
    o->moveReusableStreamsList(held.step);
    EXPECT_EQ(o->reusableStreamsList(), nullptr);
    ASSERT_NE(held.step->reusableStreamsMachlist(), nullptr);
    EXPECT_EQ(held.step->reusableStreamsMachlist()->size(), 1u);
    o->rel_ref("test");
    // Still 1 after the order is gone; only the step's own withdrawal takes it to 0.
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 1);
    held.step->stopReUsingStreams();
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 0);
    // Requests left with the order go with it.
    auto* left = new StartdJobStartOrder(238);
    left->get_ref("test");
    left->reUseConnections(m);
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 1);
    // The last release destroys the order, which withdraws the requests it still has. Otherwise
    // the machine would keep a connection that nobody uses.
    left->rel_ref("test");
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 0);
    // Below version 220 nothing is requested.
    auto* old = new StartdJobStartOrder(219);
    old->get_ref("test");
    // An order of version 219 ignores the request altogether, so there is no list either and its
    // release has nothing to withdraw.
    old->reUseConnections(m);
    EXPECT_EQ(MachineQueue::reusableStreamsRequests(m, port), 0);
    EXPECT_EQ(old->reusableStreamsList(), nullptr);
    old->rel_ref("test");
    QvMachine::startd_stream_port = -1;
}

}  // namespace
