// Forced changes: a report injected on a thread of its own, and what a
// failed thread start leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "RecordingDaemon.h"
#include "thread/Thread.h"

using namespace scheddtest;

namespace {

// The reference count tells when the thread is done with the step. The count must match exactly,
// and after 500 rounds of 10 ms, about five seconds, the wait gives up.
bool waitRefs(ScheddStep* ss, int refs) {
    for (int i = 0; i < 500; ++i) {
        if (ss->display_ref() == refs) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// While it lives no framework thread can start.
struct NoThreads {
    // Static: the blocker thread may still touch it after the scope ends.
    static std::mutex m;
    static std::mutex* blocker;
    // The blocker keeps one thread running, so a limit of one refuses every
    // start however many threads of earlier tests are still ending.
    NoThreads() {
        // Locked before the thread starts, so that the blocker stops at its own lock and stays
        // alive as long as this object does.
        m.lock();
        blocker = &m;
        Thread::start(Thread::default_attrs, [] { blocker->lock(); blocker->unlock(); }, Thread::UNCONTROLLED_THREAD,
                      "blocker");
        // Must follow the start of the blocker, which would otherwise be refused itself.
        Thread::set_thread_limit(1);
    }
    ~NoThreads() {
        // Lets the blocker run to its end; the limit of 0 then allows new threads again.
        m.unlock();
        Thread::set_thread_limit(0);
    }
};
std::mutex* NoThreads::blocker = nullptr;
std::mutex NoThreads::m;

}  // namespace

TEST(ForcedChange, EachInjectsItsReportWithItsText) {
    const struct {
        const char* op;
        Status::state_code injected;
        const char* calls;
    } cases[] = {
        {"idle", Status::STATE_VACATED, "vacate"},
        {"remove", Status::STATE_REMOVED, "remove"},
        {"reject", Status::STATE_REJECTED, "reject:1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        LogCapture log(0x100001);
        RecordingDaemon d;
        // The counter keeps the machine names, and below it the step numbers, different from case
        // to case.
        const std::string a = "fc-a" + std::to_string(n), b = "fc-b" + std::to_string(n);
        StepRig rig(d, 600 + n++, Job::BATCH, {a, b}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        QvMachine* m = rig.ss->getQvMachine(1);
        // Taken before the change is forced, since the new thread's reference could already be
        // counted afterwards.
        const int base = rig.ss->display_ref();
        string text("no luck");
        if (c.injected == Status::STATE_VACATED) d.forceIdle(rig.ss, 1);
        else if (c.injected == Status::STATE_REMOVED) d.forceRemove(rig.ss, 1);
        else d.forceReject(rig.ss, m, text);
        // The thread's reference goes, and so does the machine queue's when
        // the machine's status ends (idle or removed).
        ASSERT_TRUE(waitRefs(rig.ss, base - 1)) << log.text();
        // A thread may still hold the step's lock after the count has dropped. Passing through the
        // lock once waits for it before the test reads the step.
        rig.ss->Lock("test");
        rig.ss->UnLock("test");
        EXPECT_EQ(c.calls, d.calls.joined());
        // Compares pointers: the completion record is the machine's status object itself and not a
        // copy.
        EXPECT_EQ(rig.status(1), rig.ss->getCompletionRecord(1));
        int cur = 0;
        const string* msg = rig.status(1)->firstMessage(cur);
        ASSERT_NE(nullptr, msg);
        EXPECT_EQ(Status::MSG_ERROR, rig.status(1)->msgLevel());
        // Reject carries the caller's text behind a fixed sentence. Idle and remove share one
        // text, which names the machine at index 1, the one that was changed.
        if (c.injected == Status::STATE_REJECTED)
            EXPECT_STREQ("The Schedd daemon forced this step into reject state. no luck", msg->c_str());
        else
            EXPECT_EQ("The Schedd daemon forced this job into reject state due to an internal communication error, "
                      "attempting to communicate with startd on " + b + ".\n",
                      msg->c_str());
        EXPECT_NE(std::string::npos, log.text().find("successfully started to"));
    }
}

TEST(ForcedChange, ForceRemoveSkipsEndedAndForeignMachines) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    StepRig rig(d, 650, Job::BATCH, {"fr-a", "fr-b"}, Status::STATE_REMOVED, Step::STATE_REMOVE_PENDING);
    // Machine 0 is already removed and machine 1 now counts as completed, so both have ended and
    // forceRemove has nothing to do for either.
    rig.ss->requeueStep(1, Status::STATE_COMPLETED);
    const int base = rig.ss->display_ref();
    d.forceRemove(rig.ss, 0);
    d.forceRemove(rig.ss, 1);
    // Read at once without waiting: a thread started for the step would have raised the count.
    EXPECT_EQ(base, rig.ss->display_ref());
    // A machine that exists but is not among the step's own, so the call can do no more than log
    // the mismatch.
    QvMachine* stranger = QvMachine::get_machine("fr-stranger");
    d.forceRemoveByMachine(rig.ss, stranger);
    EXPECT_NE(std::string::npos, log.text().find("forceRemove: Status requested for machine fr-stranger not "
                                                 "allocated to step rig.650.0.\n"));
    EXPECT_EQ("", d.calls.joined());
}

TEST(ForcedChange, FailedThreadStartsReleaseWhatTheyHeld) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    StepRig rig(d, 660, Job::BATCH, {"ft-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    const int base = rig.ss->display_ref();
    {
        // The block ends the ban on new threads before the results are checked.
        NoThreads none;
        string text("x");
        d.forceIdle(rig.ss, 0);
        d.forceRemove(rig.ss, 0);
        d.forceReject(rig.ss, rig.ss->getQvMachine(0), text);
    }
    // The count is back at base and not one below it as after a successful change: the references
    // taken for the threads are gone, and the machine's status has not ended.
    EXPECT_EQ(base, rig.ss->display_ref());
    const std::string t = log.text();
    EXPECT_NE(std::string::npos, t.find("forceIdle: Cannot start thread to vacate step rig.660.0.  rc = -99\n"));
    EXPECT_NE(std::string::npos, t.find("forceRemove: Cannot start thread to remove step rig.660.0.  rc = -99\n"));
    EXPECT_NE(std::string::npos, t.find("forceReject: Cannot start thread to reject step rig.660.0.  rc = -99\n"));
    EXPECT_EQ("", d.calls.joined());
}

TEST(ForcedChange, PurgesFeedTheStateMachine) {
    RecordingDaemon d;
    StepRig rig(d, 670, Job::BATCH, {"pu-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // The purge calls do their work before they return, so the results are checked without waiting
    // for a thread.
    EXPECT_EQ(1, d.purgeIdle(rig.ss, 0));
    EXPECT_EQ("vacate", d.calls.joined());
    EXPECT_EQ(Status::STATE_IDLE, rig.status(0)->state());
    d.calls.clear();
    // purgeIdle has left the status idle, so it is set back to running to give the reject the same
    // starting point. The recorded calls were cleared for the same reason.
    rig.ss->requeueStep(0, Status::STATE_RUNNING);
    EXPECT_EQ(1, d.purgeReject(rig.ss, 0));
    EXPECT_EQ("reject:0", d.calls.joined());
    EXPECT_EQ(Step::STATE_REJECT_PENDING, rig.step->state());
}
