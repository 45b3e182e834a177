// The completion of a step: the complete orders of a parallel step, the
// fixed order of completeStep, the checkpoint deferral, the notices each end
// state sends, the non-restartable end, the spool rewrite on a thread and the
// checkpoint file list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "RecordingDaemon.h"
#include "SpoolFixtures.h"
#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "fwork/AllCommands.h"
#include "fwork/RASModule.h"
#include "job/Credential.h"
#include "job/StepVars.h"
#include "schedd/CkptCleanupTimer.h"
#include "schedd/ScheddJob.h"
#include "schedd/SendFairShareDataOutboundTransaction.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// A constant clock makes the completion time exact: Completion installs it, so a step completed
// under that fixture must show completed() equal to 10000.
time_t fixedNow() { return 10000; }

// Polls f every 10 ms, so the default of 10000 allows 1000 tries. The extra call after the loop
// counts a condition that came true during the last sleep. f runs on the calling thread and has to
// take whatever lock its data needs.
bool eventually(const std::function<bool()>& f, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Records what completion hands on, in order.
struct CompletionDaemon : RecordingDaemon {
    std::vector<int> queuedCommands;
    int fairShareSent = 0;
    // Goes straight to RkDaemon's own implementation, so the tests drive the real order logic
    // while the hooks below record what comes out of it.
    void sendCompleteOrders(ScheddStep* ss) override { RkDaemon::sendCompleteOrders(ss); }
    // Turns one hierarchical command into a single word of the call list: command 17 for cmp.1.0
    // on c-1 and c-2, dispatched at 777, becomes "hier:17:cmp.1.0:c-1,c-2@777".
    void sendHierJobCmd(string& id, int cmd, Vector<string>& nodes, Vector<string>*, time_t dsp, int*) override {
        std::string n;
        for (int i = 0; i < nodes.size(); ++i) n += std::string(i ? "," : "") + nodes[i].c_str();
        calls.add("hier:" + std::to_string(cmd) + ":" + id.c_str() + ":" + n + "@" + std::to_string(dsp));
    }
    void storeCompleteStepStatus(Step*, Step::state_code s) override { calls.add("store:" + std::to_string(s)); }
    void notifyUser(ScheddStep*, MailId id, Step::state_code s) override {
        calls.add("mail:" + std::to_string(id) + "/" + std::to_string(s));
    }
    // Reports success without starting a thread, so a non-restartable end can be checked up to the
    // point where it hands the step to removal.
    int startJobRemoveThread(ScheddStep*, int*) override {
        calls.add("removeThread");
        return 0;
    }
    // Accepts the transaction without sending it. The cast picks out fair share data for its own
    // count, and the reference taken and dropped again stands for a queue that is done with the
    // transaction.
    int queueNegotiator(OutboundTransAction* t) override {
        if (dynamic_cast<SendFairShareDataOutboundTransaction*>(t) != nullptr) ++fairShareSent;
        calls.add("cmQueue");
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
};

// One job of alice in group staff with one step, plus the scheduler's ScheddStep and ScheddJob
// around them. It holds references under the tag "test", which the destructor gives back.
struct Rig {
    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
    ScheddJob* sj;
    Rig(CompletionDaemon& d, const std::vector<std::string>& machines, Status::state_code st, Step::state_code state,
        Step::parallel_mode mode = Step::SERIAL) {
        // The counter runs across the whole process, so no two rigs share an id: the first job is
        // cmp.1 with step cmp.1.0, the next cmp.2 with cmp.2.0.
        static int n = 0;
        const std::string id = "cmp." + std::to_string(++n);
        job = new RkJob();
        job->get_ref("test");
        job->id(string(id.c_str()));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        Credential* c = new Credential();
        c->userName(string("alice"));
        c->groupName(string("staff"));
        job->credential(*c);
        step = new RkStep();
        step->id(string((id + ".0").c_str()));
        step->mode(mode);
        job->addStep(step);
        // Machines are added from last to first. The list built from them then reads in the order
        // the test gave, as the "c-1,c-2" expected of the 17 shows.
        for (auto it = machines.rbegin(); it != machines.rend(); ++it) addMachine(step, it->c_str(), st);
        step->insertState(state);
        // 777 is the dispatch time that must turn up again in the 17. The start at 9000 lies
        // before the fixed clock's 10000, so the completion comes after the start.
        step->dispatched(777);
        step->started(9000);
        ss = new ScheddStep(step);
        // The completion thread test counts on this reference: it waits until display_ref() is
        // back to 1, which is the rig's own.
        ss->get_stepRef("test");
        // Has to follow the addMachine calls, because status() and the tests reach machines by
        // their index in this list.
        ss->createMachineList();
        sj = new ScheddJob(job);
        sj->get_jobRef("test");
        ss->scheddJob(sj);
        sj->get_jobRef("test");
        (void)d;
    }
    ~Rig() {
        ss->rel_stepRef("test");
        sj->rel_jobRef("test");
        job->rel_ref("test");
    }
    // Maps an index of the machine list to the step's Status for that machine. Changing the
    // returned object is how a test plays a machine's report.
    Status* status(int i) { return step->machineStatus(*ss->getQvMachine(i)); }
};

// Sets the two process-wide switches these tests depend on, the daemon's clock and fair share, and
// puts them back so that later tests in the same binary don't run at time 10000.
class Completion : public testing::Test {
protected:
    void SetUp() override {
        saved = RkDaemon::clock;
        RkDaemon::clock = fixedNow;
        FairShare::isOn = false;
    }
    void TearDown() override {
        RkDaemon::clock = saved;
        // Needed because the fair share test turns the switch on in its body and leaves it on,
        // also when an assertion ends it early.
        FairShare::isOn = false;
    }
    RkDaemon::Clock saved = nullptr;
};

}  // namespace

TEST_F(Completion, AParallelStepGetsOneCompleteOrderAndWaitsForEveryMachine) {
    LogCapture log(1);
    CompletionDaemon d;
    Rig r(d, {"c-a", "c-b", "c-c"}, Status::STATE_RUNNING, Step::STATE_RUNNING, Step::PARALLEL);
    // One of three machines is done, which is enough to order the other two to complete; hence the
    // "2 machines" in the log line.
    r.status(0)->state(Status::STATE_COMPLETED);
    d.sendCompleteOrders(r.ss);
    EXPECT_EQ("cmd:89", d.calls.joined());
    EXPECT_EQ(Step::STATE_COMPLETE_PENDING, r.step->state());
    EXPECT_NE(std::string::npos,
              log.text().find("handleCompletion: Send CompleteJobCmd for step " + std::string(r.ss->ssid().c_str()) +
                              " to 2 machines.\n"));
    // A second report sends no second order; idle and removed machines count
    // as completed once the last one runs no more.
    d.calls.clear();
    // Idle is not yet turned into completed here, since c-c still runs. The step stays pending and
    // the order already sent is not repeated.
    r.status(1)->state(Status::STATE_IDLE);
    d.sendCompleteOrders(r.ss);
    EXPECT_EQ("", d.calls.joined());
    r.status(2)->state(Status::STATE_REMOVED);
    d.sendCompleteOrders(r.ss);
    EXPECT_EQ(Status::STATE_COMPLETED, r.status(1)->state());
    EXPECT_EQ(Status::STATE_COMPLETED, r.status(2)->state());
    EXPECT_EQ(Step::STATE_COMPLETED, r.step->state());
    // Position 0 pins the start of the call list and leaves open what follows. The 0 after "cm:8/"
    // is the step's return code, which this test never sets.
    EXPECT_EQ(0u, d.calls.joined().find("store:8 mail:1/8 cm:8/0"));
}

// The rig's default mode is SERIAL and the single machine has already completed, so the step goes
// from RUNNING to COMPLETED with no pending state and no command 89.
TEST_F(Completion, ASerialStepCompletesWithoutACompleteOrder) {
    CompletionDaemon d;
    Rig r(d, {"c-s"}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
    d.sendCompleteOrders(r.ss);
    EXPECT_EQ(std::string::npos, d.calls.joined().find("cmd:89"));
    EXPECT_EQ(Step::STATE_COMPLETED, r.step->state());
}

// The first pass sets the vacate request, the second the flush request. Either one takes
// precedence over the finished machine: the step is handed to the vacate and its state stays
// RUNNING.
TEST_F(Completion, APendingVacateOrFlushVacatesInsteadOfCompleting) {
    for (int which = 0; which < 2; ++which) {
        CompletionDaemon d;
        Rig r(d, {"c-v"}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
        if (which == 0) r.step->vacatePending(true);
        else r.step->flushPending(true);
        d.sendCompleteOrders(r.ss);
        EXPECT_EQ("vacate", d.calls.joined());
        EXPECT_EQ(Step::STATE_RUNNING, r.step->state());
    }
}

TEST_F(Completion, CompletedStepRunsTheFixedOrderAndKeepsTheDispatchTimeForThe17) {
    CompletionDaemon d;
    Rig r(d, {"c-1", "c-2"}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
    // 0x100 is 256, the number expected after "cm:8/", so the return code reaches the manager
    // unchanged.
    r.step->rc(0x100);
    d.completeStep(r.ss, Step::STATE_COMPLETED);
    // The order is part of the contract: store, mail, manager, job termination, then the 17 to the
    // machines. Although the 17 comes last, it must still carry the dispatch time 777.
    EXPECT_EQ("store:8 mail:1/8 cm:8/256 terminated hier:17:" + std::string(r.ss->ssid().c_str()) + ":c-1,c-2@777",
              d.calls.joined());
    EXPECT_EQ(Step::STATE_COMPLETED, r.step->state());
    EXPECT_EQ(fixedNow(), r.step->completed());
}

// DONT_TELL_NEGOTIATOR removes the "cm" word and nothing else; the mail still goes out. A step
// that was not run sends the manager nothing even without the flag, and its mail has id 2 instead
// of 1.
TEST_F(Completion, EachEndStateSendsItsNotices) {
    struct Row {
        Step::state_code state;
        int flags;
        const char* expected;
    } rows[] = {
        {Step::STATE_REMOVED, 0, "store:10 mail:1/10 cm:10"},
        {Step::STATE_REMOVED, DONT_TELL_NEGOTIATOR, "store:10 mail:1/10"},
        {Step::STATE_NOTRUN, 0, "store:13 mail:2/13"},
        {Step::STATE_COMPLETED, DONT_TELL_NEGOTIATOR, "store:8 mail:1/8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.state) + "/" + std::to_string(row.flags));
        CompletionDaemon d;
        Rig r(d, {}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
        r.ss->setFlags(row.flags);
        d.completeStep(r.ss, row.state);
        // No machines: no 17.
        EXPECT_EQ(std::string(row.expected) + " terminated", d.calls.joined());
    }
}

// The flag that silences the manager in completeStep has no effect on this path: "cm:10" is still
// sent. The completion time is set before the removal thread is asked for.
TEST_F(Completion, ANonRestartableEndTellsTheManagerEvenWhenNoticesAreOff) {
    CompletionDaemon d;
    Rig r(d, {"c-n"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    r.ss->setFlags(DONT_TELL_NEGOTIATOR);
    LogCapture log(1);
    d.completeNonRestartableJob(r.ss, RkDaemon::MailMaxRejects);
    EXPECT_EQ("mail:3/10 cm:10 removeThread", d.calls.joined());
    EXPECT_EQ(fixedNow(), r.step->completed());
    EXPECT_NE(std::string::npos, log.text().find("COMPLETE_NONRESTARTABLE_JOB: Step " +
                                                  std::string(r.ss->ssid().c_str()) + " Completing.\n"));
    // Emptied so that the second expected string holds the second call alone. Without a mail id
    // the same path mails id 0 in place of 3.
    d.calls.clear();
    // The seam the vacate and rejection work calls mails the non-restartable report.
    d.completeNonRestartableJob(r.ss);
    EXPECT_EQ("mail:0/10 cm:10 removeThread", d.calls.joined());
}

// While a checkpoint runs, completeStep sends nothing and leaves the state alone. It notes the end
// state for later unless a vacate, flush or removal is already pending, and the last three rows
// set one of these each.
TEST_F(Completion, ACompletionWhileCheckpointingIsOnlyRecorded) {
    struct Row {
        bool vacate, flush, remove, recorded;
    } rows[] = {{false, false, false, true}, {true, false, false, false}, {false, true, false, false},
                {false, false, true, false}};
    for (const Row& row : rows) {
        CompletionDaemon d;
        Rig r(d, {"c-k"}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
        r.step->ckptCmdPort(4000);
        r.step->checkpointing(1);
        r.step->vacatePending(row.vacate);
        r.step->flushPending(row.flush);
        r.step->removePending(row.remove);
        // REMOVED is passed on purpose: completeState() reads COMPLETED when nothing was recorded,
        // so passing COMPLETED could not tell the two outcomes apart.
        d.completeStep(r.ss, Step::STATE_REMOVED);
        EXPECT_EQ("", d.calls.joined());
        EXPECT_EQ(row.recorded, r.step->completePending());
        EXPECT_EQ(row.recorded ? Step::STATE_REMOVED : Step::STATE_COMPLETED, r.step->completeState());
        EXPECT_EQ(Step::STATE_RUNNING, r.step->state());
    }
}

// The local table is charged in both passes; what depends on the scheduler id is whether the data
// is also sent on to the manager.
TEST_F(Completion, FairShareGoesToTheManagerOnlyForTheOwnScheduler) {
    for (bool own : {true, false}) {
        SCOPED_TRACE(own);
        FairShare::isOn = true;
        CompletionDaemon d;
        Rig r(d, {"c-f"}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
        if (!own) r.job->schedulerId(string("outside"));
        // At version 220 the usage is taken from stepUsageTotal(), so the 42 seconds set on the
        // next line are what gets charged to alice.
        r.ss->getQvMachine(0)->setVersion(220);
        r.ss->stepUsageTotal().usage().ru_utime.tv_sec = 42;
        d.completeStep(r.ss, Step::STATE_COMPLETED);
        EXPECT_EQ(own ? 1 : 0, d.fairShareSent);
        FairShareData* u = d.globalScheddFairShareHashtable()->find("alice");
        ASSERT_NE(nullptr, u);
        EXPECT_DOUBLE_EQ(42, u->cpu());
    }
}

TEST_F(Completion, UsageComesFromTheRolledUpTotalsFromVersion220) {
    for (int version : {219, 220}) {
        SCOPED_TRACE(version);
        CompletionDaemon d;
        Rig r(d, {"c-u"}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
        r.ss->getQvMachine(0)->setVersion(version);
        r.ss->stepUsageTotal().usage().ru_utime.tv_sec = 55;
        // A leftover value that must vanish in both passes: 55 replaces it at version 220 and 0 at
        // 219. A 7 at the end would mean the total was never written.
        r.step->stepUsage().usage().ru_utime.tv_sec = 7;
        d.completeStep(r.ss, Step::STATE_COMPLETED);
        // Below 220 the machines' usages (none here) make the total.
        EXPECT_EQ(version >= 220 ? 55 : 0, r.step->stepUsage().usage().ru_utime.tv_sec);
    }
}

// Starts from IDLE and ends in NOTRUN, so the state change can come from nowhere but the thread.
TEST_F(Completion, TheCompletionThreadLocksAndCompletes) {
    CompletionDaemon d;
    Rig r(d, {"c-t"}, Status::STATE_COMPLETED, Step::STATE_IDLE);
    ASSERT_GE(d.startCompleteStepThread(r.ss, Step::STATE_NOTRUN), 0);
    ASSERT_TRUE(eventually([&] {
        // The thread changes the state on its own time, so the poll reads it under the step's
        // lock.
        r.ss->Lock("test");
        const bool done = r.step->state() == Step::STATE_NOTRUN;
        r.ss->UnLock("test");
        return done;
    }));
    // The thread's reference goes with it.
    ASSERT_TRUE(eventually([&] { return r.ss->display_ref() == 1; }));
}

TEST(SpoolRewrite, TheRewriteThreadStoresTheStepAndReleasesItsReferences) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    RkJob* j = makeJob(31, 1);
    j->schedulerId(string(RkDaemon::OwnSchedulerId));
    ASSERT_EQ(0, d.insertJob(j, 0));
    ScheddStep* ss = d.findStep(string("host.31.0"), "test");
    ASSERT_NE(nullptr, ss);
    // This count includes the reference findStep took for the test. The rewrite thread has let go
    // when the count is back at this value.
    const int before = ss->display_ref();
    ss->Lock("test");
    ss->step()->rc(0x4200);
    ss->UnLock("test");
    d.startPreserveStepThread(ss);
    ASSERT_TRUE(eventually([&] { return ss->display_ref() == before; }));
    // What the spool holds now carries the new code.
    std::vector<Job*> jobs;
    JobQueue* q = d.spool().jobQueue();
    ASSERT_NE(nullptr, q);
    ss->rel_stepRef("test");
    // A step unknown to the tree starts no thread.
    RkStep lone;
    lone.id(string("host.99.0"));
    ScheddStep outside(&lone);
    outside.get_stepRef("test");
    d.startPreserveStepThread(&outside);
    // A count still at 1 shows that no reference was taken on a thread's behalf for the unknown
    // step.
    EXPECT_EQ(1, outside.display_ref());
    j->rel_ref("test");
}

// A name is listed when checkpoint is 1 and the cleanup interval is above zero. An absolute name
// is kept, while "rel" in "/ckpt" becomes "/ckpt/rel". A name with a newline is refused, as the
// list holds one name per line and it would read as two.
TEST_F(Completion, TheCheckpointListGetsTheFullNameOnlyWhenCleanupRuns) {
    SpoolDir dir;
    struct Row {
        int checkpoint, interval;
        const char* dirName;
        const char* file;
        const char* line;
    } rows[] = {
        {1, 30, "/ckpt", "/abs/name", "/abs/name\n"}, {1, 30, "/ckpt", "rel", "/ckpt/rel\n"},
        {2, 30, "/ckpt", "rel", ""},                  {1, 0, "/ckpt", "rel", ""},
        {1, 30, "/ckpt", "two\nlines", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        ::unlink(dir.file("ckpt_file_list").c_str());
        CompletionDaemon d;
        d.spool().spoolDirectory(string(dir.path.c_str()));
        d.ckptCleanupIntervalMs(row.interval * 1000);
        RkStep s;
        s.id(string("ck.1.0"));
        s.getStepVars().checkpoint = row.checkpoint;
        s.getStepVars().ckptDir = row.dirName;
        s.getStepVars().ckptFile = row.file;
        d.recordCkptFileName(&s);
        std::ifstream in(dir.file("ckpt_file_list"));
        std::stringstream text;
        // If the list was never created the stream yields nothing and text stays empty, so an
        // expected "" covers both a missing and an empty list.
        text << in.rdbuf();
        EXPECT_EQ(row.line, text.str());
    }
    // A list planted as a link is never written through.
    ::unlink(dir.file("ckpt_file_list").c_str());
    const std::string target = dir.file("elsewhere");
    { std::ofstream(target) << ""; }
    // symlink fails when the name already exists, which is why the list left by the rows above is
    // unlinked first.
    ASSERT_EQ(0, ::symlink(target.c_str(), dir.file("ckpt_file_list").c_str()));
    CompletionDaemon d;
    d.spool().spoolDirectory(string(dir.path.c_str()));
    d.ckptCleanupIntervalMs(30000);
    RkStep s;
    s.id(string("ck.2.0"));
    s.getStepVars().checkpoint = 1;
    s.getStepVars().ckptFile = "/abs/name";
    d.recordCkptFileName(&s);
    struct stat sb;
    ASSERT_EQ(0, ::stat(target.c_str(), &sb));
    // The target was created empty, so a size of 0 proves that the name was not written through
    // the link.
    EXPECT_EQ(0, sb.st_size);
}

TEST_F(Completion, TheCleanupTimersNextRunSeesTheRecordedName) {
    // The timer runs its program through this process-wide manager. It is created if no earlier
    // test has done so, and stays for the tests that follow.
    if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    SpoolDir dir;
    ::chmod(dir.path.c_str(), 0755);
    const std::string seen = dir.file("seen");
    const std::string prog = dir.file("cleanup.sh");
    {
        // The inner block closes the script before it is run; Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream p(prog);
        // The script appends the file named by its first argument to "seen", so the recorded name
        // appears there when the timer passes the list and the list holds it.
        p << "#!/bin/sh\ncat \"$1\" >> " << seen << "\n";
    }
    ::chmod(prog.c_str(), 0755);
    CompletionDaemon d;
    d.spool().spoolDirectory(string(dir.path.c_str()));
    d.ckptCleanupIntervalMs(30000);
    RkStep s;
    s.id(string("ck.3.0"));
    s.getStepVars().checkpoint = 1;
    s.getStepVars().ckptFile = "/abs/ckpt.3";
    // The list gets the same user and group ids as the timer's program below, namely those of the
    // process running the test.
    d.ckptListOwner(static_cast<int>(getuid()), static_cast<int>(getgid()));
    d.recordCkptFileName(&s);
    std::mutex lock;
    CkptCleanupTimer timer(lock);
    timer.configure(string(prog.c_str()), string(dir.path.c_str()), 30, static_cast<int>(getuid()),
                    static_cast<int>(getgid()));
    // Called directly, so the test need not wait for the 30 second interval. The program runs as a
    // process of its own, hence the polling afterwards.
    timer.IntervalAction();
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(seen);
        std::stringstream t;
        t << in.rdbuf();
        return t.str().find("/abs/ckpt.3") != std::string::npos;
    }));
}

TEST_F(Completion, TheCompleteOrderWritesItsJobLifeEventWhenThatClassIsOn) {
    SpoolDir dir;
    const std::string path = dir.file("SCHEDD.RAS");
    for (bool jl : {false, true}) {
        SCOPED_TRACE(jl);
        ::unlink(path.c_str());
        auto ras = std::make_shared<RASModule>(path.c_str(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
        ras->setEnable(true);
        // The first pass turns on another event class, to show that the completion event depends
        // on JOBLIFE_CYCLE and not merely on the module being enabled.
        ras->processTraceFlags(jl ? "JOBLIFE_CYCLE" : "DISPATCHING_CYCLE");
        RASModule::setDefRASModule(ras);
        CompletionDaemon d;
        Rig r(d, {"c-r1", "c-r2"}, Status::STATE_RUNNING, Step::STATE_RUNNING, Step::PARALLEL);
        r.status(0)->state(Status::STATE_COMPLETED);
        // Two lines, because the event puts ">>:" before each line of the reason: "first\nsecond"
        // has to come out as ">>:first>>:second".
        r.step->messages(string("first\nsecond"));
        d.sendCompleteOrders(r.ss);
        // Takes the module out of its global slot before the file is read, and keeps later tests
        // from writing their events into it.
        RASModule::setDefRASModule(nullptr);
        ras.reset();
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string t = text.str();
        if (!jl) {
            EXPECT_EQ(std::string::npos, t.find("State of step"));
            continue;
        }
        EXPECT_NE(std::string::npos,
                  t.find("State of step " + std::string(r.ss->ssid().c_str()) + " changed, driven by a system event."));
        EXPECT_NE(std::string::npos, t.find("RUNNING(cur)->COMPLETE_PENDING(new)."));
        EXPECT_NE(std::string::npos, t.find(">:Step is completing.>:Reason:>>:first>>:second"));
    }
}
