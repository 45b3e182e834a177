// Drain, flush and resume: the state they set by what is active, the mark of
// an administrator's drain, and a purge of a machine nobody knows.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "schedd/RkDaemon.h"

using namespace scheddtest;

namespace {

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
    EXPECT_EQ(Machine::find_machine("no-such-machine.test", 1), nullptr);
}

}  // namespace
