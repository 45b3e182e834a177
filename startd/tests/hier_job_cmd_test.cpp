// The schedd's hierarchical job commands on one node, in process: each
// command against a step in the starter table (of the command's dispatch or
// another), one only in the table of rebuilt steps, one only known by its
// ended status file (of the command's dispatch or another) and one unknown;
// the status word, the status cycle, the calls on the step, the log lines
// and the references. Then the barrier, the cycle's ignore rules, the
// migration commands, the step ids that would name other files and a
// preempt thread that cannot start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/OutboundTransAction.h"
#include "job/DispatchUsage.h"
#include "job/HierarchicalCommunique.h"
#include "job/Node.h"
#include "job/StatusFile.h"
#include "job/Task.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdJobCmd.h"
#include "startd/tests/RecordingStep.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/tests/LogCapture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Calls = std::vector<std::string>;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// Polls every 2 ms for up to 30 seconds. The predicate runs before the deadline is looked at, so
// it runs at least once, and usually many times; one with side effects must add up its results
// across calls, as the log-collecting one in the command test does.
bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The daemon's exit request, kept instead of acted on.
class ExitStartd : public Startd {
public:
    // Keeps the last exit code asked for. It stays at -1 until a request comes, so a test can tell
    // "no exit" from any code it expects, such as the 1 of the preempt thread that cannot start.
    ExitStartd() : Startd(1) {}
    void exit(int code) override { exit_code = code; }
    int exit_code = -1;
};

// The step of the command tests: besides RecordingStep's calls it records
// the cycle's close, the failed children, what goes to the starter (219 with
// its fields), the resume, the checkpoint interval and wall clock, the WLM
// change and the network-table calls, each with the locks held.
class CmdStep : public RecordingStep {
public:
    // The log belongs to the fixture and must outlive the step. The dispatch usage is attached
    // here because hasEvent() looks events up in it without checking for null.
    explicit CmdStep(CallLog* log, int flags = 0) : RecordingStep(log, flags), log_(log) {
        dispatchUsage(new DispatchUsage);
    }
    // What unpreempt() answers. With true, command 96 is expected to go on to vacate_order(20).
    bool unpreempt_rc = false;

    // Forwards to the real method, unlike the other overrides here, so the step's cycle state
    // really is closed. The call is logged first, which means the lock marks show what the caller
    // held on entry.
    void cleanHierarchicalStatus() override {
        add("cleanHierarchicalStatus");
        StartdStep::cleanHierarchicalStatus();
    }
    // Joins the names with commas, so one failed child gives "anyChildrenFailed(child.b)". A null
    // list logs the same text as an empty one, "anyChildrenFailed()".
    void anyChildrenFailed(const Vector<string>* f) override {
        std::string names;
        for (int i = 0; f != nullptr && i < f->size(); ++i) names += (i ? "," : "") + std::string((*f)[i].data());
        add("anyChildrenFailed(" + names + ")");
    }
    int processStatus() override {
        add("processStatus");
        return 0;
    }
    int sendHierarchicalStatus(int f) override {
        add("sendHierarchicalStatus(" + std::to_string(f) + ")");
        return 0;
    }
    // Nothing is sent: the transaction is turned into text and dropped. A reference is taken
    // before the first use and given back after the last, so the transaction stays valid while its
    // fields are read.
    int enQueue(OutboundTransAction* t, QvMachine*) override {
        t->get_ref("test");
        std::string what = "enQueue(" + std::to_string(t->getCommand());
        // Only this command is unpacked into its fields; another one is logged by its number
        // alone, as in "enQueue(89)".
        if (t->getCommand() == SignalJobCmd) {
            // The fields as the starter reads them.
            datum d;
            {
                // The encoding stream lives in its own block and is flushed before it ends, so the
                // datum is complete before the decoding stream opens on it.
                QvStream out(&d, XDR_ENCODE);
                t->executeCommand(&out);
                out.xdrbuf_flush();
            }
            QvStream in(&d, XDR_DECODE);
            // Preset to -1, a value no expected text contains, so a field that was never filled in
            // shows up in the logged line.
            int sig = -1, command = -1, ok = -1, flag = -1;
            string text;
            // The reads must follow the order in which the command writes its fields: signal, step
            // text, command, kill-OK, flag. A changed order on the sending side makes the logged
            // line differ from the expected one.
            in.route(sig);
            in.route(text);
            in.route(command);
            in.route(ok);
            in.route(flag);
            // The encoded buffer is released by hand, and only after the last field has been read
            // from it.
            std::free(d.dptr);
            what += ": signal " + std::to_string(sig) + ", step " + text.data() + ", command " +
                    std::to_string(command) + ", kill-OK " + std::to_string(ok) + ", flag " + std::to_string(flag);
        }
        add(what + ")");
        t->rel_ref("test");
        return 1;
    }
    bool unpreempt() override {
        add("unpreempt");
        return unpreempt_rc;
    }
    int changeWLMClass(int type, unsigned long value) override {
        add("changeWLMClass(" + std::to_string(type) + ", " + std::to_string(value) + ")");
        return 0;
    }
    void startCkptInterval() override { add("startCkptInterval"); }
    int monitorWallClock() override {
        add("monitorWallClock");
        return 0;
    }
    void processLocalNetworkTables() override { add("processLocalNetworkTables"); }
    void unloadSwitchTables() override { add("unloadSwitchTables"); }
    // The argument is logged because it matters: the migration test expects 1 here on a node that
    // drops its old switch data.
    void clearNetworkTableList(int migration) override {
        add("clearNetworkTableList(" + std::to_string(migration) + ")");
    }
    // The events of the step's dispatch usage, by name.
    bool hasEvent(const char* name) {
        // Looks the event up under the step's read lock, since a command may leave work running on
        // another thread that still touches the step.
        lockRead("test", __LINE__);
        const bool found = dispatchUsage()->findEvent(name) != nullptr;
        unlock("test", __LINE__);
        return found;
    }

private:
    // Appends one mark for each lock the calling thread itself holds, in the fixed order step,
    // status, hstatus. A send under two locks thus reads "sendHierarchicalStatus(0) [status]
    // [hstatus]", and the expected texts check the locking along with the calls. A step lock held
    // only for reading leaves no mark.
    void add(std::string s) {
        Thread* self = Thread::getThread();
        if (writeLockHolder() == self->thread_id()) s += " [step]";
        if (statusLockedByThisThread()) s += " [status]";
        if (getHStatusLock().getWriteLockHolder() == self) s += " [hstatus]";
        log_->add(s);
    }
    CallLog* log_;
};

constexpr time_t D = 1700000100;  // the command's dispatch time
// Differs from D, which is all that counts: steps and files that carry it belong to a dispatch the
// command does not name.
constexpr time_t Other = 1700000777;
// StartdJobCmd::now is made to return this, so a step's pendingStateTimer can be compared with an
// exact value.
constexpr int Now = 424242;       // when the commands arrive

// Where the step of a case is.
enum Place { TABLE, TABLE_OTHER, HIC, FILE_SAME, FILE_OTHER, NOWHERE, PLACES };
// Indexed by Place, so the order must follow the enumerators; a new place needs its name at the
// same position.
const char* const place_names[] = {"starter table",  "starter table, another dispatch", "rebuilt steps",
                                   "ended file",     "ended file, another dispatch",    "nowhere"};

// These two are globals because StarterTable::makeStep is a plain function pointer: the lambda put
// there cannot capture the fixture's log or the current case's id.
CallLog* made_log = nullptr;
std::string made_id;

// Gives each test a scratch directory, a startd of its own and one call log shared by all its
// steps. The static hooks for building steps and reading the time are replaced for the length of a
// test.
class HierJobCmdTest : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qvhjc_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        fs::create_directories(root + "/terminated");
        // The scratch directory becomes the execute directory. Status files of steps in the
        // starter table go straight into it, those of ended steps into its "terminated"
        // subdirectory.
        d.execute_dir.setExecuteDir(string(root.c_str()));
        made_log = &log;
        // Saved before it is replaced, because the hook is static and would otherwise carry over
        // into the next test.
        saved_make = StarterTable::makeStep;
        // The rebuild from an ended file: a step of the case's id, ended.
        StarterTable::makeStep = [](int flags) -> StartdStep* {
            // The rebuilt step carries dispatch time D whatever the file on disk says, so the
            // tests of a mismatching dispatch rest on the file's time and not on this step's.
            auto* s = new CmdStep(made_log, flags);
            s->id(string(made_id.c_str()));
            s->dispatched(D);
            s->own_status.state(Status::STATE_COMPLETED);
            return s;
        };
        // The clock hook is replaced the same way; after this a command sees the time standing
        // still at Now.
        saved_now = StartdJobCmd::now;
        StartdJobCmd::now = [] { return static_cast<time_t>(Now); };
    }
    void TearDown() override {
        // Both hooks go back before the directory is removed, so nothing after this test builds
        // its steps or reads its fixed time.
        StarterTable::makeStep = saved_make;
        StartdJobCmd::now = saved_now;
        fs::remove_all(root);
    }
    // A status file of the step with its dispatch time, in dir.
    void statusFile(const std::string& id, const std::string& dir, int64_t dispatched) {
        // The ASSERT macros need a function that returns void, and a failure leaves only this
        // helper: the calling test goes on with the file missing or incomplete.
        StatusFile f(string(id.c_str()), string(dir.c_str()));
        ASSERT_EQ(StatusFile::STATUS_FILE_OK, f.create());
        ASSERT_EQ(StatusFile::STATUS_FILE_OK, f.save(StatusFile::DISPATCH_TIME, dispatched));
    }
    // The path expected for an ended step, "terminated/job_status." plus the id. Called with "@"
    // it yields a pattern that is filled in for each case.
    std::string ended(const std::string& id) { return root + "/terminated/job_status." + id; }

    // A step of its own job, which the test holds once.
    struct Held {
        Job* job = nullptr;
        CmdStep* step = nullptr;
    };
    // Takes the test's own reference on the job before the step is added. That reference is the 1
    // from which refsOf() starts, and clear() gives it back.
    Held makeStep(const std::string& id, time_t dispatched, Status::state_code state) {
        Held h;
        h.job = new Job;
        h.job->get_ref("test");
        h.step = new CmdStep(&log);
        h.step->id(string(id.c_str()));
        h.step->dispatched(dispatched);
        h.step->own_status.state(state);
        h.job->addStep(h.step);
        return h;
    }
    // Puts the step of a case where the case says; null when it has none.
    Held place(Place p, const std::string& id) {
        // Set even for places without a step, because a command that finds an ended file builds
        // its step through the hook, which reads the id from here.
        made_id = id;
        Held h;
        switch (p) {
        case TABLE:
        case TABLE_OTHER:
            // The command is sent with D, so the choice between D and Other here decides whether
            // the table's step matches it.
            h = makeStep(id, p == TABLE ? D : Other, Status::STATE_RUNNING);
            // The file gets the step's own dispatch time, so table entry and file agree with each
            // other even where both differ from the command.
            statusFile(id, root, h.step->dispatched());
            EXPECT_EQ(1, d.Starters.addEntry(h.step));
            break;
        case HIC:
            h = makeStep(id, D, Status::STATE_COMPLETED);
            // Marks the step as one rebuilt from the terminated directory, as the table of rebuilt
            // steps would hold it, although here it was made by hand.
            h.step->addFlag(StartdStep::STEP_FLAG_HIC_RECONSTRUCT | StartdStep::STEP_FLAG_FROM_TERMINATED_DIR);
            statusFile(id, root + "/terminated", D);
            d.Starters.addHicEntry(h.step);
            break;
        case FILE_SAME:
        case FILE_OTHER:
            // Only a file is written. The returned Held stays empty, which is how the callers know
            // that there is no step in memory to look at.
            statusFile(id, root + "/terminated", p == FILE_SAME ? D : Other);
            break;
        default:
            break;
        }
        return h;
    }
    // Takes the case's step out of both tables and lets its job go.
    void clear(Held& h, const std::string& id) {
        // Called for a step of the test wherever it is, including one that sits only among the
        // rebuilt steps or that the command has already taken out.
        if (h.step != nullptr) d.Starters.removeEntry(h.step);
        // Each lookup hands out a reference, so each turn gives one back after removing the entry.
        // The loop also catches a step that the command itself rebuilt, which the test never held.
        while (StartdStep* s = d.Starters.getHicEntry(string(id.c_str()))) {
            d.Starters.removeHicEntry(s);
            StartdStep::relRef(s, "test", __LINE__);
        }
        // The job is let go last, after both tables have dropped its step, and the Held is then
        // reset so that no stale pointer is left in it.
        if (h.job != nullptr) h.job->rel_ref("test");
        h = Held{};
    }
    // The references a step of the test's job should have: the test's and
    // one for each table that holds it.
    int refsOf(Held& h, const std::string& id) {
        // Starts with the test's own reference. A step that sits in the starter table alone gives
        // 2, and 1 once the command has removed it.
        int n = 1;
        for (StartdStep* s : {d.Starters.getEntry(string(id.c_str())), d.Starters.getHicEntry(string(id.c_str()))}) {
            if (s == nullptr) continue;
            // An entry under the same id may be another step, so only the test's own is counted.
            // The lookup's reference is given back either way, or the count read afterwards would
            // be too high.
            if (s == h.step) ++n;
            StartdStep::relRef(s, "test", __LINE__);
        }
        return n;
    }
    // Runs the command on the calling thread with a fresh semaphore and returns the status word.
    // The count of exactly 1 afterwards shows that the command released the semaphore once,
    // neither forgetting it nor doing it twice.
    int deliver(StartdJobCmd& cmd) {
        HierarchicalCommunique hc(QV_XactSchedd, QV_XactStartd, 0);
        hc.originator(string("sched.a"));
        Semaphore sem(0, 0);
        // Preset to a value no test expects, so a command that leaves the status unset fails the
        // comparison.
        int status = -1;
        cmd.deliver(&sem, status, hc);
        EXPECT_EQ(1, sem.getValue()) << "the semaphore is released";
        return status;
    }
    int deliver(int command, const std::string& id, time_t dispatched = D) {
        StartdJobCmd cmd;
        // Built from pointer and length, so an id with a zero byte inside reaches the command
        // whole instead of being cut off at the zero.
        cmd.stepId(string(id.data(), static_cast<int>(id.size())));
        cmd.command(command);
        cmd.dispatchTime(dispatched);
        // The number that appears as "step 5150" in the text of a signal transaction; it is
        // separate from the step id set above.
        cmd.id(5150);
        return deliver(cmd);
    }

    ExitStartd d;
    CallLog log;
    std::string root;
    StartdStep* (*saved_make)(int) = nullptr;
    time_t (*saved_now)() = nullptr;
};

// What one command does in each place of its step.
struct Outcome {
    // Log texts, and the expected state afterwards (-1: not looked at).
    Outcome(int st, Calls c, std::vector<std::string> t = {}, int e = -1)
        : status(st), calls(std::move(c)), texts(std::move(t)), expected(e) {}
    int status;
    Calls calls;
    std::vector<std::string> texts;
    int expected;
};

// One command with its parameters, the state its step needs beforehand, and an outcome for each
// place.
struct Row {
    int command;
    std::function<void(StartdJobCmd&)> params;
    // Runs only where the test has made a step itself; a step rebuilt from a file is never
    // prepared.
    std::function<void(CmdStep&)> prepare;
    // In the order of the Place enumerators, since the test loop indexes it with the same number
    // it passes to place().
    Outcome in[PLACES];
    // Checks on the step after the command, where there is one.
    // (null when it has none).
    std::function<void(CmdStep*, Place)> after = nullptr;
};

TEST_F(HierJobCmdTest, EachCommandWhereverItsStepIs) {
    // The name the startd itself resolves for this node. Command 255 must be given exactly this
    // name to take the node for a departing one.
    const std::string here = HostResolver::localName().data();
    auto none = [](StartdJobCmd&) {};
    auto same = [](CmdStep&) {};
    const std::string CLOSE("cleanHierarchicalStatus [hstatus]");
    // The rebuild of an ended step, then its status report.
    const Calls rebuilt = {"reconstruct(" + ended("@") + ")", "processStatus [status]"};
    // Filled per case: the case's step id stands for "@".
    const Outcome no_step{3, {}};
    // Each row lists its six outcomes in Place order. Texts are parts looked for anywhere in the
    // log, while the calls must match completely and in order.
    const std::vector<Row> rows = {
        {16, none, same, {no_step, no_step, no_step, no_step, no_step, no_step}},
        {17, none, same,
         {{3, {CLOSE, "kill_job(0)"}, {"H_RMFILES: Remove Status file transaction  is received but step object is found @.\n",
                                        "The Schedd has terminated job step @ (dispatched at "}},
          {3, {}},
          {3, {CLOSE}, {"Job step @ is already terminated. Files for this job step will be removed"}},
          {3, {}, {"H_RM_STARTD_FILES: Received RmStartdFiles order for step @.\n"}},
          {3, {}},
          {3, {}}},
         [&](CmdStep*, Place p) {
             // Command 17 removes the ended file even when the file is of another dispatch,
             // although only the matching one logs its order text.
             if (p == FILE_SAME || p == FILE_OTHER || p == HIC) {
                 EXPECT_FALSE(fs::exists(ended(made_id)));
             }
             // For a step already rebuilt, the table entry must go along with the file.
             if (p == HIC) {
                 EXPECT_EQ(nullptr, d.Starters.getHicEntry(string(made_id.c_str())));
             }
         }},
        {53, [](StartdJobCmd& c) { c.signal(9, 1); }, same,
         {{3, {CLOSE, "kill_job(1)"}, {"H_KILL_JOB: Received remove order for step @.\n"}, Status::STATE_REMOVED},
          {3, {CLOSE, "kill_job(1)"}, {}, Status::STATE_REMOVED},
          {3, {}, {}, Status::STATE_UNINITIALIZED},
          {8, {}, {"H_KILL_JOB: Startd has no info on step @.\n", "termination ordered for step @"}},
          {8, {}, {"H_KILL_JOB: Startd has no info on step @.\n"}},
          {8, {}, {"H_KILL_JOB: Startd has no info on step @.\n", "termination ordered for step @"}}}},
        {55, none, same,
         {{3, {CLOSE, "processStatus [status]"}, {}, Status::STATE_UNINITIALIZED},
          {8, {CLOSE, "kill_job(0)"}, {"VERIFY_JOB: Step @ (dispatched at "}},
          {3, {CLOSE, "processStatus [status]"}},
          {17, rebuilt},
          {8, {}, {"VERIFY_JOB: Step @ (dispatched at "}},
          {8, {}, {"VERIFY_JOB: Step @ (dispatched at "}}},
         [](CmdStep* s, Place p) {
             // After a verify the step is marked as having a status to send. CycleIgnoreRules
             // shows the effect of that mark: the next verify is ignored.
             if (p == TABLE) {
                 EXPECT_EQ(1, s->sendStatusHier());
             }
         }},
        {56, [](StartdJobCmd& c) { c.failNodes().insert(string("child.b")); }, same,
         {{3, {CLOSE, "vacate_order(20)", "anyChildrenFailed(child.b) [hstatus]"},
           {"H_VACATE_JOB: Received vacate order for step @.\n"}, Status::STATE_VACATED},
          {3, {CLOSE, "vacate_order(20)", "anyChildrenFailed(child.b) [hstatus]"}, {}, Status::STATE_VACATED},
          {3, {"anyChildrenFailed(child.b) [hstatus]"}, {}, Status::STATE_UNINITIALIZED},
          {3, {"reconstruct(" + ended("@") + ")", "processStatus [status]", "anyChildrenFailed(child.b) [hstatus]"},
           {"H_VACATE_JOB: Step @ can not be found in the Starter table.\n",
            "H_VACATE_JOB: Status file (" + ended("@") + ") exists. Attempting to reconstruct step @ dispatched at "}},
          {8, {},
           {"H_VACATE_JOB: Status file (" + ended("@") + ") exists, but dispatch times do not match. cmd = ",
            "Bypassing attempt to reconstruct step @.\n", "H_VACATE_JOB: Status file not found for step @.\n"}},
          {8, {},
           {"H_VACATE_JOB: Status file (" + ended("@") + ") does not exist. Bypassing attempt to reconstruct step @.\n",
            "H_VACATE_JOB: Status file not found for step @.\n"}}}},
        {89, none, same,
         {{3, {CLOSE, "enQueue(89)"}, {}, Status::STATE_COMPLETED},
          {3, {CLOSE, "enQueue(89)"}, {}, Status::STATE_COMPLETED},
          {3, {}, {}, Status::STATE_UNINITIALIZED},
          {16, rebuilt, {"H_COMPLETE_JOB: Step @ has already terminated.\n"}},
          {16, rebuilt, {"H_COMPLETE_JOB: Step @ has already terminated.\n"}},
          {8, {}, {"H_COMPLETE_JOB: Unable to locate job data for step @.\n"}}}},
        {95, [](StartdJobCmd& c) { c.adapterPreemptable(5); }, same,
         {{3, {CLOSE, "preempt [step]"}, {"H_PREEMPT_JOB: Received preempt order for step @.\n"},
           Status::STATE_PREEMPTED},
          {3, {CLOSE, "preempt [step]"}, {}, Status::STATE_PREEMPTED},
          {3, {}, {"Step @ is either terminated or in the process of termination. Skipping preemption.\n"},
           Status::STATE_UNINITIALIZED},
          {3, {}, {"H_PREEMPT_JOB: Unable to locate job data for step @.\n"}},
          {3, {}, {"H_PREEMPT_JOB: Unable to locate job data for step @.\n"}},
          {3, {}, {"H_PREEMPT_JOB: Unable to locate job data for step @.\n"}}},
         [](CmdStep* s, Place p) {
             // Only a step in the starter table is preempted, whichever dispatch it belongs to;
             // the other places merely log why nothing was done.
             if (p != TABLE && p != TABLE_OTHER) return;
             // The command carried 5 and the step reports 1, so any nonzero value is reduced to a
             // plain yes.
             EXPECT_EQ(1, s->isAdapterPreemptable());
             EXPECT_TRUE(s->hasEvent("preempt_start"));
         }},
        {96, none, [](CmdStep& s) { s.unpreempt_rc = true; },
         {{3, {CLOSE, "unpreempt [step]", "vacate_order(20)"}, {}, Status::STATE_UNINITIALIZED},
          {3, {CLOSE, "unpreempt [step]", "vacate_order(20)"}, {}, Status::STATE_UNINITIALIZED},
          {3, {}, {"Step @ is either terminated or in the process of termination. Skipping unpreemption.\n"}},
          {3, {}, {"H_RESUME_JOB: Unable to locate job data for step @.\n"}},
          {3, {}, {"H_RESUME_JOB: Unable to locate job data for step @.\n"}},
          {3, {}, {"H_RESUME_JOB: Unable to locate job data for step @.\n"}}},
         [](CmdStep* s, Place p) {
             if (p == TABLE) {
                 EXPECT_TRUE(s->hasEvent("preempt_end"));
             }
         }},
        {161, none, same,
         {{3, {CLOSE, "kill_job(0)"}, {"H_REMOVE_STEP: Received Hierarchical Remove Step order for step @.\n"}},
          {3, {}, {"H_REMOVE_STEP: Unable to locate job data for step @ dispatched at "}},
          {3, {CLOSE}, {"Job step @ is already terminated."}},
          {3, {}, {"H_REMOVE_STEP: Unable to locate job data for step @ dispatched at "}},
          {3, {}},
          {3, {}}},
         [&](CmdStep* s, Place p) {
             // The rebuilt step is already over, so nothing is killed and only its table entry
             // goes away.
             if (p == HIC) {
                 EXPECT_EQ(nullptr, d.Starters.getHicEntry(string(made_id.c_str())));
             }
             // Of the two starter table places only the matching dispatch is removed and marked as
             // orphaned; the other dispatch is left alone, with no calls at all.
             if (p == TABLE) {
                 EXPECT_TRUE(s->orphanedJobStep());
             }
         }},
        {215, [](StartdJobCmd& c) { c.ckptDir(string("/ckpt/dir")); }, same,
         {{3, {}},
          {3, {}},
          {3, {}},
          {3, {}, {"H_CKPT_START: Unable to locate job data for step @.\n"}},
          {3, {}},
          {3, {}, {"H_CKPT_START: Unable to locate job data for step @.\n"}}},
         [](CmdStep* s, Place) {
             // The checks hold for all three places that have a step, since this command looks at
             // neither dispatch time nor table. Where only a file exists no step is built, so
             // there is nothing to check.
             if (s == nullptr) return;
             EXPECT_EQ(1, s->checkpointing());
             EXPECT_EQ("/ckpt/dir", std::string(s->currentCkptDir().data()));
             EXPECT_TRUE(s->hasEvent("checkpoint_start"));
         }},
        // A checkpointing step with CPU affinity on the primary node.
        {216, none,
         [&](CmdStep& s) {
             // Start values that differ from what the command must leave behind: 1 and 99 here, 0
             // and 0 afterwards.
             s.checkpointing(1);
             s.ckptStartTime(99);
             s.affinity = 1;
             // A node with a master task is what makes this the primary node; together with the
             // affinity it leads to the createCpuAssignmentFile call expected below.
             Node* n = new Node;
             n->addTask(new Task(Task::MASTER));
             s.addNode(n);
         },
         {{3, {"createCpuAssignmentFile [step]", "startCkptInterval [step]", "monitorWallClock [step]"},
           {"Step @ removed from ckpt hard limit queue.\n"}},
          {3, {"createCpuAssignmentFile [step]", "startCkptInterval [step]", "monitorWallClock [step]"}},
          {3, {"createCpuAssignmentFile [step]", "startCkptInterval [step]", "monitorWallClock [step]"}},
          {3, {}, {"H_ACCOUNTING_CKPT_END: Unable to locate job data for step @.\n"}},
          {3, {}},
          {3, {}, {"H_ACCOUNTING_CKPT_END: Unable to locate job data for step @.\n"}}},
         [](CmdStep* s, Place) {
             if (s == nullptr) return;
             EXPECT_EQ(0, s->checkpointing());
             EXPECT_EQ(0, s->ckptStartTime());
             EXPECT_TRUE(s->hasEvent("checkpoint_end"));
         }},
        {219,
         [](StartdJobCmd& c) {
             // The two arguments come out as "signal 9" and "flag 1" in the expected text.
             c.signal(9, 1);
             // This test fills in its commands itself instead of using the short deliver(), so the
             // number behind "step 5150" has to be set here.
             c.id(5150);
         },
         same,
         {{3, {"enQueue(219: signal 9, step 5150, command 219, kill-OK 2, flag 1)"}},
          {3, {"enQueue(219: signal 9, step 5150, command 219, kill-OK 2, flag 1)"}},
          {3, {}},
          {8, {}, {"H_SIGNAL_JOB: Step @ is not on this node."}},
          {8, {}},
          {8, {}}}},
        // A node in neither list of the migration.
        {253,
         [](StartdJobCmd& c) {
             c.departureNodes().insert(string("gone.a"));
             c.arrivalNodes().insert(string("new.a"));
         },
         same,
         {{3, {"processLocalNetworkTables", "processStatus [status]"},
           {"H_MIGRATE_READY for non-migrate node for step @\n"}},
          {3, {"processLocalNetworkTables", "processStatus [status]"}},
          {3, {"processLocalNetworkTables", "processStatus [status]"}},
          {3, {}},
          {3, {}},
          {3, {}}},
         [](CmdStep* s, Place) {
             // The rebuilt step started out as COMPLETED and is expected to be RUNNING too, so
             // this command does not spare a step that has ended.
             if (s == nullptr) return;
             EXPECT_EQ(Step::STATE_RUNNING, s->state());
             EXPECT_EQ(Status::STATE_RUNNING, s->own_status.state());
         }},
        {255, [&](StartdJobCmd& c) { c.departureNodes().insert(string(here.c_str())); }, same,
         {{3, {}, {"set departure node flag for step @\n"}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}},
         [](CmdStep* s, Place) {
             if (s == nullptr) return;
             EXPECT_TRUE(s->departureNode());
             // Stays false on the departing node. Only a node that remains is told to clear its
             // switch data later, as the Migration test shows.
             EXPECT_FALSE(s->clearSwitchDataForMigration());
             EXPECT_TRUE(s->hasEvent("migration_start"));
         }},
        {256, none,
         [](CmdStep& s) {
             // All three migration marks are set first, so that the checks below show each of them
             // being cleared.
             s.migrating(1);
             s.departureNode(true);
             s.arrivalNode(true);
         },
         {{3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}, {3, {}}},
         [](CmdStep* s, Place) {
             if (s == nullptr) return;
             EXPECT_EQ(0, s->migrating());
             EXPECT_FALSE(s->departureNode());
             EXPECT_FALSE(s->arrivalNode());
             EXPECT_TRUE(s->hasEvent("migration_end"));
         }},
        {260, [](StartdJobCmd& c) { c.resource(2, 4096); }, same,
         {{3, {"changeWLMClass(2, 4096)"}, {"Received UpdateWLMCmd command\n"}},
          {3, {"changeWLMClass(2, 4096)"}},
          {3, {"changeWLMClass(2, 4096)"}},
          {8, {}, {"H_UPDATE_WLM: Step @ is not on this node."}},
          {8, {}},
          {8, {}}}},
        {999, none, same,
         {{3, {}, {"H_JOBCMD: received unknown command code from schedd for step @.\n"}},
          {3, {}},
          {3, {}},
          {3, {}, {"H_JOBCMD: received unknown command code from schedd for step @.\n"}},
          {3, {}},
          {3, {}}}},
    };
    // Replaces each "@" by the id, so "Step @ is" becomes "Step h.17.0 is". The search goes on
    // behind the inserted id, which keeps it from ever scanning its own insertion.
    auto filled = [](std::string s, const std::string& id) {
        for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + id.size())) s.replace(at, 1, id);
        return s;
    };
    for (const Row& row : rows) {
        for (int p = 0; p < PLACES; ++p) {
            // Row and place together make the id unique, as in "h.53.2", so files or table entries
            // of one case cannot be mistaken for those of another.
            const std::string id = "h." + std::to_string(row.command) + "." + std::to_string(p);
            SCOPED_TRACE(std::to_string(row.command) + " with its step in " + place_names[p] + " (" + id + ")");
            const Outcome& want = row.in[p];
            Held h = place(static_cast<Place>(p), id);
            if (h.step != nullptr) row.prepare(*h.step);
            // Throws away whatever making and preparing the step has logged, so that what follows
            // comes from the command alone.
            log.take();
            LogCapture cap(D_ALWAYS | 0x200000 | D_CKPT | D_DAEMON | 0x20000000000);
            StartdJobCmd cmd;
            cmd.stepId(string(id.c_str()));
            cmd.command(row.command);
            // The same for every case: a mismatch comes only from the step or the file, never from
            // the command.
            cmd.dispatchTime(D);
            // Runs after the common fields are set, so a row may override them.
            row.params(cmd);
            EXPECT_EQ(want.status, deliver(cmd));
            EXPECT_TRUE(has(cap.text(), "H_JOBCMD: Received transaction "));
            Calls expected;
            for (const std::string& c : want.calls) expected.push_back(filled(c, id));
            // What runs on a thread of its own (the preempt, the removal) is
            // waited for: its calls, then its reference back.
            Calls got;
            // The result is not checked, because a timeout shows up as missing calls in the
            // comparison below. Taking the calls empties the log, so they are gathered in got from
            // one poll to the next.
            eventually([&] {
                for (std::string& c : log.take()) got.push_back(c);
                return got.size() >= expected.size();
            });
            if (h.job != nullptr) {
                // A background thread may have logged its last call and still hold the step. The
                // expected count is worked out anew on each poll, because the command may take the
                // step out of a table in the meantime.
                EXPECT_TRUE(eventually([&] {
                    // Must be computed before the job's count is read: refsOf() takes references
                    // of its own for a moment and has given them back by the time it returns.
                    const int want_refs = refsOf(h, id);
                    return h.job->display_ref() == want_refs;
                }));
            }
            // Gathers calls that came after the expected number was reached, so one call too many
            // also fails the comparison.
            for (std::string& c : log.take()) got.push_back(c);
            EXPECT_EQ(expected, got);
            for (const std::string& t : want.texts)
                EXPECT_TRUE(has(cap.text(), filled(t, id))) << filled(t, id) << "\n" << cap.text();
            // The step the command found, or the one it rebuilt.
            CmdStep* s = h.step;
            // This lookup takes a reference, which keeps a rebuilt step alive through the checks
            // and is given back only after them.
            StartdStep* rebuilt_step = d.Starters.getHicEntry(string(id.c_str()));
            // Where the test made no step, the checks apply to the one the command rebuilt. Where
            // there is neither, s stays null and the row's checks must allow for that.
            if (s == nullptr && rebuilt_step != nullptr) s = dynamic_cast<CmdStep*>(rebuilt_step);
            if (h.step != nullptr) {
                // Every command but the barrier stamps the step with the arrival time, even one
                // that then refuses to act on it, such as 55 for another dispatch.
                EXPECT_EQ(row.command == 16 ? 0 : Now, h.step->pendingStateTimer());
                if (want.expected >= 0) {
                    EXPECT_EQ(want.expected, h.step->expectedState());
                }
            }
            if (row.after) row.after(s, static_cast<Place>(p));
            // Comes after the row's checks, which may be using this very step, and before clear(),
            // which takes it out of the table.
            if (rebuilt_step != nullptr) StartdStep::relRef(rebuilt_step, "test", __LINE__);
            clear(h, id);
        }
    }
}

}  // namespace

namespace {

// The barrier opens by the startd's environment switches: the network
// tables go in on every node, the status barriers let only leaves send.
TEST_F(HierJobCmdTest, BarrierBySwitches) {
    const unsigned NTBL = Startd::ENV_NTBL_BARRIER, READY = Startd::ENV_READY_BARRIER,
                   COMPLETE = Startd::ENV_COMPLETE_BARRIER;
    // Sending the status needs the status lock and the hierarchical status lock together, as the
    // two marks require.
    const std::string SEND = "sendHierarchicalStatus(0) [status] [hstatus]";
    const struct {
        // With the network-table and the ready switch both set, a leaf only processes its tables:
        // the expected calls hold no send, so the first switch takes precedence. The unrelated
        // address switch does nothing.
        unsigned bits;
        // Decides leaf or parent: with 0 the node sends its status itself, with more it takes no
        // action and only logs the number.
        int children;
        Calls calls;
        std::vector<std::string> texts;
    } cases[] = {
        {0, 0, {}, {}},
        {Startd::ENV_RESOLVE_ADDRESSES, 0, {}, {}},
        {NTBL, 0, {"processLocalNetworkTables"},
         {"BARRIER: Schedd opened the barrier, step @ network tables are now being processed.\n"}},
        {NTBL, 3, {"processLocalNetworkTables"}, {}},
        {NTBL | READY, 0, {"processLocalNetworkTables"}, {}},
        {READY, 0, {SEND},
         {"Step @, has 0 children.\n", "BARRIER: Schedd opened the barrier. Sending READY status for leaf node for step "
                                       "@.\n"}},
        {READY, 2, {},
         {"Step @, has 2 children.\n",
          "BARRIER: Schedd opened the barrier. No action taken for this parent node (2 children) for step @.\n"}},
        {COMPLETE, 0, {SEND}, {"Sending COMPLETED status for leaf node for step @.\n"}},
        {COMPLETE, 1, {}, {"No action taken for this parent node (1 children)"}},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string id = "b." + std::to_string(i++) + ".0";
        SCOPED_TRACE(id);
        // The startd is shared by all cases of the test, so the switches are set anew for each
        // one.
        d.startd_environment_flags = c.bits;
        Held h = place(TABLE, id);
        h.step->children(c.children);
        log.take();
        LogCapture cap(D_ALWAYS | 0x20000000000);
        EXPECT_EQ(3, deliver(16, id));
        // Compared at once, without waiting, because the barrier does its work on the delivering
        // thread.
        EXPECT_EQ(c.calls, log.take());
        for (std::string t : c.texts) {
            // Searches from the start each time, which ends only because the ids made here contain
            // no "@".
            for (size_t at = t.find('@'); at != std::string::npos; at = t.find('@')) t.replace(at, 1, id);
            EXPECT_TRUE(has(cap.text(), t)) << t << "\n" << cap.text();
        }
        // The barrier is not a state change, so unlike the other commands it must not stamp the
        // step.
        EXPECT_EQ(0, h.step->pendingStateTimer());
        clear(h, id);
    }
    // Without the step on this node the barrier does nothing.
    d.startd_environment_flags = NTBL | READY;
    LogCapture cap(D_ALWAYS | 0x20000000000);
    // Both switches are on, so the silence in the log is due to the absent step and not to the
    // switches.
    EXPECT_EQ(3, deliver(16, "b.none.0"));
    EXPECT_FALSE(has(cap.text(), "BARRIER"));
    d.startd_environment_flags = 0;
}

// When a command closes the step's status cycle and when it is ignored.
TEST_F(HierJobCmdTest, CycleIgnoreRules) {
    const std::string CLOSE("cleanHierarchicalStatus [hstatus]");
    // The short deliver() sets no signal, which is why signal and flag are 0 here while the step
    // text is still 5150.
    const std::string SIGNAL = "enQueue(219: signal 0, step 5150, command 219, kill-OK 2, flag 0)";
    const int NOT = -1;  // no expectation preset, the step running
    const struct {
        int command;
        // What the step was last told decides. A kill after an earlier kill is ignored, but a kill
        // after a vacate goes through; a vacate gives way to an earlier vacate, completion or
        // removal, but not to a preempt.
        int preset;  // the expected state before, or NOT
        bool ended;  // the step's status COMPLETED
        int pending; // _send_status_hier, 2: the pending-transaction timer runs,
                     // 3: it runs for a cycle a child's list opened before the
                     // command came here (the local status not in yet)
        Calls calls;
        // The expected state after the command. An ignored command leaves the preset as it was,
        // and a verify that is carried out resets it to uninitialized: REMOVED with nothing
        // pending ends as UNINITIALIZED.
        int expected;
    } cases[] = {
        {53, Status::STATE_REMOVED, false, 0, {}, Status::STATE_REMOVED},
        {53, Status::STATE_VACATED, false, 0, {CLOSE, "kill_job(1)"}, Status::STATE_REMOVED},
        {53, NOT, true, 0, {}, Status::STATE_UNINITIALIZED},
        {56, Status::STATE_VACATED, false, 0, {}, Status::STATE_VACATED},
        {56, Status::STATE_COMPLETED, false, 0, {}, Status::STATE_COMPLETED},
        {56, Status::STATE_REMOVED, false, 0, {}, Status::STATE_REMOVED},
        {56, Status::STATE_PREEMPTED, false, 0, {CLOSE, "vacate_order(20)"}, Status::STATE_VACATED},
        {56, NOT, true, 0, {}, Status::STATE_UNINITIALIZED},
        {89, Status::STATE_COMPLETED, false, 0, {}, Status::STATE_COMPLETED},
        {89, Status::STATE_REMOVED, false, 0, {CLOSE, "enQueue(89)"}, Status::STATE_COMPLETED},
        {89, NOT, true, 0, {}, Status::STATE_UNINITIALIZED},
        {219, Status::STATE_REMOVED, false, 0, {}, Status::STATE_REMOVED},
        {219, Status::STATE_VACATED, false, 0, {SIGNAL}, Status::STATE_VACATED},
        {219, NOT, true, 0, {}, Status::STATE_UNINITIALIZED},
        {55, Status::STATE_REMOVED, false, 1, {}, Status::STATE_REMOVED},
        {55, Status::STATE_REMOVED, false, 2, {}, Status::STATE_REMOVED},
        {55, Status::STATE_REMOVED, false, 0, {CLOSE, "processStatus [status]"}, Status::STATE_UNINITIALIZED},
        {55, NOT, false, 3, {"processStatus [status]"}, Status::STATE_UNINITIALIZED},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string id = "c." + std::to_string(i++) + ".0";
        SCOPED_TRACE(std::to_string(c.command) + " " + id);
        Held h = place(TABLE, id);
        // With NOT the step keeps the expected state it was built with.
        if (c.preset != NOT) h.step->expectedState(static_cast<Status::state_code>(c.preset));
        if (c.ended) h.step->own_status.state(Status::STATE_COMPLETED);
        h.step->sendStatusHier(c.pending == 1 ? 1 : 0);
        // Far enough off that it does not tick here.
        if (c.pending >= 2) h.step->pendingTxTimer()->update_interval(3600 * 1000, PendingTxTimer::HIER_STATUS);
        // Builds a cycle that a child's report opened first. The verify then still processes the
        // status but does not close the cycle, so the calls lack cleanHierarchicalStatus; closing
        // it would throw away the child already reported.
        if (c.pending == 3) {
            h.step->hstate(Status::STATE_RUNNING);
            h.step->addReportedChild(string("child1"));
        }
        log.take();
        LogCapture cap(0x200000);
        EXPECT_EQ(3, deliver(c.command, id));
        // The timer is stopped before the step is let go, so it cannot fire later for a step that
        // may be gone.
        if (c.pending >= 2) h.step->pendingTxTimer()->update_interval(0, PendingTxTimer::NONE);
        h.step->hstate(Status::STATE_UNINITIALIZED);
        EXPECT_EQ(c.calls, log.take());
        EXPECT_EQ(c.expected, h.step->expectedState());
        // Checked in both directions: the line must appear for a verify with a status pending and
        // must be absent everywhere else, including the child-opened cycle.
        EXPECT_EQ(c.command == 55 && (c.pending == 1 || c.pending == 2),
                  has(cap.text(), "H_VERIFY: Ignoring verify because a status update is already pending.\n"));
        clear(h, id);
    }
}

// The migration commands on a node in neither list, on the arrival node and
// on the departure node: the tree's names, the network tables and the
// step's state.
TEST_F(HierJobCmdTest, Migration) {
    const std::string here = HostResolver::localName().data();
    const struct {
        const char* what;
        int command;
        std::vector<std::string> departure, arrival;
        // Set on a node that stays, this makes 253 unload the switch tables and clear the table
        // list before loading the new tables, and the flag is used up. On the arrival node it is
        // left standing.
        bool clear_switch;  // before
        // The step's state before the command. From STARTING, 253 reports the change to RUNNING; a
        // step already RUNNING gets its tables processed but no new report.
        Step::state_code state;
        Calls calls;
        std::vector<std::string> texts;
        bool clear_after, departure_flag;
    } cases[] = {
        {"253, neither list", 253, {"gone.a"}, {"new.a"}, true, Step::STATE_STARTING,
         {"unloadSwitchTables [step]", "clearNetworkTableList(1) [step]", "processLocalNetworkTables",
          "processStatus [status]"},
         {"H_MIGRATE_READY for non-migrate node for step @\n"}, false, false},
        {"253, arrival node", 253, {"gone.a"}, {here}, true, Step::STATE_STARTING,
         {"processLocalNetworkTables", "processStatus [status]"},
         {"H_MIGRATE_READY for arrival node for step @\n"}, true, false},
        {"253, departure node", 253, {here}, {"new.a"}, false, Step::STATE_STARTING, {"processStatus [status]"}, {},
         false, false},
        {"253, running already", 253, {"gone.a"}, {"new.a"}, false, Step::STATE_RUNNING,
         {"processLocalNetworkTables"}, {}, false, false},
        {"255, departure node", 255, {here}, {"new.a"}, false, Step::STATE_RUNNING, {},
         {"set departure node flag for step @\n"}, false, true},
        {"255, other node", 255, {"gone.a"}, {"new.a"}, false, Step::STATE_RUNNING, {}, {}, true, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string id = "m." + std::to_string(i++) + ".0";
        SCOPED_TRACE(c.what);
        Held h = place(TABLE, id);
        // READY differs from the RUNNING that 253 sets, so the last check can tell whether the
        // command changed the status.
        h.step->own_status.state(Status::STATE_READY);
        h.step->state(c.state);
        h.step->clearSwitchDataForMigration(c.clear_switch);
        // The tree's names on this node, one of them leaving.
        h.step->parentNode(string("gone.a"));
        // The leaving node sits between two others, so the checks at index 1 and 2 show that the
        // rename keeps the position and leaves its neighbour alone.
        Vector<string> tree(0, 5);
        tree.insert(string(here.c_str()));
        tree.insert(string("gone.a"));
        tree.insert(string("kept.a"));
        h.step->allChildren(tree);
        StartdJobCmd cmd;
        cmd.stepId(string(id.c_str()));
        cmd.command(c.command);
        cmd.dispatchTime(D);
        // The two lists are paired by position: the first arrival takes the place of the first
        // departure.
        for (const std::string& n : c.departure) cmd.departureNodes().insert(string(n.c_str()));
        for (const std::string& n : c.arrival) cmd.arrivalNodes().insert(string(n.c_str()));
        log.take();
        LogCapture cap(D_ALWAYS | 0x200);
        EXPECT_EQ(3, deliver(cmd));
        EXPECT_EQ(c.calls, log.take());
        for (std::string t : c.texts) {
            for (size_t at = t.find('@'); at != std::string::npos; at = t.find('@')) t.replace(at, 1, id);
            EXPECT_TRUE(has(cap.text(), t)) << t << "\n" << cap.text();
        }
        EXPECT_EQ(c.clear_after, h.step->clearSwitchDataForMigration());
        EXPECT_EQ(c.departure_flag, h.step->departureNode());
        // Only an arrival node's 253 opens its gate for the statuses.
        EXPECT_EQ(c.command == 253 && c.arrival[0] == here, h.step->migrateReadyCame());
        if (c.command == 253) {
            EXPECT_EQ(Step::STATE_RUNNING, h.step->state());
            // Renamed where the departure list names it, at its position.
            const std::string arrived = c.arrival[0];
            // In the case where this node itself departs, the list does not name "gone.a", so
            // parent and child keep that name.
            const bool renamed = c.departure[0] == "gone.a";
            EXPECT_EQ(renamed ? arrived : "gone.a", std::string(h.step->parentNode().data()));
            EXPECT_EQ(renamed ? arrived : "gone.a", std::string(h.step->allChildren()[1].data()));
            EXPECT_EQ("kept.a", std::string(h.step->allChildren()[2].data()));
            // A step that was running already keeps its READY status, matching the absent
            // processStatus call in that case.
            EXPECT_EQ(c.state == Step::STATE_RUNNING ? Status::STATE_READY : Status::STATE_RUNNING,
                      h.step->own_status.state());
        } else {
            // Recorded for 255 on the departing node and on the others alike.
            EXPECT_TRUE(h.step->hasEvent("migration_start"));
        }
        clear(h, id);
    }
}

// Step ids that would name another file than the step's own status file:
// an unknown step (8), and no file is read, rebuilt or removed.
TEST_F(HierJobCmdTest, StepIdsThatNameOtherFiles) {
    const std::string term = root + "/terminated";
    // The directory must exist for the path to resolve:
    // "terminated/job_status.x/../../job_status.v" climbs out to the file job_status.v in the
    // scratch directory.
    fs::create_directories(term + "/job_status.x");
    fs::create_directories(root + "/job_status.x");
    // The files each id would reach (job_status.v through
    // terminated/job_status.x/../../), each a status file of this dispatch.
    const std::vector<std::string> files = {term + "/job_status.",     root + "/job_status.",
                                            term + "/job_status..",    root + "/job_status..",
                                            root + "/job_status.v",    term + "/job_status.h.9.0",
                                            root + "/job_status.h.9.0"};
    // A valid status file of dispatch D, copied to each place, so a lookup that went astray would
    // find a matching file and act on it instead of failing by chance.
    statusFile("model", root, D);
    for (const std::string& f : files) fs::copy_file(root + "/job_status.model", f);
    // The last id is given its length of 10: five characters, a zero byte and "tail". Read as a C
    // string it would be "h.9.0", for which files lie ready in both directories.
    const std::string ids[] = {"", "..", "x/../../job_status.v", std::string("h.9.0\0tail", 10)};
    LogCapture cap(D_ALWAYS);
    for (const std::string& id : ids) {
        // Each of these answers 8 here, even 17, which answers 3 for a well-formed id it does not
        // know.
        for (int command : {17, 53, 55, 56, 89}) {
            SCOPED_TRACE(std::to_string(command) + " for \"" + id + "\" (" + std::to_string(id.size()) + " bytes)");
            log.take();
            EXPECT_EQ(8, deliver(command, id));
            EXPECT_EQ(Calls{}, log.take());
            // Command 17 normally deletes files, so every copy is looked for again after each
            // command.
            for (const std::string& f : files) EXPECT_TRUE(fs::exists(f)) << f;
            EXPECT_EQ(0, d.Starters.hic_table_size());
        }
    }
}

// The preempt goes on a thread of its own; one that cannot start ends the
// startd through the frame's exit request, and the reference it took comes
// back.
TEST_F(HierJobCmdTest, APreemptThreadThatCannotStartEndsTheStartd) {
    const std::string id = "p.1.0";
    Held h = place(TABLE, id);
    // Taken while the step sits in the table, so a reference that the failed start did not give
    // back would show as a difference.
    const int refs = h.job->display_ref();
    Event hold;
    // Read before the holder starts, so the wait below can tell when the holder has left.
    const int before = Thread::active_thread_count();
    // A thread that holds its place, so that the limit is not 0 (no limit).
    Thread::start(Thread::default_attrs, [](void* e) { static_cast<Event*>(e)->wait(); }, &hold,
                  Thread::UNCONTROLLED_THREAD, "holder");
    LogCapture cap(D_ALWAYS);
    log.take();
    // The limit equals the threads running now, so the very next start is refused.
    Thread::set_thread_limit(Thread::active_thread_count());
    const int status = deliver(95, id);
    // Lifted again right after the delivery, since the limit is global and would also stop threads
    // of later tests.
    Thread::set_thread_limit(0);
    // Lets the holder go. The event is a local of this test, so the test must not end while the
    // holder may still be using it.
    hold.post(0);
    // The holder leaves the event it waited on before it stops counting.
    while (Thread::active_thread_count() > before) std::this_thread::yield();
    // The command still answers 3: the failed start is reported through the exit request and the
    // log, not through the status word.
    EXPECT_EQ(3, status);
    EXPECT_EQ(1, d.exit_code);
    EXPECT_TRUE(has(cap.text(), "Cannot start new preemptStep thread. rc = -99\n")) << cap.text();
    EXPECT_EQ(refs, h.job->display_ref());
    // The cycle was closed before the thread was to start, but no preempt call follows, so the
    // work was not done on the delivering thread instead.
    EXPECT_EQ(Calls{"cleanHierarchicalStatus [hstatus]"}, log.take());
    clear(h, id);
}

}  // namespace
