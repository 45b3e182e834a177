// Drain, flush and resume: the state they set by what is active, the mark of
// an administrator's drain, and a purge of a machine nobody knows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixtures.h"
#include "config/QvCluster.h"
#include "config/QvMCluster.h"
#include "schedd/ScheddStep.h"
#include "schedd/RkDaemon.h"

using namespace scheddtest;

namespace {

// Idle and completed steps do not count as active, so a drain or flush finishes at once; the other
// four states hold the daemon at draining or flushing. The flush comes straight after the drain
// with no resume between, so it has to replace the drain's state.
TEST(DrainFlushResume, StateFollowsWhatIsActive) {
    const struct {
        Step::state_code step;  // the one queued step
        ScheddState drained, flushed;
    } cases[] = {
        {Step::STATE_IDLE, scheddDrained, scheddFlushed},
        {Step::STATE_COMPLETED, scheddDrained, scheddFlushed},
        {Step::STATE_RUNNING, scheddDraining, scheddFlushing},
        {Step::STATE_PENDING, scheddDraining, scheddFlushing},
        {Step::STATE_STARTING, scheddDraining, scheddFlushing},
        {Step::STATE_REMOVE_PENDING, scheddDraining, scheddFlushing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Step::stateName(c.step));
        RkDaemon d;
        RkJob* j = makeJob(7, 1);
        stepOf(j, 0)->state(c.step);
        ASSERT_EQ(d.insertJob(j, 0), 0);
        // The drained column doubles as the idle answer: the STATE_RUNNING row expects
        // scheddDraining, so scheddIsIdle must already be false before the drain.
        EXPECT_EQ(d.scheddIsIdle(), c.drained == scheddDrained);
        d.drainCommand(false);
        EXPECT_EQ(d.scheddState(), c.drained);
        d.flushCommand();
        EXPECT_EQ(d.scheddState(), c.flushed);
        d.resumeCommand();
        EXPECT_EQ(d.scheddState(), scheddRunning);
        j->rel_ref("test");
    }
}

// Passing true stands for a drain that no administrator ordered. That call comes first because the
// mark, once set, stays until a resume and would hide the difference.
TEST(DrainFlushResume, OnlyAnAdministratorsDrainIsMarked) {
    RkDaemon d;
    d.drainCommand(true);
    EXPECT_FALSE(d.drainedBeforeSpoolError());
    d.drainCommand(false);
    EXPECT_TRUE(d.drainedBeforeSpoolError());
    // A flush leaves the mark; a resume clears it.
    d.flushCommand();
    EXPECT_TRUE(d.drainedBeforeSpoolError());
    d.resumeCommand();
    EXPECT_FALSE(d.drainedBeforeSpoolError());
}

TEST(DrainFlushResume, PurgeOfAnUnknownMachineOnlyLogs) {
    RkDaemon d;
    d.purgeCommand("no-such-machine.test");
    // The lookup shows that the purge did not create an entry for the name it was given.
    EXPECT_EQ(Machine::find_machine("no-such-machine.test", 1), nullptr);
}

}  // namespace

namespace {

// Records which steps the drain told the central managers about.
class RecordingDaemon : public RkDaemon {
public:
    // A drain wakes the context timer, whose tick calls the overrides.
    ~RecordingDaemon() override { stopBackgroundWork(); }
    std::vector<std::string> told;
    void tellClusterCMs(ScheddStep* ss, Step::state_code state, int) override {
        if (state == Step::STATE_REMOVED) told.push_back(ss->ssid().c_str());
    }
};

// Step 0 is idle and flagged, step 1 is flagged but running, step 2 is idle but not flagged. Step
// 0 alone meets both conditions, so it is the one reported and the one that loses its cluster
// entry, while step 1 keeps the schedd draining.
TEST(DrainFlushResume, MainScaleAcrossClusterDropsStepsNotStarted) {
    // The pointer is global to the process, so it is put back at the end for the tests that
    // follow.
    QvCluster* saved = QvConfig::this_cluster;
    QvCluster* local = new QvCluster("local");
    local->get_ref("test");
    local->scaleAcrossEnabled(true);
    QvMCluster* main_mc = new QvMCluster("local");
    main_mc->get_ref("test");
    main_mc->setFlags(QvMCluster::MCLUSTER_SCALE_ACROSS_MAIN);
    local->setMCluster(main_mc);
    QvConfig::this_cluster = local;
    {
        // The inner scope destroys the daemon, and so ends its background work, before the
        // clusters are released.
        RecordingDaemon d;
        RkJob* j = makeJob(9, 3);
        const Step::state_code states[] = {Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_IDLE};
        const bool scale[] = {true, true, false};
        for (int i = 0; i < 3; ++i) {
            RkStep* s = stepOf(j, i);
            s->state(states[i]);
            if (scale[i]) s->getStepVars().flags(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
            RkStep::ClusterCursor c = nullptr;
            s->makeStepClusters().insert_last(*main_mc, c);
        }
        ASSERT_EQ(d.insertJob(j, 0), 0);
        d.drainCommand(false);
        EXPECT_EQ(d.told, std::vector<std::string>{"host.9.0"});
        EXPECT_EQ(stepOf(j, 0)->stepClusters()->count(), 0);
        EXPECT_EQ(stepOf(j, 1)->stepClusters()->count(), 1);
        EXPECT_EQ(stepOf(j, 2)->stepClusters()->count(), 1);
        EXPECT_EQ(d.scheddState(), scheddDraining);
        j->rel_ref("test");
    }
    QvConfig::this_cluster = saved;
    local->rel_ref("test");
    main_mc->rel_ref("test");
}

}  // namespace
