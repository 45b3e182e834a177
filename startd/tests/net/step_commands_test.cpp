// The schedd's six orders for one step (53, 56, 89, 64, 95, 96) against a
// step in the starter table (its starter a peer on the starter's socket),
// one known only by its ended status file, an unknown one and ids that
// would name another file: the answers and what each order calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include "api/common/CkptOrderOutboundTransaction.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "job/DispatchUsage.h"
#include "job/EventUsage.h"
#include "job/StatusFile.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/CompleteJobInboundCommand.h"
#include "startd/InitiateExecInboundCommand.h"
#include "startd/JobPreemptCommand.h"
#include "startd/JobResumeCommand.h"
#include "startd/KillJobCommand.h"
#include "startd/Startd.h"
#include "startd/StartdCkptParms.h"
#include "startd/VacateJobCommand.h"
#include "RecordingStep.h"
#include "thread/tests/LogCapture.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and false comes back only after a failed test past the deadline.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A recording step whose preempt and unpreempt answer as asked.
class OrderedStep : public RecordingStep {
public:
    explicit OrderedStep(CallLog* log) : RecordingStep(log), log_(log) {}
    bool preempt_rc = false, unpreempt_rc = false;
    bool preempt() override {
        // The mark is added when the step's write lock is held at the moment of the call. It
        // doesn't say by which thread.
        log_->add(std::string("preempt") + (writeLockHolder() != -1 ? " [step]" : ""));
        return preempt_rc;
    }
    bool unpreempt() override {
        log_->add(std::string("unpreempt") + (writeLockHolder() != -1 ? " [step]" : ""));
        return unpreempt_rc;
    }

private:
    CallLog* log_;
};

// One connection: the request goes in, the handler's int answer comes out.
struct Wire {
    // Holds -1 once hangUp() has closed it, so that the destructor doesn't close the same number
    // twice.
    int peer = -1;
    QvStream* stream = nullptr;
    // The first end of the pair goes to the command through the stream, the second stays a bare
    // descriptor for the test. EXPECT is used because an ASSERT macro returns from its function,
    // which a constructor doesn't allow.
    Wire() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        stream = new QvStream(new FileDesc(sv[0]), 5);
    }
    ~Wire() {
        delete stream;
        if (peer >= 0) close(peer);
    }
    void send(const std::string& id) {
        // The temporary stream works on a duplicate, so peer stays open for hangUp() or answer().
        // Nobody reads yet: the id waits in the socket's buffer until the command runs later on
        // this same thread.
        QvStream o(new FileDesc(dup(peer)), 5);
        o.encode();
        // The length is passed along with the pointer, so the empty id travels as a string of
        // length 0.
        string s(id.data(), static_cast<int>(id.size()));
        EXPECT_TRUE(o.route(s) && o.endofrecord(TRUE));
    }
    // The peer goes before the answer.
    void hangUp() {
        // shutdown() acts on the connection itself and not just on this descriptor. What was sent
        // before stays readable at the other end, so a command can still read its id and fails
        // only when it answers.
        shutdown(peer, SHUT_RDWR);
        close(peer);
        peer = -1;
    }
    // The int the handler answered, or INT_MIN for none.
    int answer() {
        delete stream;
        stream = nullptr;
        QvStream in(new FileDesc(dup(peer)), 5);
        in.decode();
        int v = INT_MIN;
        // A failed read and an answer of INT_MIN would look the same, so INT_MIN can't serve as a
        // real answer in these tests.
        if (!in.route(v)) return INT_MIN;
        return v;
    }
};

// The makeStep hook is a plain function pointer, and a lambda stored there can't capture the
// fixture. It finds the current test's log through this pointer, which SetUp() sets anew each
// time.
CallLog* made_log = nullptr;

// Gives each test a Startd on a temporary directory with one running step, here.1.0, in its
// starter table and a Peer in the place of that step's starter. Tests send an order with run() and
// then compare its answer, the calls recorded in log and the captured log text. SetUp() replaces
// process-wide hooks and retry times, and TearDown() must put them back or the next test would
// inherit them.
class StepCommands : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        // Writing to a connection whose peer has gone raises SIGPIPE, which by default ends the
        // process. The tests that hang up before the answer need the write to fail with an error
        // instead.
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/qvsc_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        fs::create_directories(root + "/terminated");
        d.execute_dir.setExecuteDir(string(root.c_str()));
        d.execute_directory = string(root.c_str());
        d.Starters.setSlots(&slots);
        slots.max_starters = 8;
        made_log = &log;
        saved_make = StarterTable::makeStep;
        // Steps made by the table become recording steps that already bear the id gone.1.0 and a
        // completed state. A test that wants a step rebuilt therefore names its status file
        // gone.1.0.
        StarterTable::makeStep = [](int flags) -> StartdStep* {
            auto* s = new RecordingStep(made_log, flags);
            s->id(string("gone.1.0"));
            s->own_status.state(Status::STATE_COMPLETED);
            return s;
        };
        saved_source = QvNetProcess::communicationDirectorySource;
        comm = root;
        QvNetProcess::communicationDirectorySource = [] { return string(comm.c_str()); };
        // The retry times belong to the whole process. They are saved here and cut to a few
        // milliseconds so that a queue that has to try again doesn't hold up a test.
        saved_base = MachineQueue::retry_base_ms.load();
        saved_max = MachineQueue::retry_max_ms.load();
        MachineQueue::retry_base_ms = 5;
        MachineQueue::retry_max_ms = 20;

        job = new Job;
        job->get_ref("test");
        step = new OrderedStep(&log);
        step->id(string("here.1.0"));
        step->taskcount(1);
        step->own_status.state(Status::STATE_RUNNING);
        // This number and the socket name below must agree: pid 5150 gives /.5150_startd_sun in
        // the communication directory, which the hook above points at root.
        step->pid(5150);
        job->addStep(step);
        ASSERT_EQ(1, d.Starters.addEntry(step));
        ASSERT_TRUE(starter.listenUnix(root + "/.5150_startd_sun"));
        // Drops whatever the set-up itself recorded, so that the first calls() of a test shows
        // just what its order did.
        log.take();
    }
    void TearDown() override {
        // The step leaves the table while the test's reference on the job still stands, so the
        // pointer is valid here. After rel_ref() neither job nor step may be used.
        d.Starters.removeEntry(step);
        job->rel_ref("test");
        starter.stop();
        StarterTable::makeStep = saved_make;
        QvNetProcess::communicationDirectorySource = saved_source;
        MachineQueue::retry_base_ms = saved_base;
        MachineQueue::retry_max_ms = saved_max;
        // slots is declared after d and so is destroyed before it. Detaching it here keeps the
        // table from holding a pointer to a dead object while d is destroyed.
        d.Starters.setSlots(nullptr);
        fs::remove_all(root);
    }
    void statusFile(const char* dir, const char* id) {
        StatusFile f{string(id), string(dir)};
        ASSERT_EQ(StatusFile::STATUS_FILE_OK, f.create());
    }
    std::string terminated() const { return root + "/terminated"; }
    // The calls without the lock marks, but the step's.
    Calls calls() {
        Calls got = log.take();
        for (std::string& g : got) {
            // The step's mark is looked for before the text is cut at its first " [". For example,
            // "preempt [step]" is cut to "preempt" and gets " [step]" back, while a call with
            // other marks keeps its name alone.
            const bool step_lock = has(g, "[step]");
            g = g.substr(0, g.find(" [")) + (step_lock ? " [step]" : "");
        }
        return got;
    }
    template <class T>
    int run(const std::string& id, bool hang_up = false) {
        // The id is written first and the hang-up follows, so the command reads a whole request
        // and finds the peer gone only at its answer.
        Wire w;
        w.send(id);
        if (hang_up) w.hangUp();
        {
            // The inner block destroys the command before answer() deletes the stream that the
            // command was given by reference.
            T t(*w.stream, nullptr);
            t.do_command();
        }
        return hang_up ? INT_MIN : w.answer();
    }

    // Static because communicationDirectorySource is also a plain function pointer, whose lambda
    // can't reach the fixture's root.
    static inline std::string comm;
    // Declared ahead of the slots and the log, so it is destroyed after them.
    Startd d{1};
    StarterSlots slots{"nodeCmd"};
    CallLog log;
    std::string root;
    Job* job = nullptr;
    OrderedStep* step = nullptr;
    Peer starter;
    StartdStep* (*saved_make)(int) = nullptr;
    string (*saved_source)() = nullptr;
    int saved_base = 0, saved_max = 0;
};

// Each of these must be answered like an unknown step. An id becomes part of a path such as
// job_status.gone.1.0, where a slash would lead into another directory; "x..y" has the two dots
// without a slash.
const char* const kBadIds[] = {"", "a/b", "..", "x..y"};

TEST_F(StepCommands, KillAnswersByTheStatusFileAndAlwaysTerminates) {
    LogCapture cap(D_ALWAYS | D_COMMAND);
    // No status file exists yet, so the answer is 0 although the step is in the table and gets its
    // kill_job(1). The same order after statusFile() answers 1, which shows that the file alone
    // makes the difference.
    EXPECT_EQ(0, run<KillJobCommand>("here.1.0"));
    EXPECT_EQ(calls(), Calls{"kill_job(1)"});
    statusFile(root.c_str(), "here.1.0");
    EXPECT_EQ(1, run<KillJobCommand>("here.1.0"));
    EXPECT_EQ(calls(), Calls{"kill_job(1)"});
    EXPECT_TRUE(has(cap.take(), "@@@ KillJob stepid here.1.0\n"));
    // An unknown step: the table is still asked, and finds nothing.
    EXPECT_EQ(0, run<KillJobCommand>("other.1.0"));
    EXPECT_TRUE(has(cap.take(), "TERMINATE_JOB: Job other.1.0 can not be found"));
    for (const char* bad : kBadIds) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(0, run<KillJobCommand>(bad));
    }
    // The answer cannot go: the step is terminated all the same.
    run<KillJobCommand>("here.1.0", true);
    // The log was last emptied before the unknown and the bad ids. A single kill_job(1) here thus
    // also proves that none of those orders reached the step.
    EXPECT_EQ(calls(), Calls{"kill_job(1)"});
    EXPECT_TRUE(has(cap.take(), "TERMINATE_JOB: Job here.1.0 Cannot send ack."));
}

TEST_F(StepCommands, VacateFindsOrRebuildsTheStep) {
    LogCapture cap(D_ALWAYS | D_COMMAND | D_DAEMON);
    EXPECT_EQ(1, run<VacateJobCommand>("here.1.0"));
    EXPECT_EQ(calls(), Calls{"vacate_order(20)"});
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "@@@ VacateJob stepid here.1.0\n"));
    EXPECT_TRUE(has(text, "VACATE_JOB: Received vacate order for step here.1.0.\n"));
    // Known only by its ended file: rebuilt, answered 1, not vacated.
    statusFile(terminated().c_str(), "gone.1.0");
    EXPECT_EQ(1, run<VacateJobCommand>("gone.1.0"));
    const Calls rebuilt = calls();
    ASSERT_FALSE(rebuilt.empty());
    EXPECT_EQ(rebuilt.front(), "reconstruct(" + terminated() + "/job_status.gone.1.0)");
    // Just the first call is fixed, as the rebuilding may record more after it. What matters is
    // that no vacate is among them.
    for (const std::string& c : rebuilt) EXPECT_NE(c, "vacate_order(20)");
    EXPECT_TRUE(has(cap.take(), "VACATE_JOB: Step gone.1.0 can not be found in the Starter table.\n"));
    EXPECT_EQ(-1, run<VacateJobCommand>("none.1.0"));
    for (const char* bad : kBadIds) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, run<VacateJobCommand>(bad));
    }
    // Covers none.1.0 and the bad ids together: they neither vacated a step nor had one rebuilt.
    EXPECT_EQ(calls(), Calls{});
    // An answer that cannot go stops the order before the vacate.
    run<VacateJobCommand>("here.1.0", true);
    EXPECT_EQ(calls(), Calls{});
    EXPECT_TRUE(has(cap.take(), "VACATE_JOB: Job here.1.0 "));
}

// The three answers are 1 when the step is in the table and its starter is told, 2 when just a
// status file in terminated/ is found, and 0 when there is neither.
TEST_F(StepCommands, CompleteTellsTheStarterOrRebuildsATerminatedStep) {
    LogCapture cap(D_ALWAYS | D_COMMAND | D_DAEMON);
    EXPECT_EQ(1, run<CompleteJobInboundCommand>("here.1.0"));
    // The order reaches the starter through the step's queue and may arrive after the schedd has
    // its answer, hence the wait.
    EXPECT_TRUE(starter.next(CompleteJobCmd, 30000));
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "@@@ CompleteJob stepid here.1.0\n"));
    EXPECT_TRUE(has(text, "COMPLETE_JOB: received transaction from schedd for step here.1.0.\n"));
    statusFile(terminated().c_str(), "gone.1.0");
    EXPECT_EQ(2, run<CompleteJobInboundCommand>("gone.1.0"));
    text = cap.take();
    EXPECT_TRUE(has(text, "COMPLETE_JOB: Step gone.1.0 has already terminated.\n"));
    // Rebuilt with the hierarchical flag 0.
    EXPECT_TRUE(has(text, "Recontruct request is not from HIC .\n")) << text;
    EXPECT_EQ(0, run<CompleteJobInboundCommand>("none.1.0"));
    EXPECT_TRUE(has(cap.take(), "COMPLETE_JOB: Unable to locate job data for step none.1.0.\n"));
    for (const char* bad : kBadIds) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(0, run<CompleteJobInboundCommand>(bad));
    }
    // Counting starts after the queue has drained, so that a second order still waiting in it
    // would not be missed.
    ASSERT_TRUE(waitFor([&] { return step->unixStreamQueue()->queuedCount() == 0; }));
    int sent = 0;
    // The comparison adds 1 for each match. The order already taken by next() is still in this
    // list, so a total of 1 means that the later ids sent the starter nothing.
    for (const Received& r : starter.received()) sent += r.command == CompleteJobCmd;
    EXPECT_EQ(sent, 1);
}

TEST_F(StepCommands, InitiateExecutableTellsTheStarterOfAKnownStep) {
    LogCapture cap(D_ALWAYS | D_COMMAND | D_DAEMON);
    EXPECT_EQ(1, run<InitiateExecInboundCommand>("here.1.0"));
    EXPECT_TRUE(starter.next(InitiateExecCmd, 30000));
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "@@@ InitiateExec stepid here.1.0\n"));
    EXPECT_TRUE(has(text, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job here.1.0.\n"));
    EXPECT_EQ(-1, run<InitiateExecInboundCommand>("none.1.0"));
    EXPECT_TRUE(
        has(cap.take(), "EXEC_START: Unable to locate job data for step none.1.0. Can't contact starter.\n"));
}

TEST_F(StepCommands, PreemptAndResumeAnswerNothingAndRecordTheirEvents) {
    auto* usage = new DispatchUsage;
    usage->get_ref("test");
    step->dispatchUsage(usage);
    // The test lets go at once. From here the step's own reference keeps the usage record, which
    // the loop reads back through the step.
    usage->rel_ref("test");
    struct Case {
        bool resume;
        bool rc;
        int adapter;
        Calls want;
    } cases[] = {
        {false, false, 32, Calls{"preempt [step]"}},
        {false, true, 32, Calls{"preempt [step]", "vacate_order(20)"}},
        {false, true, 2, Calls{"preempt [step]"}},
        {true, false, 2, Calls{"unpreempt [step]"}},
        {true, true, 2, Calls{"unpreempt [step]", "vacate_order(20)"}},
    };
    // A vacate follows only when the step's method returns true. For a preemption the adapter type
    // counts as well: with true, type 32 is vacated and type 2 is not, while a resume is vacated
    // even with type 2. The wanted lists also expect the step's lock during preempt and unpreempt
    // but not during the vacate.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.resume) + " " + std::to_string(c.rc) + " " + std::to_string(c.adapter));
        step->preempt_rc = step->unpreempt_rc = c.rc;
        step->adapterType(c.adapter);
        LogCapture cap(D_ALWAYS | D_COMMAND | D_DAEMON);
        const int answered =
            c.resume ? run<JobResumeCommand>("here.1.0") : run<JobPreemptCommand>("here.1.0");
        EXPECT_EQ(answered, INT_MIN) << "nothing is answered";
        EXPECT_EQ(calls(), c.want);
        const std::string text = cap.take();
        EXPECT_TRUE(has(text, c.resume ? "@@@ JobResume stepid here.1.0\n" : "@@@ JobPreempt stepid here.1.0\n"));
        EXPECT_TRUE(has(text, c.resume ? "JOB_RESUME: received resume order for here.1.0\n"
                                       : "JOB_PREEMPT: received preemption order for here.1.0\n"));
        EXPECT_NE(step->dispatchUsage()->findEvent(c.resume ? "preempt_end" : "preempt_start"), nullptr);
    }
    LogCapture cap(D_ALWAYS);
    EXPECT_EQ(run<JobPreemptCommand>("none.1.0"), INT_MIN);
    EXPECT_EQ(run<JobResumeCommand>("none.1.0"), INT_MIN);
    const std::string text = cap.take();
    EXPECT_TRUE(has(text, "JOB_PREEMPT: Unable to locate job data for step none.1.0.\n"));
    EXPECT_TRUE(has(text, "JOB_RESUME: Unable to locate job data for step none.1.0.\n"));
    EXPECT_EQ(calls(), Calls{});
}

// A checkpoint order of the startd's own that is given up: a flush
// vacates the step, another order does not.
TEST_F(StepCommands, AnUndeliverableFlushVacatesTheStep) {
    struct Case {
        CkptParms::ckpt_type type;
        const char* step;
        Calls want;
    } cases[] = {
        {CkptParms::CKPT_AND_FLUSH, "here.1.0", Calls{"vacate_order(20)"}},
        {CkptParms::CKPT_AND_CONTINUE, "here.1.0", Calls{}},
        {CkptParms::CKPT_AND_FLUSH, "none.1.0", Calls{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + c.step);
        auto* p = new StartdCkptParms(CMD_FROM_STARTD);
        p->type = c.type;
        p->stepId = string(c.step);
        auto* t = new CkptOrderOutboundTransaction(p);
        // The test calls reInit() itself in place of a queue. Its own reference keeps the
        // transaction alive after DEQUEUE until the checks are done.
        t->get_ref("test");
        LogCapture cap(D_ALWAYS);
        // Three more tries, then the order is given up.
        for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_EQ(t->reInit(attempt), OutboundTransAction::RETRY);
        // As long as tries remain the step must be left alone, even for a flush.
        EXPECT_EQ(calls(), Calls{});
        EXPECT_EQ(t->reInit(4), OutboundTransAction::DEQUEUE);
        EXPECT_EQ(calls(), c.want);
        // The message depends on the step being in the table and not on the order's type: it is
        // expected for CKPT_AND_CONTINUE too, where nothing is vacated.
        EXPECT_EQ(has(cap.take(), "The checkpoint order for step here.1.0 cannot be sent.\n"),
                  std::string(c.step) == "here.1.0");
        t->rel_ref("test");
    }
}

// A step that leaves the table while its order is carried out: the
// lookup's reference keeps it until the order is done.
class LeavingStep : public RecordingStep {
public:
    LeavingStep(CallLog* log, Startd& d) : RecordingStep(log), d_(d) {}
    bool preempt() override {
        // The command calls preempt() with the step's lock held. The lock is given up for the
        // removal and taken again afterwards, because the caller still counts on holding it when
        // this returns.
        unlock(__PRETTY_FUNCTION__, __LINE__);
        d_.Starters.removeEntry(this);
        lock(__PRETTY_FUNCTION__, __LINE__);
        // Read after the table has dropped its reference: if the count hasn't moved, the step is
        // still held by the lookup.
        destroyed_when_left = destroyed.load();
        return true;
    }
    // Static, since the step itself is gone by the time the test reads it. The initial -1 can't
    // equal a real count, so a preempt() that never ran would be noticed.
    static inline int destroyed_when_left = -1;

private:
    Startd& d_;
};

TEST_F(StepCommands, AStepThatLeavesTheTableLivesUntilItsOrderIsDone) {
    auto* j = new Job;
    j->get_ref("test");
    auto* s = new LeavingStep(&log, d);
    s->id(string("leaving.1.0"));
    s->taskcount(1);
    s->own_status.state(Status::STATE_RUNNING);
    // With type 32 and a preempt() that returns true the command goes on to vacate, so the step is
    // used again after it has left the table.
    s->adapterType(32);
    j->addStep(s);
    ASSERT_EQ(1, d.Starters.addEntry(s));
    // From here the table holds the only reference.
    j->rel_ref("test");
    // The counter is shared by all recording steps, including those of earlier tests, so only its
    // change is compared.
    const int before = RecordingStep::destroyed.load();
    EXPECT_EQ(run<JobPreemptCommand>("leaving.1.0"), INT_MIN);
    // The step was alive after it left the table, and is gone with the order.
    EXPECT_EQ(LeavingStep::destroyed_when_left, before);
    EXPECT_EQ(RecordingStep::destroyed.load(), before + 1);
    log.take();
}

TEST_F(StepCommands, AnUnreadableStepIdEndsTheOrder) {
    struct Case {
        // The six commands are unrelated types to this table, so each is wrapped in a function
        // that builds it on the stream, runs it and destroys it.
        std::function<void(QvStream&)> run;
        const char* text;
    } cases[] = {
        {[](QvStream& s) { KillJobCommand(s, nullptr).do_command(); }, "TERMINATE_JOB: Cannot read sid\n"},
        {[](QvStream& s) { VacateJobCommand(s, nullptr).do_command(); }, "VACATE_JOB: Can't receive sid\n"},
        {[](QvStream& s) { CompleteJobInboundCommand(s, nullptr).do_command(); },
         "COMPLETE_JOB: Cannot read Step id."},
        {[](QvStream& s) { InitiateExecInboundCommand(s, nullptr).do_command(); }, "EXEC_START: Cannot read Step id."},
        {[](QvStream& s) { JobPreemptCommand(s, nullptr).do_command(); }, "JOB_PREEMPT: Cannot read step_id\n"},
        {[](QvStream& s) { JobResumeCommand(s, nullptr).do_command(); }, "JOB_RESUME: Cannot read step_id\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Wire w;
        // run() would send an id first. Here the peer leaves without sending a byte, so the very
        // first read of the command fails.
        w.hangUp();
        LogCapture cap(D_ALWAYS);
        c.run(*w.stream);
        EXPECT_TRUE(has(cap.take(), c.text));
        // An order whose id can't be read must end there, without touching the step that is in the
        // table.
        EXPECT_EQ(calls(), Calls{});
    }
}

}  // namespace
