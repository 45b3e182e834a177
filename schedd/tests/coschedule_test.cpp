// Coscheduled steps follow a sibling that a startd removed, rejected or
// vacated, each on a thread of its own; failed thread starts release all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "RecordingDaemon.h"
#include "schedd/RkJob.h"
#include "thread/Thread.h"

using namespace scheddtest;

namespace {

// Builds a job of coscheduled steps, lets the first one report a status, and compares the steps
// that were removed or vacated with expected sets. The first test puts one sibling in each of the
// states listed here and repeats that for three reports. Siblings are handled on their own
// threads, so every test takes reference counts before the trigger and waits for them to return
// before reading results. The later tests cover a report that must stop nobody and thread starts
// that fail.
const Step::state_code siblingStates[] = {
    Step::STATE_IDLE,          Step::STATE_PENDING,        Step::STATE_STARTING,       Step::STATE_RUNNING,
    Step::STATE_REJECT_PENDING, Step::STATE_VACATE_PENDING, Step::STATE_HOLD,           Step::STATE_NOTQUEUED,
    Step::STATE_PREEMPTED,     Step::STATE_PREEMPT_PENDING, Step::STATE_RESUME_PENDING, Step::STATE_COMPLETED,
    Step::STATE_REMOVE_PENDING, Step::STATE_COMPLETE_PENDING,
};

// Expected set for a removed report: 11 of the 14 sibling states. Completed, remove-pending and
// complete-pending fall to the default, as those steps are over or already ending.
bool removedOnRemove(Step::state_code s) {
    switch (s) {
        case Step::STATE_PENDING: case Step::STATE_STARTING: case Step::STATE_RUNNING: case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING: case Step::STATE_RESUME_PENDING: case Step::STATE_IDLE:
        case Step::STATE_REJECT_PENDING: case Step::STATE_VACATE_PENDING: case Step::STATE_HOLD:
        case Step::STATE_NOTQUEUED: return true;
        default: return false;
    }
}

// Narrower than the removal set: idle, held, not-queued, reject-pending and vacate-pending
// siblings are left alone. Rejected and vacated reports both use it.
bool vacatedOnVacate(Step::state_code s) {
    switch (s) {
        case Step::STATE_PENDING: case Step::STATE_STARTING: case Step::STATE_RUNNING: case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING: case Step::STATE_RESUME_PENDING: return true;
        default: return false;
    }
}

// A job whose first step reports and whose other steps sit in the given states.
struct CoJob {
    RecordingDaemon& d;
    RkJob* job;
    std::vector<RecordingStep*> steps;
    ScheddStep* first = nullptr;
    CoJob(RecordingDaemon& daemon, int number, const std::vector<Step::state_code>& others) : d(daemon) {
        RkJob::installCreator();
        job = new RkJob();
        job->get_ref("test");
        job->id(string(("co." + std::to_string(number)).c_str()));
        // The reporting step takes index 0, so others[i] becomes steps[i + 1]; in job 13 the first
        // sibling is co.13.1.
        std::vector<Step::state_code> states{Step::STATE_RUNNING};
        states.insert(states.end(), others.begin(), others.end());
        for (size_t i = 0; i < states.size(); ++i) {
            RecordingStep* s = new RecordingStep();
            s->id(string(("co." + std::to_string(number) + "." + std::to_string(i)).c_str()));
            s->getStepVars().flags(StepVars::STEPVARS_FLAG_COSCHEDULE);
            s->calls = &d.calls;
            addMachine(s, ("co-m" + std::to_string(i)).c_str(), Status::STATE_RUNNING);
            s->insertState(states[i]);
            job->addStep(s);
            steps.push_back(s);
        }
        d.insertJob(job, 0);
        first = d.findStep(steps[0]->id(), "test");
    }
    // The step reference goes first, then the daemon's job, and the test's own job reference last,
    // so the job outlives its removal from the daemon.
    ~CoJob() {
        first->rel_stepRef("test");
        d.deleteJob(job);
        job->rel_ref("test");
    }
};

// Copies under the lock because sibling threads may be recording, and sorts because the order in
// which they finish is not fixed.
std::vector<std::string> sorted(Calls& c) {
    std::lock_guard<std::mutex> g(c.m);
    std::vector<std::string> v = c.list;
    std::sort(v.begin(), v.end());
    return v;
}

// Every sibling thread holds one reference on its step until it ends.
struct Settle {
    std::vector<std::pair<ScheddStep*, int>> refs;
    // Must be built before the status report, since these counts are the baseline; each includes
    // the reference just taken by findStep. Declaring it after the CoJob releases those references
    // before the job is deleted.
    Settle(RecordingDaemon& d, CoJob& co) {
        for (size_t i = 1; i < co.steps.size(); ++i) {
            ScheddStep* ss = d.findStep(co.steps[i]->id(), "test");
            refs.push_back({ss, ss->display_ref()});
        }
    }
    // Polls up to 500 times at 10 ms, about five seconds, until all counts match at once. This
    // relies on each sibling's reference being taken before the triggering call returns; otherwise
    // the counts could match too early.
    bool wait() {
        for (int i = 0; i < 500; ++i) {
            bool done = true;
            for (auto& r : refs) done = done && r.first->display_ref() == r.second;
            if (done) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Settle() {
        for (auto& r : refs) r.first->rel_stepRef("test");
    }
};

}  // namespace

TEST(Coschedule, SiblingsFollowTheThreadTable) {
    std::vector<Step::state_code> others(std::begin(siblingStates), std::end(siblingStates));
    for (Status::state_code report : {Status::STATE_REMOVED, Status::STATE_REJECTED, Status::STATE_VACATED}) {
        SCOPED_TRACE(Status::stateName(report));
        LogCapture log(D_ALWAYS);
        RecordingDaemon d;
        // The report's numeric value serves as the job number, which gives each round its own step
        // names and explains the co.13.1 in the log check below.
        CoJob co(d, static_cast<int>(report), others);
        Settle settle(d, co);
        d.updateJobStatus(co.first, report, 0);
        ASSERT_TRUE(settle.wait());
        std::vector<std::string> wantRemoved, wantVacated;
        for (size_t i = 0; i < others.size(); ++i) {
            const std::string id = co.steps[i + 1]->id().c_str();
            if (report == Status::STATE_REMOVED && removedOnRemove(others[i])) wantRemoved.push_back(id);
            if (report != Status::STATE_REMOVED && vacatedOnVacate(others[i])) wantVacated.push_back(id);
        }
        // The reporting step's own handler acts on itself too.
        const std::string self = co.steps[0]->id().c_str();
        // A rejected report adds the reporting step to neither list, so there only siblings are
        // expected, and only as vacated.
        if (report == Status::STATE_REMOVED) wantRemoved.push_back(self);
        if (report == Status::STATE_VACATED) wantVacated.push_back(self);
        std::sort(wantRemoved.begin(), wantRemoved.end());
        std::sort(wantVacated.begin(), wantVacated.end());
        EXPECT_EQ(wantRemoved, sorted(d.removed));
        EXPECT_EQ(wantVacated, sorted(d.vacated));
        if (report == Status::STATE_REMOVED) {
            EXPECT_NE(std::string::npos, log.text().find("terminateCoscheduleStepThread: Step co.13.1 is being removed "
                                                         "because a coschedule step was removed by a Quarv_startd or "
                                                         "Quarv_starter process\n"));
        }
    }
}

TEST(Coschedule, OnlyTheListedOldStatesStopSiblings) {
    // A step already complete-pending that reports removed stops nobody.
    RecordingDaemon d;
    CoJob co(d, 50, {Step::STATE_RUNNING});
    // CoJob always starts the first step as running, so the old state under test is set
    // afterwards, before the report.
    co.steps[0]->insertState(Step::STATE_COMPLETE_PENDING);
    Settle settle(d, co);
    d.updateJobStatus(co.first, Status::STATE_REMOVED, 0);
    ASSERT_TRUE(settle.wait());
    // The running sibling would be removed if it were followed, so its absence shows that nobody
    // was stopped; the reporting step is still removed itself.
    EXPECT_EQ(std::vector<std::string>{"co.50.0"}, sorted(d.removed));
}

TEST(Coschedule, FailedThreadStartReleasesTheSibling) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    CoJob co(d, 60, {Step::STATE_RUNNING});
    Settle settle(d, co);
    // One thread may run, and a blocker takes its place: every start fails with -99.
    struct Limit {
        // Allows exactly one thread beyond those active now, and the blocker uses it up. The
        // destructor sets the limit back to 0 when the block ends.
        Limit() { Thread::set_thread_limit(Thread::active_thread_count() + 1); }
        ~Limit() { Thread::set_thread_limit(0); }
    };
    {
        // Occupy the one slot.
        // Static: the blocker thread may still touch it after the scope ends.
        static std::mutex m;
        // Locked before the blocker starts, so that thread waits in lock() and keeps its slot
        // until the unlock below. The terminate call has to fall between the two.
        m.lock();
        // A static needs no capture, so the lambda can reach the mutex through it.
        static std::mutex* blocker;
        blocker = &m;
        Limit limit;
        ASSERT_GE(Thread::start(Thread::default_attrs, [] { blocker->lock(); blocker->unlock(); },
                                Thread::UNCONTROLLED_THREAD, "blocker"),
                  0);
        d.terminateCoscheduleSteps(co.first, Status::STATE_REMOVED);
        m.unlock();
    }
    // Succeeds only if the failed start gave back the sibling's reference; a kept one would leave
    // the count one too high and the wait would time out.
    EXPECT_TRUE(settle.wait());
    EXPECT_NE(std::string::npos,
              log.text().find("terminateCoscheduleSteps: Cannot start thread to terminate step co.60.1.  rc = -99\n"));
    // Even co.60.0 is absent, because terminateCoscheduleSteps was called directly and no status
    // report ran the first step's own handler.
    EXPECT_TRUE(sorted(d.removed).empty());
}
