// The node's state orders and the situation policy on the real starter
// table with recording steps: the state word's moves (bits, traces, forced
// reports, the prestarter monitor's event), the work on the steps after the
// table lock is let go, the pending verification and the policy on an
// injectable clock, the forced end of a killed starter, an expression that
// cannot be evaluated, and the verification of READY steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "config/QvRunpolicy.h"
#include "config/QvSwitchAdapter.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/tests/RecordingStep.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"

// POSIX leaves the declaration of environ to the program. posix_spawn gets it below so that the
// child runs with the test's own environment.
extern char** environ;

namespace {

// The startd's bad adapters: n adapters of the test, each held by the list.
void setBadAdapters(Startd& d, int n) {
    while (QvSwitchAdapter* a = d.bad_adapters.delete_first()) a->rel_ref("test");
    // The list was emptied above, so n is the resulting count and not an addition;
    // setBadAdapters(d, 0) only clears.
    for (int i = 0; i < n; ++i) {
        QvSwitchAdapter* a = new QvSwitchAdapter("sn0");
        // Pairs with the rel_ref("test") of the emptying loop, which drops this reference when the
        // list is next set.
        a->get_ref("test");
        d.bad_adapters.insert_last(a);
    }
}

using Calls = std::vector<std::string>;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The clock hook is a plain function pointer, so its lambda cannot capture anything and the time
// has to live at namespace scope. It outlasts a single test, which is why SetUp sets it back.
std::atomic<time_t> fake_now{1700000000};

// The table's policy calls, recorded with the locks the thread holds
// ("[status]" added for the status lock). real_policy runs the step's own
// policy, which then calls the recorded orders.
class PolicyStep : public RecordingStep {
public:
    // The log is borrowed, not owned: it must outlive the step. The fixture's log does, as the
    // steps are held by locals of the test bodies.
    explicit PolicyStep(CallLog* log) : RecordingStep(log), log_(log) {}
    int policy_rc = 0;
    int policy_flag = 0;
    bool real_policy = false;
    int tables_loaded = 1;
    int evaluate_situation(StartdMachine* m) override {
        if (real_policy) return StartdStep::evaluate_situation(m);
        addFlag(policy_flag);
        return rec("evaluate_situation", policy_rc);
    }
    void suspend_order() override { rec("suspend_order", 0); }
    void resume_order() override { rec("resume_order", 0); }
    void ckpt_and_vacate_order() override { rec("ckpt_and_vacate_order", 0); }
    // The kind becomes part of the recorded text, so an expected "kill_job(0)" checks the argument
    // too. The pointer argument is left untouched.
    int kill_job(int kind, int*) override { return rec("kill_job(" + std::to_string(kind) + ")", 0); }
    int processStatus() override { return rec("processStatus", 0); }
    int processStatusAlways() override { return rec("processStatusAlways", 0); }
    // Set to 0 by the pending test to lead a step that has waited too long into rejectJob instead
    // of processStatus.
    int areNetworkTablesLoaded() override { return tables_loaded; }
    void rejectJob(int code, const string&) override { rec("rejectJob(" + std::to_string(code) + ")", 0); }
    void calc_job_usage(int, const char*, ProcessTableEntry*) override { rec("calc_job_usage", 0); }

private:
    // Appends the locks in a fixed order: step, status, table. The tests compare whole strings, so
    // a missing suffix is checked as well: "suspend_order [step]" means that this thread held the
    // step's write lock, but neither the status lock nor the table's write lock.
    int rec(const std::string& what, int rc) {
        std::string s = what;
        Thread* self = Thread::getThread();
        // A thread without a Thread object has no identity to compare with the lock holders, so
        // its calls are recorded without suffixes.
        if (self != nullptr) {
            // The step's lock names its holder by thread id, with -1 for nobody; the table's lock
            // below names it by Thread pointer.
            if (writeLockHolder() == self->thread_id()) s += " [step]";
            if (statusLockedByThisThread()) s += " [status]";
            if (Startd::theStartd && Startd::theStartd->Starters.getLock().getWriteLockHolder() == self)
                s += " [table]";
        }
        log_->add(s);
        return rc;
    }
    CallLog* log_;
};

// A policy step of its own job, held by the test until release().
struct Held {
    // Each step gets a job of its own, so the job's reference count in a test reflects the work on
    // that one step. The state is entered last, at the current fake time, and the waiting times in
    // the tests count from there.
    Held(CallLog* log, const char* id, int pid, int state = StartdStep::STARTD_JOB_RUNNING) {
        job = new Job;
        // This reference keeps the job, and the step reached through it, usable while the table
        // takes and gives back its own references.
        job->get_ref("test");
        step = new PolicyStep(log);
        step->id(string(id));
        step->taskcount(1);
        step->own_status.state(Status::STATE_RUNNING);
        step->pid(pid);
        job->addStep(step);
        step->change_state(state);
    }
    ~Held() { release(); }
    // May be called more than once: job is cleared after the first release, so the destructor does
    // not give the reference back again. The step pointer is not cleared and must not be relied on
    // afterwards.
    void release() {
        if (job != nullptr) job->rel_ref("test");
        job = nullptr;
    }
    Job* job;
    PolicyStep* step;
};

// A startd whose frame's exit request is recorded.
class ExitHookStartd : public Startd {
public:
    ExitHookStartd() : Startd(1) {}
    // Records the code instead of ending anything, so the test process lives on and can check what
    // was asked for.
    void exit(int code) override { exit_code = code; }
    // -1 means that no exit was requested. A test that expects a request sets it back first.
    int exit_code = -1;
};

// Gives each test a fresh startd, slots and log, with the step clock under the test's control. The
// run policy and the local machine exist only after a call of policy().
class NodeStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        slots.max_starters = 2000;
        table().setSlots(&slots);
        // The clock is shared by all steps of the process, so the former function is kept here and
        // put back in TearDown; otherwise later tests would run on the fake time.
        saved_clock = StartdStep::clock;
        StartdStep::clock = [] { return fake_now.load(); };
        fake_now = 1700000000;
    }
    void TearDown() override {
        // Must happen before the members are destroyed: slots is declared after d, so it goes
        // first, and the table inside d would be left with a pointer to a dead object.
        table().setSlots(nullptr);
        StartdStep::clock = saved_clock;
        // The machine stops being the local one before the test's reference to it is given back.
        StartdMachine::setLocal(nullptr);
        if (machine != nullptr) machine->rel_ref("test");
    }
    StarterTable& table() { return d.Starters; }
    // The local machine with a run policy of these expressions.
    void policy(const char* kill, const char* vacate, const char* suspend, const char* cont) {
        // The machine is made once per test and kept; a further call only gives it a new run
        // policy. This lets a loop change the expressions between passes over the same step.
        if (machine == nullptr) {
            machine = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("nodeP"));
            machine->get_ref("test");
            StartdMachine::setLocal(machine);
        }
        auto* p = new QvRunpolicy;
        p->kill_expr(string(kill));
        p->vacate_expr(string(vacate));
        p->suspend_expr(string(suspend));
        p->continue_expr(string(cont));
        machine->setCurrentRunpolicy(p);
    }

    // Members are destroyed in reverse order, so d outlives slots and log. TearDown relies on this
    // order when it detaches the slots.
    ExitHookStartd d;
    StarterSlots slots{"nodeT"};
    CallLog log;
    time_t (*saved_clock)() = nullptr;
    StartdMachine* machine = nullptr;
};

// Not a process of this machine: the usage pass matches nothing.
constexpr int NoSuchPid = 0x3ffffff0;

// Every row runs alone from a state word set by hand, so the rows do not depend on each other's
// order.
TEST_F(NodeStateTest, TheStateWordMovesAsTheOrdersSay) {
    using T = StarterTable;
    // One event on one starting word. For example, resume from 0x4700 must clear 0x4000, 0x400,
    // 0x200 and 0x100 and end at 0, whereas confirmDrain from 0x200 only adds 0x4000 and ends at
    // 0x4200.
    struct Case {
        const char* name;
        unsigned from;
        std::function<void(StarterTable&)> event;
        // The number of bad adapters and the value of resume_on_adapter_recovery. Together they
        // decide the SWTBL_ERROR rows: 0 adapters with recovery 1 leaves the word at 0, while 1
        // adapter, or recovery 0, gives 0x6200. The report is forced and the event posted in all
        // three.
        int bad_adapters, recovery;
        unsigned to;
        std::vector<const char*> traces;
        // Texts that must not appear. They tell apart rows that share a trace, such as a recovery
        // that was called but did not resume.
        std::vector<const char*> absent;
        bool forced;
        int posted;  // 0: nothing posted to the prestarter monitor
    } cases[] = {
        {"drain(OTHERS)", 0x2000, [](T& t) { t.drain(T::OTHERS); }, 0, 0, 0x4200, {"Got DRAIN command, type = 0.\n"},
         {"Already drained"}, true, T::POST_KILL},
        {"drain(DRAIN_CMD) on a confirmed node", 0x4000, [](T& t) { t.drain(T::DRAIN_CMD); }, 0, 0, 0x200,
         {"Got DRAIN command, type = 2.\n"}, {}, true, T::POST_KILL},
        {"confirmDrain", 0x200, [](T& t) { t.confirmDrain(); }, 0, 0, 0x4200,
         {"Drain state has been confirmed by the central manager\n"}, {}, false, 0},
        {"confirmDrain on a node not drained", 0x100, [](T& t) { t.confirmDrain(); }, 0, 0, 0x4100, {}, {}, false,
         0},
        {"drain(SWTBL_ERROR) with bad adapters", 0, [](T& t) { t.drain(T::SWTBL_ERROR); }, 1, 1, 0x6200,
         {"Got DRAIN command due to switch table unload error.\n", "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n"}, {},
         true, T::POST_KILL},
        {"drain(SWTBL_ERROR) without recovery", 0, [](T& t) { t.drain(T::SWTBL_ERROR); }, 0, 0, 0x6200,
         {"STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n"}, {}, true, T::POST_KILL},
        {"drain(SWTBL_ERROR) recoverable", 0, [](T& t) { t.drain(T::SWTBL_ERROR); }, 0, 1, 0,
         {"Got DRAIN command due to switch table unload error.\n"}, {"STARTD_DRAINED_ON_SWITCH_TABLE_ERROR"}, true,
         T::POST_KILL},
        {"second drain(OTHERS)", 0x6200, [](T& t) { t.drain(T::OTHERS); }, 0, 0, 0x4200,
         {"Already drained. DRAIN command ignored.\n"}, {}, false, 0},
        {"second drain(DRAIN_CMD)", 0x4200, [](T& t) { t.drain(T::DRAIN_CMD); }, 0, 0, 0x4200,
         {"Already drained. DRAIN command ignored.\n"}, {}, false, 0},
        {"second drain(SWTBL_ERROR)", 0x200, [](T& t) { t.drain(T::SWTBL_ERROR); }, 1, 0, 0x200,
         {"Already drained. DRAIN command ignored.\n"}, {"STARTD_DRAINED"}, false, 0},
        {"flush", 0x200, [](T& t) { t.flush(); }, 0, 0, 0x300, {"Got FLUSH command.\n"}, {}, true, T::POST_KILL},
        {"suspend", 0x4200, [](T& t) { t.suspend(); }, 0, 0, 0x4600, {"Got SUSPEND command.\n"}, {}, true, 0},
        {"resume of a drained, flushed, suspended node", 0x4700, [](T& t) { t.resume(); }, 0, 0, 0,
         {"Got RESUME command.\n"}, {}, true, T::POST_UPDATE},
        {"resume of a suspended node", 0x400, [](T& t) { t.resume(); }, 0, 0, 0, {"Got RESUME command.\n"}, {}, true,
         0},
        {"adapter recovery at 0x6200", 0x6200, [](T& t) { t.resumeStartdOnAdapterRecovery(); }, 0, 1, 0,
         {"Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=25088\n",
          "Resume Startd on Adapter Recovery.\n", "Got RESUME command.\n"},
         {}, true, T::POST_UPDATE},
        {"adapter recovery at 0x6300", 0x6300, [](T& t) { t.resumeStartdOnAdapterRecovery(); }, 0, 1, 0x6300,
         {"Global_Status=25344\n"}, {"Resume Startd on Adapter Recovery"}, false, 0},
        {"adapter recovery not allowed", 0x6200, [](T& t) { t.resumeStartdOnAdapterRecovery(); }, 0, 0, 0x6200, {},
         {"Resume Startd on Adapter Recovery"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table().setGlobalState(c.from);
        setBadAdapters(d, c.bad_adapters);
        d.resume_on_adapter_recovery = c.recovery;
        // Both marks start at 1 so that a wrong reset shows up in the rows without a resume.
        d.ioErrorReported = 1;
        d.swtblErrorReported = 1;
        // Clears what the previous row posted; otherwise a row that posts nothing would still find
        // the event set.
        table().prestartersEvent().reset(0);
        // Any value but 0 would do: a forced report brings Polls to 0, and the other rows must
        // leave the 3 alone.
        d.Polls = 3;
        // The counter runs on through all rows, so only the difference over this one event is
        // compared.
        const int forced = d.forced_updates.load();
        LogCapture cap(D_ALWAYS | D_FULLDEBUG | D_DAEMON);
        c.event(table());
        const std::string text = cap.take();
        // The whole word is compared, so a stray bit fails the row just as a missing one does.
        EXPECT_EQ(table().getGlobalStateInfo(), c.to);
        for (const char* t : c.traces) EXPECT_TRUE(has(text, t)) << t << "\n" << text;
        for (const char* t : c.absent) EXPECT_FALSE(has(text, t)) << t << "\n" << text;
        EXPECT_EQ(d.forced_updates.load() - forced, c.forced ? 1 : 0);
        EXPECT_EQ(d.Polls.load(), c.forced ? 0 : 3);
        // A resume posts only if the node was drained or flushed: from 0x4700 it posts
        // POST_UPDATE, from 0x400 nothing.
        EXPECT_EQ(table().prestartersEvent().is_posted() != 0, c.posted != 0);
        if (c.posted != 0) {
            EXPECT_EQ(table().prestartersEvent().getCode(), c.posted);
        }
        // Only a resume lets new errors be reported again.
        const bool resumed = has(text, "Got RESUME command.");
        EXPECT_EQ(d.ioErrorReported.load(), resumed ? 0 : 1);
        EXPECT_EQ(d.swtblErrorReported.load(), resumed ? 0 : 1);
    }
    setBadAdapters(d, 0);
    table().setGlobalState(0);
}

TEST_F(NodeStateTest, TheStartdsDrainsAndTheAdapterRecovery) {
    // The startd's two drain bodies, and the recovery they allow.
    Startd::drainStartd();
    // The same word that drain(OTHERS) gives: this drain needs no confirmation.
    EXPECT_EQ(table().getGlobalStateInfo(), 0x4200u);
    table().resume();
    d.resume_on_adapter_recovery = 1;
    // With recovery allowed, it is the one bad adapter that makes the drain below mark the node.
    setBadAdapters(d, 1);
    Startd::drainStartdOnSWTBLerror();
    EXPECT_EQ(table().getGlobalStateInfo(), 0x6200u);
    EXPECT_EQ(table().startdStateOk(), 0);
    // Recovery needs an empty list of bad adapters, so the list is cleared before the resume is
    // tried.
    setBadAdapters(d, 0);
    table().resumeStartdOnAdapterRecovery();
    EXPECT_EQ(table().getGlobalStateInfo(), 0u);
    EXPECT_EQ(table().startdStateOk(), 1);
}

// DRAIN_CMD sets 0x200 without 0x4000, and the node still accepts steps in that state. The
// confirmation adds 0x4000, and from then on startdStateOk() answers 0.
TEST_F(NodeStateTest, AnAdministratorsDrainStartsStepsUntilItIsConfirmed) {
    table().drain(StarterTable::DRAIN_CMD);
    EXPECT_EQ(table().startdStateOk(), 1);
    // The capture starts before the confirmation, so the text may hold more than the refusal;
    // has() therefore looks for a part of it.
    LogCapture cap(D_ALWAYS);
    table().confirmDrain();
    EXPECT_EQ(table().startdStateOk(), 0);
    EXPECT_TRUE(has(cap.take(), "JOB_START: Machine is Drained. Job refused.\n"));
    // The startd's own drain refuses at once.
    table().resume();
    table().drain(StarterTable::OTHERS);
    EXPECT_EQ(table().startdStateOk(), 0);
    table().resume();
    EXPECT_EQ(table().startdStateOk(), 1);
}

TEST_F(NodeStateTest, FlushSuspendAndResumeWorkOnTheStepsAfterTheTableLock) {
    // One step is the test process (its usage is gathered), one has no
    // starter (flush orders it too, suspend and resume skip it).
    Held a(&log, "n.1", static_cast<int>(getpid()));
    Held b(&log, "n.2", 0);
    ASSERT_EQ(table().addEntry(a.step), 1);
    ASSERT_EQ(table().addEntry(b.step), 1);
    // Taken after addEntry, so the table's own hold on the job is in the baseline and only
    // references leaked by the orders would show.
    const int refs = a.job->display_ref();
    log.take();

    table().flush();
    // The usage is gathered under the step's lock and only for the step with a live process. The
    // vacate orders follow for both steps with no lock held, since an order may take the locks
    // itself.
    EXPECT_EQ(log.take(), (Calls{"calc_job_usage [step]", "ckpt_and_vacate_order", "ckpt_and_vacate_order"}));
    table().suspend();
    // One entry, not two: the step with pid 0 is passed over.
    EXPECT_EQ(log.take(), (Calls{"suspend_order [step]"}));
    // A suspended node evaluates nothing.
    table().evaluate_situation();
    EXPECT_EQ(log.take(), Calls{});
    // The resume resumes, then evaluates at once.
    table().resume();
    EXPECT_EQ(log.take(), (Calls{"resume_order [step]", "evaluate_situation [step]"}));
    // A resume of a node that was not suspended touches no step.
    table().setGlobalState(StarterTable::FLUSHED);
    // The word holds FLUSHED but no suspend bit, so the resume has no step to wake and nothing to
    // evaluate.
    table().resume();
    EXPECT_EQ(log.take(), Calls{});
    EXPECT_EQ(a.job->display_ref(), refs);
    // -1 says that nobody holds the write lock, so each order gave it back.
    EXPECT_EQ(a.step->writeLockHolder(), -1);
    table().removeEntry(a.step);
    table().removeEntry(b.step);
}

TEST_F(NodeStateTest, APendingStepIsVerifiedEveryFiveMinutesOnlyWhileItHasAStarter) {
    Held p(&log, "p.1", NoSuchPid, StartdStep::STARTD_JOB_PENDING);
    // Held entered the pending state at this same fake time, so the ticks below are exact
    // distances from the start of the wait.
    const time_t entered = fake_now.load();
    ASSERT_EQ(table().addEntry(p.step), 1);
    log.take();
    struct Tick {
        time_t at;
        Calls calls;
    } ticks[] = {
        {entered + 300, {}},
        {entered + 301, {"processStatus [status]"}},
        {entered + 601, {}},
        {entered + 602, {"processStatus [status]"}},
    };
    // The limit is more than 300 seconds, and each verification starts the count again. 300 is not
    // enough, 301 verifies; 601 is again just 300 later, so the next one comes at 602.
    for (const Tick& t : ticks) {
        SCOPED_TRACE(t.at - entered);
        fake_now = t.at;
        LogCapture cap(D_FULLDEBUG | D_DAEMON);
        table().evaluate_situation();
        EXPECT_EQ(log.take(), t.calls);
        const std::string text = cap.take();
        // The pass names the starter at every tick, so a tick without calls was still visited and
        // not skipped.
        EXPECT_TRUE(has(text, "Evaluate_situation: doing pid " + std::to_string(NoSuchPid) + "\n")) << text;
        EXPECT_EQ(has(text, "Job step p.1 has been in pending state for more than 5 minutes. Verifying state with "
                            "schedd.\n"),
                  !t.calls.empty());
        EXPECT_EQ(has(text, "Step p.1 found in pending state, verifying status with schedd.\n"), !t.calls.empty());
    }
    // The first pass took the state's time as the pending time.
    EXPECT_EQ(p.step->pendingStateTimer(), static_cast<int>(entered + 602));

    // Tables not loaded: rejected with 29, never given the policy.
    p.step->tables_loaded = 0;
    // 903 is 602 + 301, the first second at which the step is due again.
    fake_now = entered + 903;
    {
        LogCapture cap(D_DAEMON);
        table().evaluate_situation();
        EXPECT_TRUE(has(cap.take(), "Step p.1 found in pending state for long time and Network tables are not built "
                                    "yet. Reject the Job.\n"));
    }
    EXPECT_EQ(log.take(), (Calls{"rejectJob(29)"}));
    // Under migration: neither verified nor evaluated.
    p.step->migrating(1);
    // Far beyond the next due time, so the silence comes from the migration and not from the
    // clock.
    fake_now = entered + 2000;
    table().evaluate_situation();
    EXPECT_EQ(log.take(), Calls{});
    p.step->migrating(0);
    // Without a starter (0, then -1): nothing at all.
    for (int pid : {0, -1}) {
        p.step->pid(pid);
        // Each round moves on by more than 300 seconds, so only the missing starter can keep the
        // step from being verified.
        fake_now += 1000;
        LogCapture cap(D_FULLDEBUG);
        table().evaluate_situation();
        EXPECT_EQ(log.take(), Calls{});
        EXPECT_FALSE(has(cap.take(), "Evaluate_situation: doing pid"));
    }
    table().removeEntry(p.step);
}

TEST_F(NodeStateTest, ThePolicyKillsAndVacatesAfterTheStepLockSuspendsAndResumesUnderIt) {
    // The step's own policy over the machine's expressions, by state.
    struct Case {
        // The state decides which expressions count: KILL for a vacated step, VACATE and then
        // CONTINUE for a suspended one, SUSPEND for a running one. Hence the suspended row with
        // both VACATE and CONTINUE true vacates and does not resume.
        int state;
        const char *kill, *vacate, *suspend, *cont;
        Calls calls;
    } cases[] = {
        {StartdStep::STARTD_JOB_VACATED, "T", "T", "T", "T", {"kill_job(0)"}},
        {StartdStep::STARTD_JOB_VACATED, "F", "T", "T", "T", {}},
        {StartdStep::STARTD_JOB_SUSPENDED, "T", "T", "F", "T", {"ckpt_and_vacate_order"}},
        {StartdStep::STARTD_JOB_SUSPENDED, "T", "F", "T", "T", {"resume_order [step]"}},
        {StartdStep::STARTD_JOB_SUSPENDED, "T", "F", "T", "F", {}},
        {StartdStep::STARTD_JOB_RUNNING, "T", "T", "T", "T", {"suspend_order [step]"}},
        {StartdStep::STARTD_JOB_RUNNING, "T", "T", "F", "T", {}},
        // The expressions see the machine's and the step's attributes.
        {StartdStep::STARTD_JOB_RUNNING, "F", "F", "cpus >= 0", "F", {"suspend_order [step]"}},
        {StartdStep::STARTD_JOB_KILLED, "T", "T", "T", "T", {}},
    };
    Held s(&log, "q.1", NoSuchPid);
    // The step's own evaluation runs, while the orders it leads to are still only recorded.
    s.step->real_policy = true;
    ASSERT_EQ(table().addEntry(s.step), 1);
    const int refs = s.job->display_ref();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + c.kill + " " + c.vacate + " " + c.suspend + " " + c.cont);
        policy(c.kill, c.vacate, c.suspend, c.cont);
        s.step->change_state(c.state);
        // Drops whatever the change of state recorded, so the comparison sees this pass alone.
        log.take();
        table().evaluate_situation();
        EXPECT_EQ(log.take(), c.calls);
        // A flag left behind would carry the decision of one case into the next pass.
        EXPECT_FALSE(s.step->isFlagSet(StartdStep::STEP_FLAG_POLICY_KILL | StartdStep::STEP_FLAG_POLICY_VACATE));
        EXPECT_EQ(s.job->display_ref(), refs);
    }
    // Unset expressions are F: nothing fires in any state.
    table().removeEntry(s.step);
}

// Uses a real child process, because the forced end sends a real signal and the test checks how
// the child died.
TEST_F(NodeStateTest, AKilledStarterThatLivesOnGetsSigkillOnceAfterTheGraceTime) {
    pid_t child = -1;
    // posix_spawn takes an array of char*, which string literals do not convert to, hence the
    // writable arrays.
    char sleep_bin[] = "/bin/sleep", secs[] = "120";
    char* argv[] = {sleep_bin, secs, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleep_bin, nullptr, nullptr, argv, environ), 0);
    Held s(&log, "k.1", child, StartdStep::STARTD_JOB_KILLED);
    const time_t killed = fake_now.load();
    ASSERT_EQ(table().addEntry(s.step), 1);
    // All expressions are true and still start no order: for a killed step only the grace time
    // counts.
    policy("T", "T", "T", "T");
    s.step->real_policy = true;
    // The limit itself is too early, one second more sends the signal, and a minute later it must
    // not be sent again.
    for (time_t after : {StartdStep::ForceKillGrace, StartdStep::ForceKillGrace + 1, StartdStep::ForceKillGrace + 60}) {
        SCOPED_TRACE(after);
        fake_now = killed + after;
        LogCapture cap(D_ALWAYS);
        table().evaluate_situation();
        const std::string text = cap.take();
        const bool now = after == StartdStep::ForceKillGrace + 1;
        EXPECT_EQ(has(text, "Forcing job k.1\n"), now) << text;
        EXPECT_EQ(has(text, "kill_starter: Sending signal 9 to starter " + std::to_string(child)), now) << text;
        int st = 0;
        if (now) {
            // Waits until the child has ended and reaps it. This is why the last round must not
            // ask for the child again.
            ASSERT_EQ(waitpid(child, &st, 0), child);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        } else if (after == StartdStep::ForceKillGrace) {
            // With WNOHANG, 0 means that the child exists and has not ended yet.
            EXPECT_EQ(waitpid(child, &st, WNOHANG), 0);
        }
    }
    // The guard: a step without a starter is never signalled.
    s.step->pid(-1);
    LogCapture cap(D_ALWAYS);
    // The table's pass normally holds this lock around the policy; calling the policy directly
    // means taking it here.
    s.step->lock("test", __LINE__);
    // Entering the state again starts a new grace time, so the forced end becomes due a second
    // time and reaches the check for a starter.
    s.step->change_state(StartdStep::STARTD_JOB_KILLED);
    fake_now += StartdStep::ForceKillGrace + 1;
    EXPECT_EQ(s.step->evaluate_situation(machine), 0);
    s.step->unlock("test", __LINE__);
    EXPECT_TRUE(has(cap.take(), "Called force_job, but no starter process active\n"));
    table().removeEntry(s.step);
}

TEST_F(NodeStateTest, AnExpressionThatCannotBeEvaluatedEndsThePassAndTheStartd) {
    struct Case {
        int state;
        // Four ways to fail: an unknown name, a syntax error, a division by zero and a sum of text
        // and number. Each stands in the expression that its state evaluates; the CONTINUE row
        // keeps VACATE at F because a suspended step asks that one first.
        const char *kill, *vacate, *suspend, *cont;
        const char* text;
    } cases[] = {
        {StartdStep::STARTD_JOB_VACATED, "no_such_attribute > 1", "F", "F", "F", "Can't evaluate machine boolean \"KILL\"\n"},
        {StartdStep::STARTD_JOB_SUSPENDED, "F", "(", "F", "F", "Can't evaluate machine boolean \"VACATE\"\n"},
        {StartdStep::STARTD_JOB_RUNNING, "F", "F", "1 / 0", "F", "Can't evaluate machine boolean \"SUSPEND\"\n"},
        {StartdStep::STARTD_JOB_SUSPENDED, "F", "F", "F", "\"a\" + 1", "Can't evaluate machine boolean \"CONTINUE\"\n"},
    };
    Held a(&log, "e.1", NoSuchPid);
    Held b(&log, "e.2", NoSuchPid);
    a.step->real_policy = b.step->real_policy = true;
    ASSERT_EQ(table().addEntry(a.step), 1);
    ASSERT_EQ(table().addEntry(b.step), 1);
    const int refs = a.job->display_ref();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        policy(c.kill, c.vacate, c.suspend, c.cont);
        a.step->change_state(c.state);
        b.step->change_state(c.state);
        // The table's pass lets the error through, holding nothing.
        try {
            table().evaluate_situation();
            // Reached only if nothing was thrown. It records the failure and lets the remaining
            // checks run.
            ADD_FAILURE() << "no error";
        } catch (const QvError& e) {
            EXPECT_EQ(std::string(e.message().data()), c.text);
        }
        // The error leaves the pass midway, so locks and references must be given back on that
        // path too; a lock kept here would block the next pass.
        EXPECT_EQ(a.step->writeLockHolder(), -1);
        EXPECT_EQ(b.step->writeLockHolder(), -1);
        EXPECT_EQ(a.job->display_ref(), refs);
        EXPECT_EQ(b.job->display_ref(), refs);
        EXPECT_FALSE(machine->lockedByThisThread());
        EXPECT_EQ(table().getLock().getWriteLockHolder(), nullptr);
        // The context tick explains it and asks the frame to end with 1.
        d.exit_code = -1;
        LogCapture cap(D_ALWAYS);
        // updateContext meets the same error in its own pass but does not let it out: the text
        // goes to the log, and the exit hook receives 1.
        d.updateContext();
        EXPECT_EQ(d.exit_code, 1);
        EXPECT_TRUE(has(cap.take(), c.text));
    }
    table().removeEntry(a.step);
    table().removeEntry(b.step);
}

TEST_F(NodeStateTest, VerifyStepsReportsReadyStepsWithAStarterAgain) {
    struct Row {
        const char* id;
        int pid;
        Status::state_code state;
        bool reported;
    } rows[] = {
        {"v.1", NoSuchPid, Status::STATE_READY, true},  {"v.2", NoSuchPid, Status::STATE_RUNNING, false},
        {"v.3", 0, Status::STATE_READY, false},         {"v.4", -1, Status::STATE_READY, false},
        {"v.5", NoSuchPid, Status::STATE_PENDING, false},
    };
    // Held is kept by pointer because a growing vector would copy it, and each copy's destructor
    // would give back the same job reference.
    std::vector<std::unique_ptr<Held>> held;
    for (const Row& r : rows) {
        held.push_back(std::make_unique<Held>(&log, r.id, r.pid));
        // Replaces the RUNNING status that Held set, as this status is what decides about the
        // report.
        held.back()->step->own_status.state(r.state);
        ASSERT_EQ(table().addEntry(held.back()->step), 1);
    }
    log.take();
    // Twice: nothing changed in between, the READY step is reported again.
    for (int pass = 0; pass < 2; ++pass) {
        table().verifySteps();
        // Only v.1 is both READY and has a starter: v.2 and v.5 fail on the status, v.3 and v.4 on
        // the pids 0 and -1.
        EXPECT_EQ(log.take(), (Calls{"processStatusAlways [status]"}));
    }
    // The entries leave the table while held still keeps the jobs, so each step pointer is valid
    // during its removal.
    for (auto& h : held) table().removeEntry(h->step);
}

}  // namespace
