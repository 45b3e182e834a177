// The job and step trees: insertion refuses a job whole when one of its
// step ids is taken, removal releases what the trees held.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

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

// Holds the grid log of a completed step back until the job's end thread has
// taken the job out of the trees: the widest window there is between the
// hand-off to that thread and what the insertion does after it.
class EndFirstDaemon : public RkDaemon {
public:
    std::mutex m;
    std::condition_variable cv;
    bool deleted = false;
    void doDeleteJob(Job* job) override {
        RkDaemon::doDeleteJob(job);
        {
            std::lock_guard<std::mutex> g(m);
            deleted = true;
        }
        cv.notify_all();
    }
    void writeGlobusLogFile(ScheddStep* ss, Step::state_code state) override {
        if (state == Step::STATE_COMPLETED) {
            std::unique_lock<std::mutex> l(m);
            // Bounded only so a daemon that never ends the job fails here.
            cv.wait_for(l, std::chrono::minutes(1), [this] { return deleted; });
        }
        RkDaemon::writeGlobusLogFile(ss, state);
    }
};

TEST(Trees, AJobThatEndsOnInsertionIsNotTouchedAfterItsEndThreadFreedIt) {
    EndFirstDaemon d;
    RkJob* j = makeJob(20, 1);
    stepOf(j, 0)->state(Step::STATE_COMPLETED);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    {
        std::lock_guard<std::mutex> g(d.m);
        EXPECT_TRUE(d.deleted);
    }
    EXPECT_EQ(d.findJob(j->id()), nullptr);
    EXPECT_EQ(d.stepCount(), 0);
    j->rel_ref("test");
}

}  // namespace
