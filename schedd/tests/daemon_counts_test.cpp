// The daemon's per-state counters and what entering a final state does.
#include <gtest/gtest.h>

#include <vector>

#include "Fixtures.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

using namespace scheddtest;

namespace {

struct RecordingDaemon : RkDaemon {
    std::vector<std::string> history;
    std::vector<Step::state_code> stored;
    int terminated = 0;
    int appendJobHistory(ScheddStep* ss) override {
        history.push_back(ss->ssid().c_str());
        ss->step()->acct_finished(1);
        return 1;
    }
    void storeCompleteStepStatus(Step*, Step::state_code s) override { stored.push_back(s); }
    void startStepsTerminatedThread(ScheddJob*) override { ++terminated; }
};

typedef int RkDaemon::Counts::*Counter;

struct CountCase {
    Step::state_code state;
    Counter counter;  // null: none
    bool holdCounted;
};

const CountCase countCases[] = {
    {Step::STATE_IDLE, &RkDaemon::Counts::jobsIdle, true},
    {Step::STATE_PENDING, &RkDaemon::Counts::jobsPending, true},
    {Step::STATE_STARTING, &RkDaemon::Counts::jobsStarting, true},
    {Step::STATE_RUNNING, &RkDaemon::Counts::jobsRunning, true},
    {Step::STATE_COMPLETE_PENDING, nullptr, false},
    {Step::STATE_REJECT_PENDING, nullptr, false},
    {Step::STATE_REMOVE_PENDING, &RkDaemon::Counts::jobsRemovePending, true},
    {Step::STATE_VACATE_PENDING, nullptr, false},
    {Step::STATE_COMPLETED, &RkDaemon::Counts::jobsCompleted, false},
    {Step::STATE_REJECTED, nullptr, false},
    {Step::STATE_REMOVED, &RkDaemon::Counts::jobsRemoved, false},
    {Step::STATE_NOTRUN, &RkDaemon::Counts::jobsNotRun, false},
    {Step::STATE_UNEXPANDED, &RkDaemon::Counts::jobsUnexpanded, true},
    {Step::STATE_HOLD, nullptr, false},
    {Step::STATE_PREEMPTED, &RkDaemon::Counts::jobsPreempted, false},
    {Step::STATE_PREEMPT_PENDING, &RkDaemon::Counts::jobsPreemptPending, false},
    {Step::STATE_RESUME_PENDING, &RkDaemon::Counts::jobsResumePending, false},
    {Step::STATE_MIGRATE_RUNNING, nullptr, false},
};

int total(const RkDaemon::Counts& c) {
    return c.jobsIdle + c.jobsPending + c.jobsStarting + c.jobsRunning + c.jobsRemovePending + c.jobsCompleted +
           c.jobsRemoved + c.jobsNotRun + c.jobsUnexpanded + c.jobsPreempted + c.jobsPreemptPending +
           c.jobsResumePending;
}

}  // namespace

TEST(DaemonCounts, EachStateRaisesItsCounterAndLeavingLowersIt) {
    // hold flags: none, user, system, both (both is neither user nor system hold)
    const unsigned int holds[] = {0, Step::FLAG_USER_HOLD, Step::FLAG_SYSTEM_HOLD,
                                  Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD};
    for (const CountCase& k : countCases) {
        for (unsigned int hold : holds) {
            SCOPED_TRACE(::testing::Message() << "state " << k.state << " hold " << hold);
            RkDaemon d;
            RkStep* step = new RkStep();
            step->get_ref("test");
            step->insertState(k.state);
            step->setFlag(hold);
            ScheddStep* ss = new ScheddStep(step);
            ss->get_stepRef("test");
            d.setStepCounts(step);
            RkDaemon::Counts c = d.counts();
            EXPECT_EQ(total(c), k.counter ? 1 : 0);
            if (k.counter) {
                EXPECT_EQ(c.*k.counter, 1);
            }
            const bool single = hold == Step::FLAG_USER_HOLD || hold == Step::FLAG_SYSTEM_HOLD;
            EXPECT_EQ(c.jobsHeld, k.holdCounted && single ? 1 : 0);
            d.dequeueStep(ss);
            c = d.counts();
            EXPECT_EQ(total(c), 0);
            EXPECT_EQ(c.jobsHeld, 0);
            ss->rel_stepRef("test");
            step->rel_ref("test");
        }
    }
}

TEST(DaemonCounts, RequeueMovesTheCountAndRecordsTheChange) {
    RkDaemon d;
    RkJob* j = makeJob(5, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    EXPECT_EQ(j->schedulerId(), string(RkDaemon::OwnSchedulerId));
    ScheddStep* ss = d.findStep(string("host.5.0"), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(d.counts().jobsIdle, 1);
    ss->Lock("test");
    d.requeueStep(ss, Step::STATE_REJECT_PENDING);
    d.requeueStep(ss, Step::STATE_REJECT_PENDING);
    ss->UnLock("test");
    EXPECT_EQ(d.counts().jobsIdle, 0);
    EXPECT_EQ(ss->step()->state(), Step::STATE_REJECT_PENDING);
    EXPECT_EQ(ss->step()->lastState(), Step::STATE_IDLE);
    // Entering reject-pending counts a reject each time, also without a change.
    EXPECT_EQ(ss->getRejectCount(), 2);
    EXPECT_EQ(d.insertJob(j, 0), 1);
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

TEST(DaemonFinalState, EnteringIdlePurgesTheStepsTransactions) {
    RkDaemon d;
    RkJob* j = makeJob(6, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    ScheddStep* ss = d.findStep(string("host.6.0"), "test");
    int purged = 0;
    CountingTx* t = new CountingTx(&purged);
    ss->enqueued(t);
    ss->Lock("test");
    d.requeueStep(ss, Step::STATE_RUNNING);
    EXPECT_EQ(purged, 0);
    ss->step()->setFlag(Step::FLAG_DISPATCHING);
    ss->step()->started(100);
    d.requeueStep(ss, Step::STATE_IDLE);
    ss->UnLock("test");
    EXPECT_EQ(purged, 1);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_EQ(ss->flags() & PURGING_TRANSACTIONS, 0);
    EXPECT_FALSE(ss->step()->flagIsSet(Step::FLAG_DISPATCHING));
    EXPECT_EQ(ss->step()->started(), 0);
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

TEST(DaemonFinalState, HistoryOncePerStepEndAndTerminationAtTheLastStep) {
    RecordingDaemon d;
    d.processFlags(RkDaemon::KeepJobHistory);
    RkJob* j = makeJob(7, 3);
    for (int i = 0; i < 3; ++i) stepOf(j, i)->setAcctingBits(1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    const Step::state_code ends[] = {Step::STATE_COMPLETED, Step::STATE_REMOVED, Step::STATE_NOTRUN};
    for (int i = 0; i < 3; ++i) {
        ScheddStep* ss = d.findStep(stepOf(j, i), "test");
        ss->Lock("test");
        d.requeueStep(ss, ends[i]);
        ss->UnLock("test");
        EXPECT_EQ(d.terminated, i == 2 ? 1 : 0);
        ss->rel_stepRef("test");
    }
    // Re-entering a final state writes nothing more.
    ScheddStep* ss = d.findStep(stepOf(j, 0), "test");
    ss->Lock("test");
    d.requeueStep(ss, Step::STATE_COMPLETED);
    ss->UnLock("test");
    ss->rel_stepRef("test");
    EXPECT_EQ(d.history, (std::vector<std::string>{"host.7.0", "host.7.1", "host.7.2"}));
    EXPECT_EQ(d.stored, (std::vector<Step::state_code>{Step::STATE_COMPLETED, Step::STATE_REMOVED,
                                                         Step::STATE_NOTRUN}));
    EXPECT_EQ(d.terminated, 1);
    j->rel_ref("test");
}

TEST(DaemonFinalState, CompletionCountingGates) {
    struct Case {
        const char* name;
        int history;  // process flags
        int accting;
        Job::step_type type;
        bool completeReceived;
        bool initializing;
        int histories;
        int terminated;
    } cases[] = {
        {"batch", 1, 1, Job::BATCH, false, false, 1, 1},
        {"history off", 0, 1, Job::BATCH, false, false, 0, 1},
        {"step asks no accounting", 1, 0, Job::BATCH, false, false, 0, 1},
        {"detail accounting", 1, 2, Job::BATCH, false, false, 1, 1},
        {"initializing", 1, 1, Job::BATCH, false, true, 1, 0},
        {"interactive before its complete", 1, 1, Job::INTERACTIVE, false, false, 1, 0},
        {"interactive after its complete", 1, 1, Job::INTERACTIVE, true, false, 1, 1},
    };
    int n = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecordingDaemon d;
        d.processFlags(k.history);
        RkJob* j = makeJob(n++, 1, k.type);
        stepOf(j, 0)->setAcctingBits(k.accting);
        ASSERT_EQ(d.insertJob(j, k.initializing ? 1 : 0), 0);
        ScheddStep* ss = d.findStep(stepOf(j, 0), "test");
        if (k.completeReceived) ss->scheddJob()->completeWasReceived();
        ss->Lock("test");
        d.requeueStep(ss, Step::STATE_COMPLETED);
        ss->UnLock("test");
        EXPECT_EQ(static_cast<int>(d.history.size()), k.histories);
        EXPECT_EQ(d.terminated, k.terminated);
        ss->rel_stepRef("test");
        j->rel_ref("test");
    }
}

TEST(DaemonFinalState, OnlyParallelStepsOfOutsideSchedulersReturnTheirJobKeys) {
    struct KeyDaemon : RkDaemon {
        // The job's end runs on a worker that calls the override.
        ~KeyDaemon() override { stopBackgroundWork(); }
        std::vector<std::string> returned;
        void returnJobKey(Step* s) override { returned.push_back(s->id().c_str()); }
    };
    struct Case {
        Step::parallel_mode mode;
        bool outside;
        bool returns;
    } cases[] = {{Step::PARALLEL, true, true},
                 {Step::PARALLEL, false, false},
                 {Step::SERIAL, true, false},
                 {Step::PVM, true, false}};
    int n = 40;
    for (const Case& k : cases) {
        SCOPED_TRACE(n);
        KeyDaemon d;
        RkJob* j = makeJob(n++, 1);
        ASSERT_EQ(d.insertJob(j, 0), 0);
        if (k.outside) j->schedulerId(string("outside_scheduler"));
        ScheddStep* ss = d.findStep(stepOf(j, 0), "test");
        ss->step()->mode(k.mode);
        ss->Lock("test");
        // Leaving for a running state keeps the key; idle and the final
        // states give it back.
        d.requeueStep(ss, Step::STATE_RUNNING);
        d.requeueStep(ss, Step::STATE_IDLE);
        d.requeueStep(ss, Step::STATE_RUNNING);
        d.requeueStep(ss, Step::STATE_COMPLETED);
        ss->UnLock("test");
        EXPECT_EQ(d.returned.size(), k.returns ? 2u : 0u);
        ss->rel_stepRef("test");
        j->rel_ref("test");
    }
}
