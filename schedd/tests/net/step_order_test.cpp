// The plain step orders against a peer playing the startds: what goes on the
// wire, what each answer does to the step, giving up and cancelling.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "../RecordingDaemon.h"
#include "OrderRig.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "schedd/CompleteJobOutboundTransaction.h"
#include "schedd/ExtendWallClockLimitsOutboundTransaction.h"
#include "schedd/InitiateExecOutboundTransaction.h"
#include "schedd/StartdVacateOutboundTransaction.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;

namespace {

// Tests the condition about every 10 ms, 1000 times by default, and once more after the last
// sleep.
bool eventually(const std::function<bool()>& f, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Gives a port number on which nobody listens any more when the caller gets it, so an order sent
// there cannot connect. The tests of giving up and of waiting orders are built on this.
int freePort() {
    Peer p;
    return p.listenTcp("127.0.0.1");  // closed again when p goes
}

class StepOrders : public ordertest::FastRetryTest {
protected:
    // A daemon whose startd orders go to port; the step runs on 127.0.0.1.
    void point(RecordingDaemon& d, int port) { d.startdPort(port); }
    // The same with a queue the test can wait on; the daemon owns it.
    MachineQueue* own(RecordingDaemon& d, int port) {
        // The returned pointer is for draining while the daemon has the queue. The tests that use
        // it end with startdQueue(nullptr) and do not touch the pointer after that.
        MachineQueue* q = new MachineStreamQueue("startd", port, AfInet, MachineQueue::QV_TOL);
        d.startdQueue(q);
        return q;
    }
};

// Waits until no order and no forced thread holds the step any more: only
// the test and (while its status is active) the machine's step queue.
bool quiet(StepRig& rig) {
    // A transaction count of 0 is not enough by itself, as a forced thread may still hold the
    // step. The reference count settles it: one for the test and one for the machine's step queue
    // while the status is active make 2.
    return eventually([&] { return rig.ss->activeTransactionCount() == 0 && rig.ss->display_ref() <= 2; });
}

}  // namespace

// Of the answers -1, 0 and 1 just the negative one has an effect, a vacate of the step. The step
// numbers are 699, 700 and 701, and a fresh daemon in each round starts with an empty list of
// calls.
TEST_F(StepOrders, InitiateExecSendsTheStepIdAndVacatesOnANegativeAnswer) {
    for (int answer : {-1, 0, 1}) {
        SCOPED_TRACE(answer);
        LogCapture log(D_ALWAYS);
        Peer startd;
        const int port = startd.listenTcp("127.0.0.1");
        startd.on(InitiateExecCmd, [answer](Exchange& x) { x.answer(answer); });
        RecordingDaemon d;
        point(d, port);
        StepRig rig(d, 700 + answer, Job::BATCH, {"127.0.0.1"}, Status::STATE_READY, Step::STATE_STARTING);
        ASSERT_EQ(1, d.queueStartd(new InitiateExecOutboundTransaction(rig.ss, &d), rig.ss->getQvMachine(0)));
        auto got = startd.next(InitiateExecCmd);
        ASSERT_TRUE(got);
        EXPECT_EQ(0x24000040u, got->route);
        BodyReader b = got->reader();
        EXPECT_EQ(rig.step->id().c_str(), b.readString());
        EXPECT_TRUE(b.ok() && b.atEnd());
        // The step must be quiet before the calls are read, since the answer is handled after the
        // request has been seen here. Without the wait the empty list expected for 0 and 1 would
        // also match when a call was merely late.
        ASSERT_TRUE(quiet(rig));
        EXPECT_EQ(answer < 0 ? "vacate" : "", d.calls.joined());
    }
}

// Nothing listens on the port, so every attempt fails to connect. The order then gives up and the
// daemon records a vacate, made without any word from the startd.
TEST_F(StepOrders, VacateGivesUpAfterFourAttemptsWithAForcedIdle) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    point(d, freePort());
    StepRig rig(d, 710, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    ASSERT_EQ(1, d.queueStartd(new StartdVacateOutboundTransaction(rig.ss, 0, &d), rig.ss->getQvMachine(0)));
    ASSERT_TRUE(eventually([&] { return d.calls.joined() == "vacate"; })) << log.text();
    ASSERT_TRUE(quiet(rig));
    const std::string t = log.text();
    size_t retries = 0;
    // The search goes on one character past the start of the last match, so each message is
    // counted once. Four attempts leave three retry messages, because the last failure logs the
    // purge text instead.
    for (size_t p = t.find("retrying vacate request"); p != std::string::npos; p = t.find("retrying vacate request", p + 1))
        ++retries;
    EXPECT_EQ(3u, retries);
    EXPECT_NE(std::string::npos,
              t.find("VACATE_FRGN_JOB: Step rig.710.0 cannot contact Startd on 127.0.0.1. Purging vacate request.\n"));
}

// A refusal, -1, is recorded as a rejection for machine index 0 and leaves that machine's status
// idle. The answers 0 and 1 both count as accepted: no call is recorded and the status stays
// running.
TEST_F(StepOrders, VacateRefusedFilesVacatedAndRejects) {
    const struct {
        int answer;
        const char* calls;
    } cases[] = {{-1, "reject:0"}, {0, ""}, {1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Peer startd;
        const int port = startd.listenTcp("127.0.0.1");
        // The handler holds c by reference. That refers to the element of cases, which outlives
        // the peer made in this round.
        startd.on(VacateJobCmd, [&c](Exchange& x) { x.answer(c.answer); });
        RecordingDaemon d;
        point(d, port);
        StepRig rig(d, 720 + c.answer, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_VACATE_PENDING);
        d.queueStartd(new StartdVacateOutboundTransaction(rig.ss, 0, &d), rig.ss->getQvMachine(0));
        auto got = startd.next(VacateJobCmd);
        ASSERT_TRUE(got);
        EXPECT_EQ(0x24000038u, got->route);
        EXPECT_EQ(rig.step->id().c_str(), got->reader().readString());
        ASSERT_TRUE(quiet(rig));
        EXPECT_EQ(c.calls, d.calls.joined());
        // The model files no vacated status: the requeue leaves it idle.
        EXPECT_EQ(c.answer == -1 ? Status::STATE_IDLE : Status::STATE_RUNNING, rig.status(0)->state());
    }
}

// A lost answer is no refusal: the order goes back to the queue and is sent again, and the step
// sees neither a vacate nor a rejection.
TEST_F(StepOrders, VacateWithoutAnAnswerWillRequeue) {
    LogCapture log(D_ALWAYS);
    Peer startd;
    const int port = startd.listenTcp("127.0.0.1");
    int calls = 0;
    // The first attempt is cut off mid-reply; the second is answered.
    startd.on(VacateJobCmd, [&calls](Exchange& x) {
        // The counter tells the attempts apart: request 1 is hung up on, and request 2 gets the
        // answer 1 that finishes the order.
        if (++calls == 1) x.hangUp();
        else x.answer(1);
    });
    RecordingDaemon d;
    point(d, port);
    StepRig rig(d, 730, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_VACATE_PENDING);
    d.queueStartd(new StartdVacateOutboundTransaction(rig.ss, 0, &d), rig.ss->getQvMachine(0));
    // Two requests from a single queued order: the one that was cut off and its repeat.
    ASSERT_TRUE(startd.next(VacateJobCmd));
    ASSERT_TRUE(startd.next(VacateJobCmd));
    ASSERT_TRUE(quiet(rig));
    EXPECT_NE(std::string::npos,
              log.text().find("VACATE_FRGN_JOB: Step rig.730.0 cannot receive ack from machine 127.0.0.1. Will requeue.\n"));
    EXPECT_EQ("", d.calls.joined());
}

// The complete order allows six attempts where the vacate order allows four, and it ends in a
// removal of the step instead of a vacate.
TEST_F(StepOrders, CompleteGivesUpAfterSixAttemptsAndRemovesByForce) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    point(d, freePort());
    StepRig rig(d, 740, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    d.queueStartd(new CompleteJobOutboundTransaction(rig.ss, 0, &d), rig.ss->getQvMachine(0));
    ASSERT_TRUE(eventually([&] { return d.calls.joined() == "remove"; })) << log.text();
    ASSERT_TRUE(quiet(rig));
    EXPECT_NE(std::string::npos,
              log.text().find("COMPLETE_JOB: Step rig.740.0 tried to send to Startd on 127.0.0.1 6 times. Giving up.\n"));
}

// Here 0 is the answer that matters: the startd does not know the step, so the daemon removes it.
// With 1 nothing more is called. The vacate order, by contrast, treats 0 and 1 alike.
TEST_F(StepOrders, CompleteUnknownToTheStartdRemovesOnThatMachine) {
    for (int answer : {0, 1}) {
        SCOPED_TRACE(answer);
        LogCapture log(D_ALWAYS);
        Peer startd;
        const int port = startd.listenTcp("127.0.0.1");
        startd.on(CompleteJobCmd, [answer](Exchange& x) { x.answer(answer); });
        RecordingDaemon d;
        point(d, port);
        StepRig rig(d, 750 + answer, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        d.queueStartd(new CompleteJobOutboundTransaction(rig.ss, 0, &d), rig.ss->getQvMachine(0));
        auto got = startd.next(CompleteJobCmd);
        ASSERT_TRUE(got);
        EXPECT_EQ(0x24000059u, got->route);
        ASSERT_TRUE(quiet(rig));
        EXPECT_EQ(answer == 0 ? "remove" : "", d.calls.joined());
    }
}

// The peer has no handler for this command, yet the step goes quiet, so the order is finished once
// it is sent.
TEST_F(StepOrders, ExtendWallClockSendsItsThreeNumbersAndReadsNoAnswer) {
    Peer startd;
    const int port = startd.listenTcp("127.0.0.1");
    RecordingDaemon d;
    point(d, port);
    StepRig rig(d, 760, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // The first limit is 5000000000, more than 32 bits can hold; cut to 32 bits it would arrive as
    // 705032704. The reader below therefore takes it as a 64-bit value, and the two zeros after it
    // as plain integers.
    d.queueStartd(new ExtendWallClockLimitsOutboundTransaction(rig.ss, 5000000000LL, 0, 0, string("127.0.0.1")),
                  rig.ss->getQvMachine(0));
    auto got = startd.next(JobModifyCmd);
    ASSERT_TRUE(got);
    EXPECT_EQ(0x24000023u, got->route);
    BodyReader b = got->reader();
    EXPECT_EQ(rig.step->id().c_str(), b.readString());
    EXPECT_EQ(5000000000LL, b.readHyper());
    EXPECT_EQ(0, b.readInt());
    EXPECT_EQ(0, b.readInt());
    EXPECT_TRUE(b.ok() && b.atEnd());
    ASSERT_TRUE(quiet(rig));
}

// Three different orders wait in one queue when the step goes idle. All three must leave the step
// within that call, without waiting for the retry timer.
TEST_F(StepOrders, AStepEnteringIdleCancelsEachWaitingOrderOnce) {
    LogCapture log(D_ALWAYS);
    // Set before the orders are queued, so that the first failure already puts the queue to sleep
    // for a minute, far longer than the test needs.
    MachineQueue::retry_base_ms = 60000;  // waiting orders stay waiting
    MachineQueue::retry_max_ms = 60000;
    RecordingDaemon d;
    MachineQueue* q = own(d, freePort());
    StepRig rig(d, 770, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    QvMachine* m = rig.ss->getQvMachine(0);
    // All three go to the same closed port. The first one fails and waits at the head, and the
    // other two stand behind it.
    d.queueStartd(new InitiateExecOutboundTransaction(rig.ss, &d), m);
    d.queueStartd(new StartdVacateOutboundTransaction(rig.ss, 0, &d), m);
    d.queueStartd(new CompleteJobOutboundTransaction(rig.ss, 0, &d), m);
    // The head failed once and waits to be retried: nothing is in mid-exchange.
    q->drain();
    EXPECT_EQ(3, rig.ss->activeTransactionCount());
    // The step's lock is held over both requeues, so the two state changes follow each other
    // without another holder of the lock coming between them.
    rig.ss->Lock("test");
    d.requeueStep(rig.ss, Step::STATE_REJECT_PENDING);
    // Whatever the move to reject pending recorded is dropped, so that the check at the end speaks
    // for the move to idle alone.
    d.calls.clear();
    d.requeueStep(rig.ss, Step::STATE_IDLE);
    rig.ss->UnLock("test");
    // Checked without any polling: the orders are gone from the step by the time requeueStep has
    // returned.
    EXPECT_EQ(0, rig.ss->activeTransactionCount());
    // Idle ignores the rejected and vacated reports of a batch step, so the
    // cancels show in the log only; the complete order has no cancel.
    EXPECT_NE(std::string::npos, log.text().find("EXEC_START: Rejecting job step rig.770.0.\n"));
    EXPECT_EQ("", d.calls.joined());
    // Every order went with its reference on the step.
    d.startdQueue(nullptr);
    ASSERT_TRUE(quiet(rig));
}

// The step stays running while its orders are purged, so here the cancel reports are acted on. A
// cancelled exec order counts as a rejection by machine 0, a cancelled vacate order as a vacate.
TEST_F(StepOrders, CancelledOrdersFeedTheirReportsBack) {
    MachineQueue::retry_base_ms = 60000;
    MachineQueue::retry_max_ms = 60000;
    const struct {
        bool vacate;
        const char* calls;
    } cases[] = {{false, "reject:0"}, {true, "vacate"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vacate);
        RecordingDaemon d;
        MachineQueue* q = own(d, freePort());
        // The bool adds 0 or 1, which gives the steps 780 and 781.
        StepRig rig(d, 780 + c.vacate, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        OutboundStepTransAction* t;
        if (c.vacate) t = new StartdVacateOutboundTransaction(rig.ss, 0, &d);
        else t = new InitiateExecOutboundTransaction(rig.ss, &d);
        d.queueStartd(t, rig.ss->getQvMachine(0));
        // The first attempt has to be over before the purge, so that the order is cancelled while
        // it waits and not in the middle of an exchange.
        q->drain();
        rig.ss->Lock("test");
        // Called with the step's lock held, as in the test above, where the requeue does the
        // cancelling.
        rig.ss->purgeTransActions();
        rig.ss->UnLock("test");
        EXPECT_EQ(c.calls, d.calls.joined());
        // The queue is let go first, since an order still in it would keep its reference on the
        // step and quiet would not come true.
        d.startdQueue(nullptr);
        ASSERT_TRUE(quiet(rig));
    }
}
