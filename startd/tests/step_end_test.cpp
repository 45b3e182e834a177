// The end of a step on the node: its starter's death, its clean-up, the
// removal of a step the schedd no longer knows, and the rebuilding of ended
// steps from the terminated directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "job/Node.h"
#include "job/Task.h"
#include "startd/Startd.h"
#include "startd/tests/RecordingStep.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::string>;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// StarterTable::makeStep is a plain function pointer, so the lambda put there cannot capture the
// fixture. These variables carry the log and the chosen results to it instead.
CallLog* made_log = nullptr;
Status::state_code made_state = Status::STATE_COMPLETED;
// What the made step's reconstruct returns: 1 lets the rebuilding go on, 0 makes it fail.
int made_reconstruct_rc = 1;
int made_recollect_rc = 0;
RecordingStep* made = nullptr;

class StepEnd : public testing::Test {
protected:
    // Gives each test its own execute directory with a terminated subdirectory, and swaps the step
    // factory for one that makes recording steps.
    void SetUp() override {
        Thread::init_origin_thread();
        char tmpl[] = "/tmp/qvse_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        fs::create_directories(root + "/terminated");
        d.execute_dir.setExecuteDir(string(root.c_str()));
        // Waits in the execute directory code return at once, so its retries cost the tests no
        // time.
        d.execute_dir.sleep_ms = [](int) {};
        made_log = &log;
        // Saved before the replacement, since the pointer is static and outlives the fixture.
        // TearDown puts it back.
        saved_make = StarterTable::makeStep;
        StarterTable::makeStep = [](int flags) -> StartdStep* {
            made = new RecordingStep(made_log, flags);
            made->id(string("h.5.0"));
            made->own_status.state(made_state);
            made->reconstruct_rc = made_reconstruct_rc;
            made->recollect_rc = made_recollect_rc;
            return made;
        };
    }
    void TearDown() override {
        StarterTable::makeStep = saved_make;
        fs::remove_all(root);
    }
    // Writes both files a terminated step leaves behind. The content is a dummy, as the tests look
    // only at whether the files exist. Each temporary stream closes at the end of its statement,
    // so the files are complete on return.
    void touchTerminated(const char* id) {
        std::ofstream(root + "/terminated/job_status." + id) << "x";
        std::ofstream(root + "/terminated/job_usage." + id) << "x";
    }
    // True while either file is left. A false result therefore proves that both are gone, while a
    // true one proves only that at least one remains.
    bool terminatedFiles(const char* id) {
        return fs::exists(root + "/terminated/job_status." + id) || fs::exists(root + "/terminated/job_usage." + id);
    }

    Startd d{1};
    CallLog log;
    std::string root;
    StartdStep* (*saved_make)(int) = nullptr;
};

// The recorder adds " [step]" to a call made while the step lock is held. Each call up to
// stopCkptInterval carries it and processStatus does not, so the lock must be released before the
// status is reported.
TEST_F(StepEnd, StepDiesInOrderAndReportsWithoutTheStepLock) {
    HeldStep h(&log, "h.1.0");
    h.step->pid(4321);
    h.step->checkpointing(1);
    // Affinity and a checkpointable step together lead to the createCpuAssignmentFile call
    // expected below. The serial test sets neither and does not see that call.
    h.step->affinity = 1;
    h.step->getStepVars().checkpoint = 1;
    h.step->mode(Step::PARALLEL);
    h.step->masterAddressVirtual(string("not.an.address"));
    LogCapture cap(D_ALWAYS);
    h.step->step_dies();
    // The starter's process id moves to spid before pid becomes -1, so 4321 can still be looked up
    // after the death.
    EXPECT_EQ(4321, h.step->spid());
    EXPECT_EQ(-1, h.step->pid());
    EXPECT_EQ(0, h.step->checkpointing());
    EXPECT_EQ((Calls{"set_best_usage [step]", "last_acct_event [step]", "createCpuAssignmentFile [step]",
                     "stopCkptInterval [step]", "processStatus"}),
              log.take());
    // The unusable address is only logged. The call list above still ends with processStatus, so
    // the error does not cut the step's end short.
    EXPECT_TRUE(has(cap.text(), "step_dies(): Unable to convert master virtual address \"not.an.address\" to an "
                                "in_addr.\n"));
}

// A plain serial step goes through the same sequence without the assignment file, and no master
// address is converted.
TEST_F(StepEnd, StepDiesOfASerialStepWithoutCheckpoint) {
    HeldStep h(&log, "h.1.1");
    h.step->pid(99);
    LogCapture cap(D_ALWAYS);
    h.step->step_dies();
    EXPECT_EQ((Calls{"set_best_usage [step]", "last_acct_event [step]", "stopCkptInterval [step]", "processStatus"}),
              log.take());
    EXPECT_FALSE(has(cap.text(), "in_addr"));
}

TEST_F(StepEnd, RemoveUnknownStepBranches) {
    {
        // Terminated and in the table: eliminated.
        HeldStep h(&log, "h.2.0");
        h.step->own_status.state(Status::STATE_COMPLETED);
        // Pid 0 means that no starter is running, so the step can be eliminated at once.
        h.step->pid(0);
        ASSERT_EQ(1, d.Starters.addEntry(h.step));
        touchTerminated("h.2.0");
        // Drops the calls recorded during the set-up, leaving only those that removeUnknownStep
        // causes.
        log.take();
        h.step->removeUnknownStep();
        EXPECT_EQ(nullptr, d.Starters.getEntry(string("h.2.0")));
        const Calls calls = log.take();
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "cleanup_dir(-1) [step]"));
        EXPECT_FALSE(terminatedFiles("h.2.0"));
    }
    {
        // Terminated and not in the table: its terminated files, and the
        // hierarchical-completion entry, go.
        HeldStep h(&log, "h.3.0");
        h.step->own_status.state(Status::STATE_COMPLETED);
        // Marks the step as rebuilt for hierarchical completion. It sits in that table instead of
        // the starter table, and the branch must find and remove it there.
        h.step->addFlag(StartdStep::STEP_FLAG_HIC_RECONSTRUCT);
        ASSERT_EQ(1, d.Starters.addHicEntry(h.step));
        touchTerminated("h.3.0");
        LogCapture cap(0x100000);
        h.step->removeUnknownStep();
        EXPECT_FALSE(terminatedFiles("h.3.0"));
        EXPECT_EQ(0, d.Starters.hic_table_size());
        EXPECT_TRUE(has(cap.text(), "Job step h.3.0 is already terminated. Files for this job step will be removed"));
    }
    {
        // Running: orphaned, and a thread of its own ends it.
        HeldStep h(&log, "h.4.0");
        ASSERT_EQ(1, d.Starters.addEntry(h.step));
        log.take();
        // Returns before the step has been ended. The kill comes later from another thread, which
        // is why the test has to wait for it.
        h.step->removeUnknownStep();
        EXPECT_TRUE(h.step->orphanedJobStep());
        bool killed = false;
        // Polls up to 500 times with 10 ms between, about five seconds at most, and stops as soon
        // as the kill is seen. A single fixed sleep would be either slow or unreliable.
        for (int i = 0; i < 500 && !killed; ++i) {
            // take() empties the log, so each call is seen in one round only and the result has to
            // be kept in killed. Comparing just the start of the text ignores any lock suffix.
            for (const std::string& c : log.take())
                if (c.rfind("kill_job(0)", 0) == 0) killed = true;
            if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(killed);
        // The running step was only orphaned, so its table entry is taken out by hand before the
        // held step goes out of scope.
        d.Starters.removeEntry(h.step);
    }
}

TEST_F(StepEnd, EliminateMakesItsCallsInOrder) {
    HeldStep h(&log, "h.6.0");
    h.step->pid(0);
    ASSERT_EQ(1, d.Starters.addEntry(h.step));
    // The step's starter was counted for the shutdown wait.
    d.Starters.incrShutdownActiveCount();
    // Records that the count raised just above belongs to this step. Elimination lowers the
    // counter only for a step that holds a count.
    h.step->holdShutdownCount();
    touchTerminated("h.6.0");
    log.take();
    h.step->eliminateJobStepFromNode();
    const Calls calls = log.take();
    const auto moved = std::find(calls.begin(), calls.end(), "move_files [step]");
    const auto cleaned = std::find(calls.begin(), calls.end(), "cleanup_dir(-1) [step]");
    // Both calls must be present before their order is compared. A missing clean-up would give the
    // end iterator, and the order check would then pass wrongly.
    ASSERT_NE(calls.end(), moved);
    ASSERT_NE(calls.end(), cleaned);
    // Files have to be moved out before the directory is removed, or there would be nothing left
    // to move.
    EXPECT_LT(moved, cleaned);
    EXPECT_EQ(0, d.Starters.shutdownActiveCount());
    EXPECT_EQ(nullptr, d.Starters.getEntry(string("h.6.0")));
    EXPECT_FALSE(terminatedFiles("h.6.0"));
}

TEST_F(StepEnd, StepCleanupThreadOfARebuiltTerminatedStep) {
    HeldStep h(&log, "h.7.0");
    h.step->own_status.state(Status::STATE_COMPLETED);
    h.step->pid(777);
    StartdStep::getRef(h.step, "test", __LINE__);  // the thread's reference
    // References taken on the step show up in the job's count, so the job is where the test reads
    // it. The value here already includes the one the thread will release.
    const int before = h.job->display_ref();
    LogCapture cap(0x100000 | D_ALWAYS);
    StartdStep::stepCleanupThread(h.step);
    EXPECT_EQ(before - 1, h.job->display_ref());
    // The whole list is compared: the thread cleans the directory under the step lock and makes no
    // other recorded call.
    EXPECT_EQ((Calls{"cleanup_dir(-1) [step]"}), log.take());
    // Not rebuilt: the starter was this daemon's child, reaped already.
    EXPECT_EQ(0, d.terminated_list.size());
}

// Runs d.reconstruct_terminated_step on a status file for each kind of request. A rebuilt step
// reports its status, waits for recollected hierarchical status, or goes to failedRecovery when
// its state is not a terminated one.
TEST_F(StepEnd, ReconstructTerminatedStep) {
    struct Case {
        const char* name;
        int hic;
        const char* host;
        Status::state_code state;
        int rebuild_rc;
        // With 1, reCollectHierStatus has started a recollection and processStatus must not be
        // called yet. With 0 there is nothing to wait for and the status is reported at once.
        int recollect_rc;
        int result;
        Calls calls;
        // A piece of text the log must contain. The empty string is found in any text, so it
        // checks nothing.
        const char* logged;
    };
    const Case cases[] = {
        {"from hic", 1, nullptr, Status::STATE_COMPLETED, 1, 0, 1,
         {"reconstruct(P)", "processStatus"}, "Recontruct request is from HIC or recollection is not required .\n"},
        {"not from hic", 0, nullptr, Status::STATE_COMPLETED, 1, 0, 1,
         {"reconstruct(P)", "reCollectHierStatus", "processStatus"}, "Recontruct request is not from HIC .\n"},
        {"recollecting", 0, nullptr, Status::STATE_COMPLETED, 1, 1, 1,
         {"reconstruct(P)", "reCollectHierStatus"}, "Recontruct request is not from HIC .\n"},
        {"new schedd", 0, "sched.new", Status::STATE_COMPLETED, 1, 1, 1,
         {"reconstruct(P)", "reCollectHierStatus"}, "is changed to sched.new.\n"},
        {"not terminated", 0, nullptr, Status::STATE_RUNNING, 1, 0, 1,
         {"reconstruct(P)", "failedRecovery"}, ""},
        {"rebuild fails", 0, nullptr, Status::STATE_COMPLETED, 0, 0, 0, {"reconstruct(P)"}, "Removing status files:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        made_state = c.state;
        made_reconstruct_rc = c.rebuild_rc;
        made_recollect_rc = c.recollect_rc;
        // Written anew for every row, so each starts with both files in place whatever the row
        // before did.
        touchTerminated("h.5.0");
        const std::string path = root + "/terminated/job_status.h.5.0";
        LogCapture cap(0x100000);
        EXPECT_EQ(c.result, d.reconstruct_terminated_step(path.c_str(), c.hic, c.host));
        Calls want;
        // "reconstruct(P)" is a placeholder, because the real path holds the random directory name
        // and is known only at run time.
        for (const std::string& w : c.calls) want.push_back(w == "reconstruct(P)" ? "reconstruct(" + path + ")" : w);
        Calls got = log.take();
        // Cuts the lock suffix, since this test compares only which calls are made. Where there is
        // no " [", find gives npos and substr keeps the whole text.
        for (std::string& g : got) g = g.substr(0, g.find(" ["));
        EXPECT_EQ(want, got);
        EXPECT_TRUE(has(cap.text(), c.logged)) << cap.text();
        // The two files go exactly when the rebuilding fails. After a success they stay, even when
        // the step ended up in failedRecovery.
        EXPECT_EQ(c.rebuild_rc == 0, !terminatedFiles("h.5.0"));
        if (c.hic) {
            StartdStep* s = d.Starters.getHicEntry(string("h.5.0"));
            ASSERT_NE(nullptr, s);
            EXPECT_TRUE(s->isFlagSet(StartdStep::STEP_FLAG_HIC_RECONSTRUCT));
            // The rebuilt step starts with its hierarchical state unset, although its own status
            // is already STATE_COMPLETED.
            EXPECT_EQ(Status::STATE_UNINITIALIZED, s->hstate());
            // The entry leaves the table before the reference is released, so the table never
            // points at a step that may be gone.
            d.Starters.removeHicEntry(s);
            StartdStep::relRef(s, "test", __LINE__);
        }
        if (c.host != nullptr) {
            EXPECT_TRUE(has(cap.text(), "Schedd host of job"));
        }
    }
}

TEST_F(StepEnd, PreemptStepRunsUnderTheStepLockAndLetsItsReferenceGo) {
    HeldStep h(&log, "h.9.0");
    StartdStep::getRef(h.step, "test", __LINE__);
    const int before = h.job->display_ref();
    Startd::preemptStep(h.step);
    EXPECT_EQ(before - 1, h.job->display_ref());
    const Calls calls = log.take();
    ASSERT_FALSE(calls.empty());
    // Only the first call is checked: preempt runs with the step lock held. The reference the
    // caller took is released by preemptStep, as the count above shows.
    EXPECT_EQ("preempt [step]", calls.front());
}

TEST_F(StepEnd, CleanupDirRemovesASerialStepsDirectoryAndAParallelOneOnlyWhereItsMasterTaskIs) {
    // Static because the lambda below becomes a plain function pointer and cannot capture a local.
    // It is assigned on its own line so that it takes this run's directory.
    static std::string exec;
    exec = root;
    auto saved = StartdStep::executeDir;
    StartdStep::executeDir = [] { return string(exec.c_str()); };
    struct Case {
        const char* id;
        int checkpoint;
        Step::parallel_mode mode;
        bool removed;
        bool master = false;  // the node holds the master task
    };
    // Any checkpoint setting other than CHECKPOINT_NO keeps the directory. A PARALLEL step's
    // directory goes only where the master task is, while SERIAL and WENDREL steps need no master.
    // The id ".." is refused outright.
    const Case cases[] = {
        {"h.8.0", StepVars::CHECKPOINT_NO, Step::SERIAL, true},
        {"h.8.1", StepVars::SYSTEM_INITIATED, Step::SERIAL, false},
        {"h.8.3", StepVars::USER_INITIATED, Step::SERIAL, false},
        {"h.8.2", StepVars::CHECKPOINT_NO, Step::PARALLEL, false},
        {"h.8.4", StepVars::CHECKPOINT_NO, Step::PARALLEL, true, true},
        {"h.8.5", StepVars::SYSTEM_INITIATED, Step::PARALLEL, false, true},
        {"h.8.6", StepVars::CHECKPOINT_NO, Step::WENDREL, true},
        {"..", StepVars::CHECKPOINT_NO, Step::SERIAL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string target = root + "/" + c.id;
        // For the id ".." a directory named "keep" is made instead, since ".." under the root is
        // the root's own parent and exists already.
        fs::create_directories(root + "/" + (std::string(c.id) == ".." ? "keep" : c.id));
        auto* j = new Job;
        j->get_ref("test");
        // A plain StartdStep, so that the real cleanup_dir runs against the file system.
        auto* s = new StartdStep(0);
        s->id(string(c.id));
        j->addStep(s);
        s->getStepVars().checkpoint = c.checkpoint;
        s->mode(c.mode);
        if (c.master) {
            auto* n = new Node;
            // The master is added second, so the search has to look beyond the node's first task.
            n->addTask(new Task(Task::OTHER));
            n->addTask(new Task(Task::MASTER));
            s->addNode(n);
        }
        LogCapture cap(D_ALWAYS);
        // The same value that appears as cleanup_dir(-1) in the recorded calls, written here as an
        // unsigned number.
        s->cleanup_dir(0xFFFFFFFFu);
        if (std::string(c.id) == "..") {
            // The directory under the root survives: the id is rejected with a message before it
            // can lead to the parent.
            EXPECT_TRUE(fs::exists(root + "/keep"));
            EXPECT_TRUE(has(cap.text(), "cannot name a directory"));
        } else {
            EXPECT_EQ(c.removed, !fs::exists(target));
        }
        j->rel_ref("test");
    }
    // The hook is static and would otherwise go on returning this test's directory.
    StartdStep::executeDir = saved;
}

}  // namespace

TEST_F(StepEnd, OnlyAStepThatHoldsACountGivesOneBack) {
    // One running step holds the count; a second, refused before a starter
    // was counted for it, leaves without lowering it.
    HeldStep running(&log, "h.7.0");
    HeldStep refused(&log, "h.8.0");
    running.step->pid(0);
    refused.step->pid(0);
    ASSERT_EQ(1, d.Starters.addEntry(running.step));
    d.Starters.incrShutdownActiveCount();
    running.step->holdShutdownCount();
    // In the table but without holdShutdownCount, so this step has no count to give back.
    ASSERT_EQ(1, d.Starters.addEntry(refused.step));
    refused.step->eliminateJobStepFromNode();
    // Still 1 after the refused step is gone. Had it fallen to 0, a shutdown would stop waiting
    // while the first step still runs.
    EXPECT_EQ(1, d.Starters.shutdownActiveCount());
    running.step->eliminateJobStepFromNode();
    EXPECT_EQ(0, d.Starters.shutdownActiveCount());
    // A second release changes nothing.
    d.Starters.incrShutdownActiveCount();
    // The counter has just been raised to 1 for this check. The running step gave its count back
    // when it was eliminated, so releasing again must leave 1; a second decrease would show as 0.
    running.step->releaseShutdownCount();
    EXPECT_EQ(1, d.Starters.shutdownActiveCount());
    // Takes back the count raised for the check, so the counter ends at 0.
    d.Starters.decrShutdownActiveCount();
}
