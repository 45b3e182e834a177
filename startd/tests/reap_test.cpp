// A step's starter has ended: the reaper's judgement over wait statuses and
// step states, the final status made up for a starter that reported none,
// the close of a step whose starter cannot be reached, and a recovery
// starter that cannot be started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "job/Job.h"
#include "job/StatusFile.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::string>;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The real reaping, with the calls it makes into other work recorded
// together with the locks held ("[step]", "[status]").
class ReapStep : public StartdStep {
public:
    // What recover_starter() returns. A positive value also becomes the step's pid, as a started
    // recovery starter's would; 0 and -1 play the part of a start that failed.
    int recover_rc = 5151;
    // Hands over the record and leaves it empty, so a second call returns only what was recorded
    // since the first.
    Calls calls() {
        std::lock_guard<std::mutex> g(m_);
        Calls out;
        out.swap(calls_);
        return out;
    }
    int recover_starter() override {
        rec("recover_starter");
        if (recover_rc > 0) pid(recover_rc);
        return recover_rc;
    }
    int processStatus() override {
        rec("processStatus");
        return 0;
    }
    // These four do nothing and record nothing, so the expected call lists hold only
    // recover_starter and processStatus.
    void set_best_usage() override {}
    void last_acct_event() override {}
    void stopCkptInterval() override {}
    void cleanup_dir(unsigned) override {}

private:
    // The locks are looked up at the moment of the call, on the calling thread, so an entry shows
    // what the reaping code held just then. The tags come in a fixed order, step before status,
    // and the tests compare the whole string: "processStatus [status]" also says that the step's
    // write lock was not held by this thread.
    void rec(const std::string& what) {
        std::string s = what;
        Thread* self = Thread::getThread();
        if (self != nullptr && writeLockHolder() == self->thread_id()) s += " [step]";
        if (statusLockedByThisThread()) s += " [status]";
        // Taken only after the lock queries, so m_ covers nothing but the list.
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(s);
    }
    std::mutex m_;
    Calls calls_;
};

// A job with a single step in the given state. The step works on st through a pointer, so a test
// reads the resulting state straight from st.
struct Held {
    explicit Held(const char* id, Status::state_code state) {
        job = new Job;
        // This reference keeps the job for the life of the Held; the destructor gives it back
        // under the same label.
        job->get_ref("test");
        step = new ReapStep;
        step->id(string(id));
        step->status(&st);
        st.state(state);
        job->addStep(step);
    }
    ~Held() {
        // st is a member of this object and not a heap object, so the step has to let go of it
        // before the job's reference is dropped.
        step->status(nullptr);
        job->rel_ref("test");
    }
    Job* job;
    ReapStep* step;
    Status st;
};

class Reap : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qvreap_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }
    // A member of the fixture, so it is built anew for each test, before SetUp() runs.
    Startd d{1};
    std::string root;
};

// The expected log lines spell this number out ("Starter 77 ..."), so the two must change
// together.
constexpr int Pid = 77;

}  // namespace

// The statuses are raw wait statuses: the signal in the low seven bits, 0x80 for a core, the exit
// code in the next byte. So 11 | 0x80 reads as signal 11 with coredump status 128, and 3 << 8 as
// exit code 3.
TEST_F(Reap, TheReapersLinesAndWhatFollowsForEachWaitStatusAndStep) {
    struct Case {
        const char* what;
        int status;
        Status::state_code state;
        bool recovery_starter;
        bool shutting_down;
        std::vector<std::string> lines;
        Calls calls;
        Status::state_code after;
    } cases[] = {
        {"killed by 9, no core", 9, Status::STATE_RUNNING, false, false,
         {"Starter 77 died on signal 9\n", "Starter 77 core file generated, coredump status = 0\n"},
         {"recover_starter [step]"}, Status::STATE_RUNNING},
        {"signal 11 with a core", 11 | 0x80, Status::STATE_RUNNING, false, false,
         {"Starter 77 died on signal 11\n", "Starter 77 core file generated, coredump status = 128\n"},
         {"recover_starter [step]"}, Status::STATE_RUNNING},
        {"exit code 3", 3 << 8, Status::STATE_READY, false, false, {"Starter 77 exited with status 3\n"},
         {"recover_starter [step]"}, Status::STATE_READY},
        {"a terminated step gets nothing more", 0, Status::STATE_COMPLETED, false, false,
         {"Starter 77 exited with status 0\n"}, {}, Status::STATE_COMPLETED},
        {"a terminated step of a recovery starter", 9, Status::STATE_REMOVED, true, false,
         {"Starter 77 died on signal 9\n"}, {}, Status::STATE_REMOVED},
        {"a recovery starter's end ends the step", 2 << 8, Status::STATE_RUNNING, true, false,
         {"Starter 77 exited with status 2\n", "StartdStep::reaper: Step is not terminated. Run restore\n"},
         {"processStatus [status]"}, Status::STATE_VACATED},
        {"no recovery while the startd shuts down", 9, Status::STATE_RUNNING, false, true,
         {"Starter 77 died on signal 9\n"}, {}, Status::STATE_RUNNING},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "h.30." + std::to_string(n++);
        Held h(id.c_str(), c.state);
        h.step->pid(Pid);
        if (c.recovery_starter) h.step->addFlag(StartdStep::STEP_FLAG_RECOVERY_STARTER);
        // The startd is shared by all rows, so the flag is set for each of them and not only for
        // the row that needs it.
        d.shutting_down = c.shutting_down ? 1 : 0;
        LogCapture cap(D_ALWAYS | D_DAEMON);
        h.step->reaper(c.status);
        const std::string text = cap.text();
        // The lines are looked for one by one, so other text in the log does not fail a row; the
        // calls below must match exactly.
        for (const std::string& l : c.lines) EXPECT_TRUE(has(text, l)) << text;
        EXPECT_EQ(c.calls, h.step->calls());
        EXPECT_EQ(c.after, h.st.state());
        // The log must speak of recovery exactly when the first expected call is recover_starter.
        // rfind(..., 0) == 0 is a prefix test, so the lock tag after the name does not matter.
        EXPECT_EQ(has(text, "Run recovery"), !c.calls.empty() && c.calls[0].rfind("recover_starter", 0) == 0);
    }
    d.shutting_down = 0;
}

TEST_F(Reap, AnOrdinaryStartersEndGivesItsShutdownCountBackOnce) {
    Held h("h.31.0", Status::STATE_RUNNING);
    h.step->pid(Pid);
    d.Starters.incrShutdownActiveCount();
    h.step->holdShutdownCount();
    // With this set the reaper starts no recovery, which is why the call list stays empty below.
    d.shutting_down = 1;
    h.step->reaper(9);
    EXPECT_EQ(0, d.Starters.shutdownActiveCount());
    EXPECT_TRUE(h.step->calls().empty());
    // A second end of the same step gives nothing more back.
    d.Starters.incrShutdownActiveCount();
    h.step->reaper(9);
    EXPECT_EQ(1, d.Starters.shutdownActiveCount());
    d.shutting_down = 0;
    // Takes back the second increment, which the reaper rightly left alone.
    d.Starters.decrShutdownActiveCount();
}

TEST_F(Reap, ARecoveryStartersEndTakesTheUsagesFromTheStatusFile) {
    Held h("h.32.0", Status::STATE_RUNNING);
    h.step->pid(Pid);
    h.step->addFlag(StartdStep::STEP_FLAG_RECOVERY_STARTER);
    auto* f = new StatusFile(string("h.32.0"), string(root.c_str()));
    ASSERT_EQ(StatusFile::STATUS_FILE_OK, f->create());
    rusage64 accum{};
    accum.ru_utime = {12, 5};
    accum.ru_maxrss = 4096;
    // Only the accumulated usage is saved, so the file has nothing to offer for the starter's own
    // usage.
    ASSERT_EQ(0, f->save(StatusFile::ACCUM_USAGE, accum));
    h.step->statusFile(f);
    // A leftover value, so that the 0 expected below proves a clearing and not a field that was
    // never set.
    h.step->starterUsageCumulative().usage().ru_maxrss = 99;
    h.step->reaper(0);
    EXPECT_EQ(h.step->stepUsageCumulative().usage().ru_utime.tv_sec, 12);
    EXPECT_EQ(h.step->stepUsageCumulative().usage().ru_maxrss, 4096);
    // No starter usage record and no dispatch usage: cleared.
    EXPECT_EQ(h.step->starterUsageCumulative().usage().ru_maxrss, 0);
    EXPECT_EQ(Status::STATE_VACATED, h.st.state());
    // The step died: its starter is gone for good.
    EXPECT_EQ(-1, h.step->pid());
    h.step->statusFile(nullptr);
}

// Steps that had not got to running end as rejected, running or preempted ones as vacated, and the
// remaining states stay as they are. The return value is 1 only when the state changed, and only
// then is a message added.
TEST_F(Reap, ValidateStatusMakesTheStatusFinal) {
    using S = Status;
    struct Case {
        S::state_code before, after;
    } cases[] = {
        {S::STATE_PENDING, S::STATE_REJECTED},   {S::STATE_READY, S::STATE_REJECTED},
        {S::STATE_SOME_RUNNING, S::STATE_VACATED}, {S::STATE_RUNNING, S::STATE_VACATED},
        {S::STATE_PREEMPTED, S::STATE_VACATED},  {S::STATE_SUSPENDED, S::STATE_SUSPENDED},
        {S::STATE_COMPLETED, S::STATE_COMPLETED}, {S::STATE_IDLE, S::STATE_IDLE},
        {S::STATE_PREEMPT_PENDING, S::STATE_PREEMPT_PENDING}, {S::STATE_REMOVED, S::STATE_REMOVED},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(S::stateName(c.before));
        const std::string id = "h.33." + std::to_string(n++);
        Held h(id.c_str(), c.before);
        h.step->taskcount(2);
        // Read before preemptEntry(), so the comparison at the end covers both that call and what
        // validateStatus() does about it.
        const int in_use = d.Starters.slots().startersInUse();
        if (c.before == S::STATE_PREEMPTED) d.Starters.preemptEntry(h.step);
        LogCapture cap(D_ALWAYS | D_DAEMON | D_FULLDEBUG);
        const int changed = h.step->validateStatus();
        EXPECT_EQ(c.after, h.st.state());
        EXPECT_EQ(changed, c.before != c.after ? 1 : 0);
        int cursor = 0;
        const string* m = h.st.firstMessage(cursor);
        if (c.before != c.after) {
            ASSERT_NE(nullptr, m);
            EXPECT_STREQ("Starter terminated abnormally without reporting status.", m->data());
            EXPECT_EQ(S::MSG_ERROR, h.st.msgLevel());
        } else {
            EXPECT_EQ(nullptr, m);
        }
        // A preempted step claimed its starter slots back.
        EXPECT_EQ(in_use, d.Starters.slots().startersInUse());
    }
}

TEST_F(Reap, FailedRecoveryVacatesRecordsTheMessageAndProcessesTheStatus) {
    Held h("h.34.0", Status::STATE_RUNNING);
    auto* f = new StatusFile(string("h.34.0"), string(root.c_str()));
    ASSERT_EQ(StatusFile::STATUS_FILE_OK, f->create());
    h.step->statusFile(f);
    h.step->failedRecovery();
    EXPECT_EQ(Status::STATE_VACATED, h.st.state());
    EXPECT_EQ(Calls{"processStatus [status]"}, h.step->calls());
    // A second object on the same id and directory, so the values come from the file itself and
    // not from the step's own StatusFile.
    StatusFile back(string("h.34.0"), string(root.c_str()));
    string text;
    ASSERT_EQ(0, back.restore(StatusFile::MESSAGE, text));
    EXPECT_STREQ("Startd could not read Job Status File or reach the Starter.", text.data());
    // The state went to the file too.
    int state = -1;
    ASSERT_EQ(0, back.restore(StatusFile::STATE, state));
    EXPECT_EQ(Status::STATE_VACATED, state);
    h.step->statusFile(nullptr);
}

TEST_F(Reap, ARecoveryStarterThatCannotBeStartedEndsTheStep) {
    // Without a starter the step would never be reported again: its status
    // is made final and it dies, so that the schedd learns its end.
    for (int rc : {0, -1}) {
        SCOPED_TRACE(rc);
        // Gives the two rounds different ids: h.35.0 for 0 and h.35.1 for -1.
        const std::string id = "h.35." + std::to_string(-rc);
        Held h(id.c_str(), Status::STATE_RUNNING);
        h.step->pid(Pid);
        h.step->recover_rc = rc;
        LogCapture cap(D_ALWAYS);
        h.step->reaper(9);
        // The order matters as well as the locks: the start is tried under the step lock, and the
        // status is processed afterwards under the status lock alone.
        EXPECT_EQ((Calls{"recover_starter [step]", "processStatus [status]"}), h.step->calls());
        EXPECT_EQ(Status::STATE_VACATED, h.st.state());
        EXPECT_EQ(-1, h.step->pid());
        EXPECT_TRUE(has(cap.text(), "no recovery starter could be started, the step ends.")) << cap.text();
    }
}
