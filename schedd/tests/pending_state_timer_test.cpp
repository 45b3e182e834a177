// The pending-state timer: its period per state and what a firing does,
// driven by a clock the test moves (no waiting on real time).
#include <gtest/gtest.h>

#include <string>

#include "Fixtures.h"
#include "schedd/PendingStateTimer.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"

using namespace scheddtest;

namespace {

time_t fakeNow = 1000000;
time_t fakeClock() { return fakeNow; }

// Keeps the period without starting the timer thread.
struct ManualTimer : PendingStateTimer {
    int arms = 0;
    explicit ManualTimer(const string& id) : PendingStateTimer(id) {}
    void arm(int ms) override {
        interval = ms;
        ++arms;
    }
};

struct VerifyDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~VerifyDaemon() override { stopBackgroundWork(); }
    int verifies = 0;
    void sendCommands(ScheddStep*, RkStep*, int command, int*) override {
        if (command == 55) ++verifies;
    }
};

}  // namespace

TEST(PendingStatePeriod, ByStateMachinesLimitAndTimeout) {
    struct Case {
        Step::state_code state;
        int machines;
        int64_t wallClock;
        int timeout;
        int seconds;
    } cases[] = {
        {Step::STATE_PENDING, 100, 0, 0, 15},       {Step::STATE_PENDING, 1000, 0, 0, 60},
        {Step::STATE_PENDING, 100, 0, 120, 130},    {Step::STATE_PENDING, 1000, 0, 120, 130},
        {Step::STATE_RUNNING, 1, 100, 0, 60},       {Step::STATE_RUNNING, 1, 7200, 0, 3600},
        {Step::STATE_RUNNING, 1, 60, 0, 60},        {Step::STATE_RUNNING, 1, 100, 55, 65},
        {Step::STATE_MIGRATE_RUNNING, 5000, 0, 0, 60}, {Step::STATE_STARTING, 0, 0, 5, 15},
        {Step::STATE_STARTING, 0, 0, 6, 16},
    };
    RkStep* many = new RkStep();
    many->get_ref("test");
    for (int i = 0; i < 1000; ++i) addMachine(many, ("period-" + std::to_string(i)).c_str(), Status::STATE_PENDING);
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.state << " " << k.machines << " " << k.wallClock << " " << k.timeout);
        RkStep s;
        RkStep& step = k.machines == 1000 ? *many : s;
        if (k.machines == 100)
            for (int i = 0; i < 100; ++i) addMachine(&s, ("period-" + std::to_string(i)).c_str(), Status::STATE_PENDING);
        step.insertState(k.state);
        step.getStepVars().wallClockLimit.hard = k.wallClock;
        EXPECT_EQ(step.pendingStatePeriod(k.timeout), k.seconds);
    }
    many->rel_ref("test");
}

TEST(PendingStateTimerAction, VerifiesOnlyAfterAWholePeriodInTheSameState) {
    PendingStateTimer::clock = &fakeClock;
    VerifyDaemon d;
    RkJob* j = makeJob(31, 1);
    RkStep* step = stepOf(j, 0);
    ManualTimer* t = new ManualTimer(step->id());
    step->pendingStateTimer(t);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    ScheddStep* ss = d.findStep(step, "test");
    ss->Lock("test");
    d.requeueStep(ss, Step::STATE_PENDING);
    ss->UnLock("test");
    EXPECT_EQ(t->currentInterval(), 15000);
    EXPECT_EQ(t->monitoredState(), Step::STATE_PENDING);

    fakeNow += 5;  // early: nothing, and the measurement restarts
    t->IntervalAction();
    EXPECT_EQ(d.verifies, 0);
    fakeNow += 14;
    t->IntervalAction();
    EXPECT_EQ(d.verifies, 0);
    fakeNow += 15;
    t->IntervalAction();
    EXPECT_EQ(d.verifies, 1);

    // A state changed behind the timer's back sends nothing.
    ss->Lock("test");
    step->insertState(Step::STATE_STARTING);
    ss->UnLock("test");
    fakeNow += 15;
    t->IntervalAction();
    EXPECT_EQ(d.verifies, 1);

    // Leaving for a final state stops the timer; a late firing does nothing.
    ss->Lock("test");
    step->insertState(Step::STATE_PENDING);
    d.requeueStep(ss, Step::STATE_COMPLETED);
    ss->UnLock("test");
    EXPECT_EQ(t->currentInterval(), 0);
    EXPECT_EQ(t->monitoredState(), Step::STATE_UNEXPANDED);
    fakeNow += 100;
    t->IntervalAction();
    EXPECT_EQ(d.verifies, 1);
    ss->rel_stepRef("test");
    j->rel_ref("test");
    // The job's end, on a worker, destroys the step and its timer, which reads the clock.
    d.stopBackgroundWork();
    PendingStateTimer::clock = [] { return time(nullptr); };
}
