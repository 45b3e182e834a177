// A changed step reaches the spool's job queue: the plain rewrite, the write
// of a step marked running, and a failed write that leaves the step as it is.
#include <gtest/gtest.h>

#include <atomic>

#include "thread/tests/LogCapture.h"
#include "SpoolFixtures.h"

using namespace scheddtest;

namespace {

struct CountingSpoolDaemon : SpoolDaemon {
    std::atomic<int> writes{0};
    explicit CountingSpoolDaemon(const std::string& dir) : SpoolDaemon(dir) {}
    int preserveStep(Step* s) override {
        ++writes;
        return RkDaemon::preserveStep(s);
    }
};

// The state of the step as the spool holds it (-1: not there).
int spooled(RkDaemon& d, const char* stepId) {
    int out = -1;
    d.spool().jobQueue()->scan([&](Job* j) {
        JobStep::cursor_t c = nullptr;
        for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c))
            if (s->id() == stepId) out = s->state();
        j->get_ref("test");
        j->rel_ref("test");
        return 0;
    });
    return out;
}

RkJob* storedJob(RkDaemon& d, int number) {
    RkJob* job = makeJob(number, 1);
    job->schedulerId(string(RkDaemon::OwnSchedulerId));
    addMachine(stepOf(job, 0), ("sw-" + std::to_string(number)).c_str(), Status::STATE_RUNNING);
    d.insertJob(job, 0);
    if (d.spool().jobQueue() != nullptr) d.spool().jobQueue()->store(*job);
    return job;
}

}  // namespace

TEST(StepSpoolWrite, ARunningStepIsWrittenOnceAsItNowStands) {
    LogCapture quiet(D_ALWAYS);
    SpoolDir dir;
    CountingSpoolDaemon d(dir.path);
    ASSERT_EQ(0, d.createJobQueue());
    RkJob* job = storedJob(d, 41);
    RkStep* step = stepOf(job, 0);
    ScheddStep* ss = d.findStep(step->id(), "test");
    ASSERT_NE(nullptr, ss);
    ss->Lock("test");
    step->insertState(Step::STATE_STARTING);
    d.markStepRunning(ss);
    ss->UnLock("test");
    EXPECT_EQ(1, d.writes.load());
    EXPECT_EQ(Step::STATE_RUNNING, spooled(d, "host.41.0"));
    // The plain rewrite: the queue's result.
    ss->Lock("test");
    step->insertState(Step::STATE_COMPLETE_PENDING);
    EXPECT_EQ(0, d.RkDaemon::preserveStep(step));
    ss->UnLock("test");
    EXPECT_EQ(Step::STATE_COMPLETE_PENDING, spooled(d, "host.41.0"));
    // The running state armed the step's timer; it stops before the daemon goes.
    ss->Lock("test");
    step->disablePendingStateTimer();
    ss->UnLock("test");
    ss->rel_stepRef("test");
    job->rel_ref("test");
}

TEST(StepSpoolWrite, WithoutAJobQueueTheWriteFailsAndIsLogged) {
    LogCapture log(D_ALWAYS);
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    RkJob* job = storedJob(d, 42);
    RkStep* step = stepOf(job, 0);
    step->insertState(Step::STATE_RUNNING);
    EXPECT_LT(d.preserveStep(step), 0);
    EXPECT_LT(d.updateJobQueue(step), 0);
    EXPECT_NE(std::string::npos, log.text().find("updateJobQueue: Cannot store updated step host.42.0, errno = "));
    EXPECT_EQ(Step::STATE_RUNNING, step->state());
    job->rel_ref("test");
}
