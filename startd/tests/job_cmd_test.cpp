// The schedd's hierarchical orders for a step, carried out on this node:
// the removal of a step's files (17) and the verify (55), against a step in
// the table, one known only by its ended status file, and an unknown one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "job/HierarchicalCommunique.h"
#include "job/StatusFile.h"
#include "startd/Startd.h"
#include "startd/StartdJobCmd.h"
#include "startd/tests/RecordingStep.h"
#include "thread/Semaphore.h"
#include "thread/tests/LogCapture.h"

namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::string>;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// makeStep is a plain function pointer, so the lambda put there can't capture the fixture. It
// reaches the current test's log through this global, which SetUp sets anew each time.
CallLog* made_log = nullptr;
RecordingStep* made = nullptr;

// Notes in the log whether the calling thread itself holds the status lock for writing at the time
// of the call. A lock held by another thread doesn't count.
class CycleStep : public RecordingStep {
public:
    explicit CycleStep(CallLog* log) : RecordingStep(log), log_(log) {}
    void cleanHierarchicalStatus() override {
        const bool held = getHStatusLock().getWriteLockHolder() == Thread::getThread();
        log_->add(std::string("cleanHierarchicalStatus") + (held ? " [hstatus]" : ""));
    }

private:
    CallLog* log_;
};

class JobCmd : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        char tmpl[] = "/tmp/qvjc_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        fs::create_directories(root + "/terminated");
        d.execute_dir.setExecuteDir(string(root.c_str()));
        made_log = &log;
        // The maker is shared by the whole process. TearDown has to put it back, or later tests
        // would get steps that write to a log already destroyed.
        saved_make = StarterTable::makeStep;
        StarterTable::makeStep = [](int flags) -> StartdStep* {
            made = new RecordingStep(made_log, flags);
            // The id is fixed, so a test that leads to a rebuild must use h.3.0 to find the step
            // again.
            made->id(string("h.3.0"));  // what the rebuild would read from the file
            made->own_status.state(Status::STATE_COMPLETED);
            return made;
        };
    }
    void TearDown() override {
        StarterTable::makeStep = saved_make;
        fs::remove_all(root);
    }
    // An ended step's status file with its dispatch time.
    void endedFile(const char* id, int64_t dispatched) {
        StatusFile f(string(id), string((root + "/terminated").c_str()));
        ASSERT_EQ(StatusFile::STATUS_FILE_OK, f.create());
        // The dispatch time is what ties the file to one run of the step: an order for 401 does
        // not match a file saved with 400.
        ASSERT_EQ(StatusFile::STATUS_FILE_OK, f.save(StatusFile::DISPATCH_TIME, dispatched));
        // The usage file's content plays no part here; the tests only ask whether it exists.
        std::ofstream(root + "/terminated/job_usage." + id) << "x";
    }
    // True if either file is left, so expecting false demands that both are gone.
    bool endedFiles(const char* id) {
        return fs::exists(root + "/terminated/job_status." + id) || fs::exists(root + "/terminated/job_usage." + id);
    }
    // Returns the status that the order reports. It starts at -1, which no test expects, so a
    // status left unset is noticed. The semaphore starts at 0 and must stand at 1 afterwards: a
    // waiting sender is released once, whatever the outcome.
    int deliver(int command, const char* id, time_t dispatched) {
        StartdJobCmd cmd;
        cmd.stepId(string(id));
        cmd.command(command);
        cmd.dispatchTime(dispatched);
        HierarchicalCommunique hc(QV_XactSchedd, QV_XactStartd, 0);
        hc.originator(string("sched.a"));
        Semaphore sem(0, 0);
        int status = -1;
        cmd.deliver(&sem, status, hc);
        EXPECT_EQ(1, sem.getValue()) << "the semaphore is released";
        return status;
    }
    // Takes the calls recorded so far and drops their notes from the first " [" on, except for the
    // status lock's: "f [x] [hstatus]" becomes "f [hstatus]", and "f [x]" becomes "f".
    Calls calls() {
        Calls got = log.take();
        for (std::string& g : got) g = g.substr(0, g.find(" [") == std::string::npos ? g.size() : g.find(" [")) +
                                       (g.find("[hstatus]") != std::string::npos ? " [hstatus]" : "");
        return got;
    }

    Startd d{1};
    CallLog log;
    std::string root;
    StartdStep* (*saved_make)(int) = nullptr;
};

// Puts a running step into the table for one block. The destructor also runs after an order has
// already taken the step out, as with h.3.0 below; the job's reference keeps the step valid until
// then.
struct TableStep {
    TableStep(CallLog* log, Startd& d, const char* id, time_t dispatched) : d_(d) {
        job = new Job;
        job->get_ref("test");
        step = new CycleStep(log);
        step->id(string(id));
        step->dispatched(dispatched);
        step->own_status.state(Status::STATE_RUNNING);
        job->addStep(step);
        EXPECT_EQ(1, d.Starters.addEntry(step));
    }
    ~TableStep() {
        d_.Starters.removeEntry(step);
        job->rel_ref("test");
    }
    Startd& d_;
    Job* job;
    CycleStep* step;
};

// The status is 3 in all three cases, so it says nothing about what was done. That has to be
// judged from the files, the table and the recorded calls.
TEST_F(JobCmd, RemoveStartdFiles) {
    {
        // Unknown here: only its ended files go.
        endedFile("h.1.0", 100);
        LogCapture cap(0x200000);
        EXPECT_EQ(3, deliver(17, "h.1.0", 100));
        EXPECT_FALSE(endedFiles("h.1.0"));
        EXPECT_TRUE(has(cap.text(), "H_JOBCMD: Received transaction"));
        EXPECT_TRUE(has(cap.text(), "from sched.a for step h.1.0.\n"));
        EXPECT_TRUE(has(cap.text(), "H_RM_STARTD_FILES: Received RmStartdFiles order for step h.1.0.\n"));
    }
    {
        // Another dispatch of a step in the table is left alone.
        TableStep t(&log, d, "h.2.0", 200);
        // Discards what was recorded while the step was set up, so that calls() shows the order's
        // doing alone.
        log.take();
        EXPECT_EQ(3, deliver(17, "h.2.0", 201));
        EXPECT_EQ(Calls{}, calls());
        EXPECT_NE(nullptr, d.Starters.getEntry(string("h.2.0")));
        // Gives back the reference that came with getEntry above; the entry found is this same
        // step.
        StartdStep::relRef(t.step, "test", __LINE__);
    }
    {
        // This dispatch: its cycle closes and it leaves the node.
        TableStep t(&log, d, "h.3.0", 300);
        // TableStep starts its steps as running. This case needs one that has ended, so it is
        // changed before the order arrives.
        t.step->own_status.state(Status::STATE_COMPLETED);
        t.step->pid(0);
        log.take();
        LogCapture cap(D_ALWAYS);
        EXPECT_EQ(3, deliver(17, "h.3.0", 300));
        const Calls got = calls();
        ASSERT_FALSE(got.empty());
        // Only the first call is fixed: the status is cleaned before anything else, under the
        // lock. The calls after it are left open.
        EXPECT_EQ("cleanHierarchicalStatus [hstatus]", got.front());
        EXPECT_EQ(nullptr, d.Starters.getEntry(string("h.3.0")));
        EXPECT_TRUE(has(cap.text(), "H_RMFILES: Remove Status file transaction  is received but step object is found "
                                    "h.3.0.\n"));
        EXPECT_TRUE(has(cap.text(), "The Schedd has terminated job step h.3.0 (dispatched at "));
    }
}

TEST_F(JobCmd, VerifyJob) {
    {
        // This dispatch: it reports its status again and expects a new cycle.
        TableStep t(&log, d, "h.1.0", 100);
        log.take();
        EXPECT_EQ(3, deliver(55, "h.1.0", 100));
        // Exact list and order: the old status cycle is cleaned under the lock before the status
        // is processed again.
        EXPECT_EQ((Calls{"cleanHierarchicalStatus [hstatus]", "processStatus"}), calls());
        EXPECT_EQ(Status::STATE_UNINITIALIZED, t.step->expectedState());
        // This mark and the timer are what the first verify leaves behind, and the second one
        // below meets them. The two must therefore stay in this order on the same step.
        EXPECT_EQ(1, t.step->sendStatusHier());
        EXPECT_GT(t.step->pendingStateTimer(), 0);

        // A status update already on its way: ignored.
        LogCapture cap(0x200000);
        EXPECT_EQ(3, deliver(55, "h.1.0", 100));
        EXPECT_EQ(Calls{}, calls());
        EXPECT_TRUE(has(cap.text(), "H_VERIFY: Ignoring verify because a status update is already pending.\n"));
    }
    {
        // Another dispatch: not found, and the stale step is terminated.
        TableStep t(&log, d, "h.2.0", 200);
        log.take();
        LogCapture cap(D_ALWAYS);
        // 200 in the table against 201 in the order: the caller is told 8, not found, and the step
        // from the other dispatch is killed all the same.
        EXPECT_EQ(8, deliver(55, "h.2.0", 201));
        const Calls got = calls();
        EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "kill_job(0)"));
        EXPECT_TRUE(has(cap.text(), "VERIFY_JOB: Step h.2.0 (dispatched at "));
    }
    {
        // Known only by its ended file of this dispatch: rebuilt (17).
        endedFile("h.3.0", 300);
        // This 17 is the status for a rebuilt step; that the removal order has the same number has
        // no bearing on it.
        EXPECT_EQ(17, deliver(55, "h.3.0", 300));
        const Calls got = calls();
        EXPECT_NE(got.end(), std::find(got.begin(), got.end(),
                                       "reconstruct(" + root + "/terminated/job_status.h.3.0)"));
        // A rebuilt step is looked up in the Hic table, not among the normal entries. It is taken
        // out and its reference given back, so that nothing of it stays for the cases that follow.
        StartdStep* s = d.Starters.getHicEntry(string("h.3.0"));
        ASSERT_NE(nullptr, s);
        d.Starters.removeHicEntry(s);
        StartdStep::relRef(s, "test", __LINE__);
    }
    {
        // Ended file of another dispatch, or none at all: not found.
        endedFile("h.4.0", 400);
        EXPECT_EQ(8, deliver(55, "h.4.0", 401));
        // No calls at all: a file of another dispatch does not even start a rebuild.
        EXPECT_EQ(Calls{}, calls());
        LogCapture cap(D_ALWAYS);
        EXPECT_EQ(8, deliver(55, "h.5.0", 500));
        EXPECT_TRUE(has(cap.text(), "VERIFY_JOB: Step h.5.0 (dispatched at "));
    }
}

TEST_F(JobCmd, UnknownCommandsOnlyLog) {
    TableStep t(&log, d, "h.1.0", 100);
    log.take();
    // 54 lies right beside the verify's 55. Each of the three gets status 3 like a known order, so
    // only the log line and the empty call list tell them apart.
    for (int command : {0, 54, 999}) {
        SCOPED_TRACE(command);
        LogCapture cap(0x200000);
        EXPECT_EQ(3, deliver(command, "h.1.0", 100));
        EXPECT_EQ(Calls{}, calls());
        EXPECT_TRUE(has(cap.text(), "H_JOBCMD: received unknown command code from schedd for step h.1.0.\n"));
    }
}

}  // namespace
