// Steps: states and their trace, holds, flags, step variables, messages and
// the locks a step takes while it is routed.
#include <gtest/gtest.h>
#include "util/DebugFlags.h"

#include <future>
#include <string>

#include "job/Job.h"
#include "job/Step.h"
#include "job/tests/MemoryWire.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

namespace {


// A real change writes one trace line, moves the current state to the last state and notes the
// time. Setting the same state again does none of this.
TEST(StepState, ChangeIsTracedAndRecordedOnlyWhenTheStateDiffers) {
    Step s;
    s.id("h.7.0");
    LogCapture log(D_FULLDEBUG);
    const time_t before = time(nullptr);
    s.state(Step::STATE_PENDING);
    // The line shows three states: the last one, the current one and the new one. A new step has
    // IDLE for the first two.
    EXPECT_EQ(log.take(), "QV: Step h.7.0: state change IDLE(old)->IDLE(cur)->PENDING(new)\n");
    EXPECT_EQ(s.state(), Step::STATE_PENDING);
    EXPECT_EQ(s.lastState(), Step::STATE_IDLE);
    EXPECT_EQ(s.stateChangeState(), Step::STATE_PENDING);
    EXPECT_GE(s.stateEnteredTime(), before);

    s.state(Step::STATE_RUNNING);
    EXPECT_EQ(log.take(), "QV: Step h.7.0: state change IDLE(old)->PENDING(cur)->RUNNING(new)\n");
    const time_t entered = s.stateEnteredTime();

    s.state(Step::STATE_RUNNING);  // the current state: nothing at all
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(s.lastState(), Step::STATE_PENDING);
    EXPECT_EQ(s.stateEnteredTime(), entered);

    // insertState replaces the current state only. The last state stays PENDING and the recorded
    // change stays RUNNING, as the real change before it left them.
    s.insertState(Step::STATE_HOLD);  // never traced, no history
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(s.state(), Step::STATE_HOLD);
    EXPECT_EQ(s.lastState(), Step::STATE_PENDING);
    EXPECT_EQ(s.stateChangeState(), Step::STATE_RUNNING);
}

// The two classes number their states differently, so a number of one must not be cast to the
// other. The names are what they have in common.
TEST(StepState, StepAndStatusStatesShareNamesNotNumbers) {
    EXPECT_STREQ(Step::stateName(Step::STATE_RUNNING), "RUNNING");
    EXPECT_STREQ(Status::stateName(Status::STATE_RUNNING), "RUNNING");
    EXPECT_NE(static_cast<int>(Step::STATE_RUNNING), static_cast<int>(Status::STATE_RUNNING));
    EXPECT_STREQ(Step::stateName(Step::STATE_MIGRATE_TERMINATING), "MIGRATE_TERMINATING");
    EXPECT_STREQ(Status::stateName(Status::STATE_MIGRATE_TERMINATING), "MIGRATE_TERMINATING");
    EXPECT_EQ(Step::StateCount, 27);
    EXPECT_EQ(Status::StateCount, 25);
    // Numbers a peer may send outside the lists have a name too.
    EXPECT_STREQ(Step::stateName(static_cast<Step::state_code>(27)), "UNKNOWN");
    // The lower end needs a check as much as the upper one, since -1 used as an index would read
    // in front of the table.
    EXPECT_STREQ(Status::stateName(static_cast<Status::state_code>(-1)), "UNKNOWN");
}

// Each row is one call on the same step, so it depends on the rows before it. Time is added when a
// hold is released with 0: held at 100 and released at 160 gives 60.
TEST(StepHold, UserHoldTimeAccumulatesOnlyWhileHeld) {
    struct Call {
        int b;
        time_t now;
        bool held;
        time_t hold_time;
        time_t last_hold;
    };
    // The row with value 2 ends the hold begun at 300 without adding the 10 that have passed, so
    // the total stays 60. It does move the last hold time to 310, and the release at 400 then adds
    // nothing.
    const Call calls[] = {
        {1, 100, true, 0, 100},
        {0, 160, false, 60, 100},
        {0, 200, false, 60, 100},  // released again: nothing more to add
        {1, 300, true, 60, 300},
        {2, 310, false, 60, 310},  // another value: released, the clock restarts
        {0, 400, false, 60, 310},
    };
    Step s;
    for (const Call& c : calls) {
        SCOPED_TRACE(c.now);
        // The time is passed in instead of read from the clock, which keeps the sums exact.
        s.setUserHold(c.b, c.now);
        EXPECT_EQ(s.userHold(), c.held ? 1 : 0);
        EXPECT_EQ(s.flagIsSet(Step::FLAG_USER_HOLD), c.held);
        EXPECT_EQ(s.userHoldTime(), c.hold_time);
        EXPECT_EQ(s.lastHoldTime(), c.last_hold);
    }
}

TEST(StepFlags, BitsAndMasks) {
    Step s;
    s.flags(static_cast<int>(Step::FLAG_MAX_STEPS_SCHEDULED | Step::FLAG_NO_ALLOCATE));
    EXPECT_TRUE(s.flagIsSet(Step::FLAG_MAX_STEPS_SCHEDULED));
    EXPECT_EQ(s.noAllocate(), 1);
    s.clearFlag(Step::FLAG_NO_ALLOCATE);
    EXPECT_EQ(s.noAllocate(), 0);
    // Pins the mask to its number, so that a changed or added flag in it is noticed here.
    EXPECT_EQ(Step::FLAG_CM_TRANSIENT_MASK, 33542175u);
}

// Only the whole word, in upper or lower case, switches scale-across on. A shorter word or a
// trailing blank switches it off.
TEST(StepVars, ClusterOptionDecidesScaleAcross) {
    struct Case {
        const char* option;
        bool scale_across;
    };
    const Case cases[] = {{"SCALE_ACROSS", true}, {"scale", false}, {"Scale_Across", true}, {"", false},
                          {"scale_across ", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Step s;
        s.stepVars().flags(0x1);
        // Sets the option to the matching word first, so a case expecting false also proves that
        // the flag is cleared and not merely left unset.
        s.stepVars().clusterOption("scale_across");
        s.stepVars().clusterOption(c.option);
        EXPECT_EQ(s.scaleAcross(), c.scale_across ? 1 : 0);
        // The text is kept as it was given, with its case and blanks, even when it does not match.
        EXPECT_EQ(s.stepVars().clusterOption(), c.option);
        EXPECT_TRUE(s.stepVars().flagIsSet(0x1));  // other bits stay
    }
}

// messages adds to the text, setMessages replaces it and clearMessages empties it. The log then
// shows that writing and reading take the lock in different modes.
TEST(StepMessages, TextOperationsUnderTheMessagesLock) {
    Step s;
    // Captures the lock trace, which is the only way for this test to see that a lock was taken at
    // all.
    LogCapture log(D_LOCK);
    s.messages("first ");
    s.messages("second");
    string out;
    EXPECT_EQ(s.getMessages(out), "first second");
    s.setMessages("replaced");
    EXPECT_EQ(s.getMessages(out), "replaced");
    s.clearMessages();
    EXPECT_EQ(s.getMessages(out), "");
    const std::string text = log.take();
    EXPECT_NE(text.find("Attempting to lock messages lock in void Step::messages(const string&) for write"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Attempting to lock messages lock in string& Step::getMessages(string&) for read"),
              std::string::npos)
        << text;
}

// The trace names the step by its id and prints NULL for a missing label. The count goes back to 0
// here, so the step is not touched again afterwards.
TEST(StepRefs, TracedWithTheStepIdAndLabel) {
    Step* s = new Step();
    s->id("h.1.0");
    LogCapture log(D_REFCOUNT);
    EXPECT_EQ(s->get_ref("test"), 1);
    EXPECT_EQ(s->rel_ref(nullptr), 0);
    EXPECT_EQ(log.take(),
              "+REF(STEP): h.1.0: count incremented to 1, label test.\n"
              "-REF(STEP): h.1.0: count decremented to 0, label NULL.\n");
}

// The routing locks, by the stream's route word and the lock the thread holds.
TEST(StepRoutingLock, HistoryRouteAndOwnWriteLockTakeNoLock) {
    Step s;
    s.id("h.2.0");
    // The two streams differ in their route word: the first marks a job history record, the second
    // is a route on which the step does lock itself.
    modeltest::MemoryWire history(Step::HistoryRoute);
    modeltest::MemoryWire spool(0x26000000);
    Semaphore& l = s.objectLock();

    LogCapture log(D_LOCK);
    s.contextReadLock(history.out.get());
    // Both the read and the write call leave the lock free on the history route, and the matching
    // unlock must not release what was never taken.
    EXPECT_TRUE(l.unlocked());
    s.contextUnLock(history.out.get());
    s.contextLock(history.out.get());
    EXPECT_TRUE(l.unlocked());
    s.contextUnLock(history.out.get());
    EXPECT_TRUE(l.unlocked());
    EXPECT_EQ(log.take(), "");

    // On the other route the read call takes the lock shared. The value in the trace goes from 1
    // to 0 while it is held.
    s.contextReadLock(spool.out.get());
    EXPECT_TRUE(l.lockedShared());
    s.contextUnLock(spool.out.get());
    EXPECT_TRUE(l.unlocked());
    const std::string text = log.take();
    EXPECT_NE(text.find(": Attempting to lock Step h.2.0 for read, value = 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": Got Step read lock, value = 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": Releasing lock on Step h.2.0 , value = 0\n"), std::string::npos) << text;

    s.contextLock(spool.out.get());
    EXPECT_TRUE(l.lockedExclusive());
    s.contextUnLock(spool.out.get());
    EXPECT_TRUE(l.unlocked());

    // A thread that holds the write lock routes the step without locking
    // again (it would wait for itself).
    s.lock();
    ASSERT_NE(Thread::getThread(), nullptr);
    // The step remembers which thread holds its write lock; contextReadLock can then tell its own
    // thread from others.
    EXPECT_EQ(s.writeLockHolder(), Thread::getThread()->thread_id());
    s.contextReadLock(spool.out.get());
    s.contextUnLock(spool.out.get());
    // Still held after the unlock call: contextUnLock skipped the release just as contextReadLock
    // skipped the lock, so only the unlock below frees it.
    EXPECT_TRUE(l.lockedExclusive());
    s.unlock();
    EXPECT_TRUE(l.unlocked());
    EXPECT_EQ(s.writeLockHolder(), -1);
}

// Routes a job whose step is locked by another thread. If the history route tried to take that
// lock, the test would hang here instead of failing.
TEST(StepRoutingLock, EncodingAStepInAJobHistoryRecordLeavesItsLockAlone) {
    Job* job = new Job();
    job->get_ref(nullptr);
    Step* s = new Step();
    s->number(0);
    job->addStep(s);
    // Another holder of the write lock would block every lock but the
    // history route's.
    auto holder = std::async(std::launch::async, [&] { s->objectLock().p(); });
    // Waits until the other thread has taken the lock. The thread then ends without releasing it,
    // so the lock is held for sure when routing starts.
    holder.get();
    modeltest::MemoryWire w(Step::HistoryRoute);
    EXPECT_TRUE(job->route(*w.out));
    // The lock is given back from this thread, not the one that took it, before the job and its
    // step go.
    s->objectLock().v();
    job->rel_ref(nullptr);
}

}  // namespace

// A new step has an empty reservation id and trace 0. Values set on a step must arrive on both
// routes below, so they do not depend on the route.
TEST(StepReservation, TheReservationIdAndTraceTravelAndStartEmpty) {
    Step fresh;
    EXPECT_STREQ("", fresh.reservationId().c_str());
    EXPECT_EQ(0, fresh.trace());
    Step* s = new Step();
    s->get_ref("test");
    s->id("host.3.0");
    s->reservationId("cm.host.3.r.2");
    s->trace(5);
    for (RouteFlag_t route : {static_cast<RouteFlag_t>(0), static_cast<RouteFlag_t>(0x26000000)}) {
        SCOPED_TRACE(route);
        Element* got = modeltest::roundTrip(s, route);
        Step* back = dynamic_cast<Step*>(got);
        ASSERT_NE(nullptr, back);
        EXPECT_STREQ("cm.host.3.r.2", back->reservationId().c_str());
        EXPECT_EQ(5, back->trace());
        Element::discard(got);
    }
    s->rel_ref("test");
}

// The value is sent on some routes only. On the others the receiver keeps the -1 of a new step,
// which means unknown.
TEST(StepOldestVersion, TravelsOnlyWithTheCentralManagersOrders) {
    Step* s = new Step();
    s->get_ref("test");
    s->id("host.4.0");
    EXPECT_EQ(-1, s->oldestQVVersion());
    s->oldestQVVersion(238);
    // Each row pairs a route word with what the receiver should hold: the sent 238, or -1 when the
    // route leaves the value out.
    const struct {
        RouteFlag_t route;
        int expected;
    } cases[] = {
        {0x32000003, 238},  // start order
        {0x3200006e, 238},  // scale-across dispatch
        {0x23000007, -1},   // a new job to the central manager
        {0x23000019, -1},   // the resync answer
        {0x26000000, -1},   // spool
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        Element* got = modeltest::roundTrip(s, c.route);
        Step* back = dynamic_cast<Step*>(got);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(c.expected, back->oldestQVVersion());
        Element::discard(got);
    }
    s->rel_ref("test");
}

// The machines' versions decide; the step's own stands in while none of
// theirs is known (a step rebuilt from its files holds only this machine).
TEST(StepOldestVersion, TheStepsOwnStandsInWhileNoMachinesIsKnown) {
    Step* s = new Step();
    s->get_ref("test");
    EXPECT_EQ(-1, s->getOldestQVVersion());
    s->oldestQVVersion(238);
    EXPECT_EQ(238, s->getOldestQVVersion());
    QvMachine* m = QvMachine::get_machine("oldest-v1");
    UiLink<QvMachine>* link = nullptr;
    // Once the machine is in the list its version can count, but it has not been set yet, so the
    // next check still gets the step's own 238.
    s->machineStatus().insert_last(*m, link);
    EXPECT_EQ(238, s->getOldestQVVersion());  // its version unknown yet
    m->setVersion(230);
    // A single known machine version is enough to take over from the step's own value.
    EXPECT_EQ(230, s->getOldestQVVersion());
    s->rel_ref("test");
}
