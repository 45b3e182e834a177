// The job and step trees: insertion refuses a job whole when one of its
// step ids is taken, removal releases what the trees held.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

using namespace scheddtest;

namespace {

TEST(Trees, JobWithADuplicateStepIdIsRefusedWhole) {
    const struct {
        const char* what;
        bool clash_in_job;  // two steps of the job share an id
        bool clash_in_tree; // a step id belongs to a job already queued
    } cases[] = {{"within the job", true, false}, {"with a queued job", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RkDaemon d;
        RkJob* queued = makeJob(1, 2);
        ASSERT_EQ(d.insertJob(queued, 0), 0);
        RkJob* j = makeJob(2, 3);
        if (c.clash_in_job) stepOf(j, 2)->id(stepOf(j, 0)->id());
        if (c.clash_in_tree) stepOf(j, 1)->id(string("host.1.1"));
        EXPECT_EQ(d.insertJob(j, 0), 1);
        // Nothing of the refused job went in, and the daemon goes on.
        EXPECT_EQ(d.findJob(j->id()), nullptr);
        EXPECT_EQ(d.findStep(stepOf(j, 0)->id(), "test"), nullptr);
        EXPECT_EQ(d.jobCount(), 1);
        EXPECT_EQ(d.stepCount(), 2);
        EXPECT_EQ(d.counts().jobsIdle, 2);
        // The queued job is untouched.
        ScheddStep* ss = d.findStep(string("host.1.1"), "test");
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(ss->step(), stepOf(queued, 1));
        ss->rel_stepRef("test");
        j->rel_ref("test");
        queued->rel_ref("test");
    }
}

TEST(Trees, DeleteJobTakesItsStepsOutAndLeavesOthers) {
    RkDaemon d;
    RkJob* a = makeJob(3, 2);
    RkJob* b = makeJob(4, 1);
    ASSERT_EQ(d.insertJob(a, 0), 0);
    ASSERT_EQ(d.insertJob(b, 0), 0);
    EXPECT_EQ(d.stepCount(), 3);
    d.deleteJob(a);
    EXPECT_EQ(d.findJob(a->id()), nullptr);
    EXPECT_EQ(d.findStep(string("host.3.0"), "test"), nullptr);
    EXPECT_EQ(d.jobCount(), 1);
    EXPECT_EQ(d.stepCount(), 1);
    // Deleting again finds nothing to do.
    d.deleteJob(a);
    EXPECT_EQ(d.stepCount(), 1);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(Trees, FetchJobLeavesTheReferenceCountAsItWas) {
    RkDaemon d;
    RkJob* j = makeJob(8, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    ScheddJob* sj = d.findJob(j->id());
    ASSERT_NE(sj, nullptr);
    const int refs = sj->display_ref();
    EXPECT_EQ(d.fetchJob(j->id()), j);
    EXPECT_EQ(sj->display_ref(), refs);
    EXPECT_EQ(d.fetchJob(string("host.99")), nullptr);
    sj->rel_jobRef("test");
    j->rel_ref("test");
}

TEST(Trees, SwitchTableIndexCountsFromZero) {
    RkDaemon d;
    EXPECT_EQ(d.switchTableIndex(), 0);
    EXPECT_EQ(d.switchTableIndex(), 1);
}

}  // namespace
