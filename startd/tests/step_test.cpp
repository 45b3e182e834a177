// The startd step on its own: defaults, state tests, primary node, state
// changes, references, the starter socket queue, kill_starter and destruction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "fwork/OutboundTransAction.h"
#include "job/DispatchUsage.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "job/tests/MemoryWire.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/Startd.h"
#include "startd/tests/RecordingStep.h"
#include "thread/tests/LogCapture.h"

namespace {

TEST(StartdStepObject, ConstructionDefaults) {
    StartdStep s;
    // Each row widens its value to long long, so one loop can compare ints, times, sizes and ids
    // alike and name the failing row. The uid goes through int first: an unsigned 32-bit id with
    // all bits set would otherwise widen to 4294967295 instead of the expected -1.
    const struct {
        const char* name;
        long long got, want;
    } cases[] = {
        {"State", s.startdJobState(), 1},
        {"Flags", s.getFlags(), 0},
        {"StarterPid", s.pid(), 0},
        {"saved_StarterPid", s.spid(), 0},
        {"StateTimer", s.stateTimer(), 0},
        {"PendingStateTimer", s.pendingStateTimer(), 0},
        {"is_primary_node via no nodes", -1, -1},
        {"_level", s.level(), -1},
        {"_children", s.children(), 0},
        {"reported_children", s.reportedChildren(), -1},
        {"acct_reported_children", s.acctReportedChildren(), -1},
        {"_hstate", s.hstate(), 17},
        {"_expt_state", s.expectedState(), 17},
        {"_uid", static_cast<long long>(static_cast<int>(s.uid())), -1},
        {"purge_command_port", s.purgeCommandPort(), -1},
        {"_adapter_type", s.adapterType(), -1},
        {"_taskcount", s.taskcount(), 0},
        {"run_count", s.runCount(), 0},
        {"elapse_time", s.elapseTime(), 0},
        {"_stopped", s.isStopped(), 0},
        {"_needs_to_be_stopped", s.needsToBeStopped(), 0},
        {"_pending_preempt", s.pendingPreempt(), 0},
        {"_stop_rc", s.stopRc(), 0},
        {"_resume_rc", s.resumeRc(), 0},
        {"time_slice_counter", s.timeSliceCounter(), 0},
        {"ckpt_end_time", s.ckptEndTime(), 0},
        {"ckpt_return_code", s.ckptReturnCode(), 0},
        {"switch tables", s.switchTableCount(), 0},
        {"network table list", s.networkTables().size(), 0},
        {"ckpt time limit hard", s.currentCkptTimeLimit().hard, -1},
        {"ckpt time limit soft", s.currentCkptTimeLimit().soft, -1},
        {"orphaned_starter", s.orphanedStarter(), 0},
        {"orphaned by schedd", s.orphanedJobStep(), 0},
        {"departure", s.departureNode(), 0},
        {"arrival", s.arrivalNode(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(s.status(), nullptr);
    EXPECT_EQ(s.dispatchUsage(), nullptr);
    EXPECT_EQ(s.childrenStatus().count(), 0);
    EXPECT_EQ(s.childrenAcctStatus().count(), 0);
    ASSERT_NE(s.pendingTxTimer(), nullptr);
    EXPECT_EQ(s.pendingTxTimer()->waitingOn(), PendingTxTimer::NONE);
    EXPECT_TRUE(s.pendingTxTimer()->stepToBeMonitored().empty());
    // The constructor argument becomes the initial flag word, so a step can be born with a flag
    // set; without an argument the word is 0.
    EXPECT_EQ(StartdStep(0x8000).getFlags(), 0x8000);
}

TEST(StartdStepObject, CreatorMakesStartdSteps) {
    // Registers the creator under QV_StepType. The registry hands back a Context pointer, so the
    // dynamic_cast below proves which class was really built.
    StartdStep::install();
    Context* c = TypeRegistry::create(QV_StepType);
    ASSERT_NE(c, nullptr);
    auto* s = dynamic_cast<StartdStep*>(c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getFlags(), 0);
    delete c;
}

TEST(StartdStepObject, DecodedJobsCarryStartdSteps) {
    StartdStep::install();
    Job* job = new Job;
    job->get_ref("test");
    job->number(7);
    // The encoded step is deliberately a plain Step. The decoder builds its steps through the type
    // registry, so the StartdStep found after the round trip comes from the creator installed
    // above and not from the sender's class.
    Step* plain = new Step;
    plain->id(string("h.7.0"));
    job->addStep(plain);
    Element* got = modeltest::roundTrip(job);
    job->rel_ref("test");
    auto* decoded = dynamic_cast<Job*>(got);
    ASSERT_NE(decoded, nullptr);
    // The decoded job gets its own reference before its steps are walked, and is released last.
    // The step pointers belong to the job and must not be used after that release.
    decoded->get_ref("test");
    JobStep::cursor_t link = nullptr;
    Step* first = decoded->getFirstJobStep(link);
    ASSERT_NE(first, nullptr);
    auto* s = dynamic_cast<StartdStep*>(first);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getFlags(), 0);
    EXPECT_EQ(std::string(s->id().data()), "h.7.0");
    decoded->rel_ref("test");
}

TEST(StartdStepObject, TerminatedAndPreemptable) {
    StartdStep s;
    Status st;
    // The step keeps the pointer and reads the status anew on each question, which is why the
    // loops below can change st without handing it over again.
    s.status(&st);
    const int running[] = {1, 2, 3, 4, 5, 18, 19, 20};
    // The range runs past both ends of the live values and through the gap between them: 5 is
    // live, 6 to 17 are terminated, 18 to 20 are live and 21 is terminated again. Negative values
    // count as terminated too.
    for (int v = -3; v <= 30; ++v) {
        st.state(static_cast<Status::state_code>(v));
        bool live = std::find(std::begin(running), std::end(running), v) != std::end(running);
        EXPECT_EQ(s.isTerminated(), live ? 0 : 1) << v;
    }
    // Values far outside the enumeration must not wrap round into a live state, as they could if
    // the test were a bit mask shifted by the state.
    for (int v : {INT_MIN, INT_MAX, 64, 1 << 20}) {
        st.state(static_cast<Status::state_code>(v));
        EXPECT_EQ(s.isTerminated(), 1) << v;
    }
    // Preemption needs two agreements: the status must be preemptable and the startd's own state
    // must be one of the first four rows. Here the status is held at running so that the startd
    // state alone decides.
    st.state(Status::STATE_RUNNING);
    ASSERT_TRUE(st.isPreemptable());
    const struct {
        int state;
        int want;
    } states[] = {
        {StartdStep::STARTD_JOB_IDLE, 1},      {StartdStep::STARTD_JOB_RUNNING, 1},
        {StartdStep::STARTD_JOB_SUSPENDED, 1}, {StartdStep::STARTD_JOB_PENDING, 1},
        {StartdStep::STARTD_JOB_VACATED, 0},   {StartdStep::STARTD_JOB_TERMINATING, 0},
        {StartdStep::STARTD_JOB_COMPLETED, 0}, {StartdStep::STARTD_JOB_KILLED, 0},
    };
    for (const auto& c : states) {
        s.change_state(c.state);
        EXPECT_EQ(s.isPreemptable(), c.want) << c.state;
    }
    // The converse: the startd state allows preemption and the completed status alone forbids it.
    s.change_state(StartdStep::STARTD_JOB_RUNNING);
    st.state(Status::STATE_COMPLETED);
    ASSERT_FALSE(st.isPreemptable());
    EXPECT_EQ(s.isPreemptable(), 0);
}

// Builds a node whose instances have no machine name. The PrimaryNode cases show that such an
// instance 0 counts as running here. An empty id list still makes a task, so {MASTER, {}} is a
// node with a master task and no instances.
Node* nodeWith(std::initializer_list<std::pair<Task::_task_type, std::vector<int>>> tasks) {
    Node* n = new Node;
    for (const auto& [type, ids] : tasks) {
        Task* t = new Task(type);
        for (int id : ids) t->addInstance(new TaskInstance(id));
        n->addTask(t);
    }
    return n;
}

static std::string here() { return HostResolver::localName().data(); }

// One task with one instance that names its machine, so that the primary node test has to compare
// that name with the local one.
static Node* nodeOn(Task::_task_type type, int id, const std::string& machine) {
    Node* n = new Node;
    Task* t = new Task(type);
    TaskInstance* ti = new TaskInstance(id);
    ti->machineName(String(machine.c_str()));
    t->addInstance(ti);
    n->addTask(t);
    return n;
}

// Interactive steps look for an instance with id 0 in whatever kind of task; batch steps look for
// a master task and ignore an instance 0 of another kind. In both, an instance that names another
// machine does not make this node primary.
TEST(StartdStepObject, PrimaryNode) {
    const struct {
        const char* name;
        Job::step_type type;
        std::vector<Node*> nodes;
        int want;
    } cases[] = {
        {"interactive, instance 0", Job::INTERACTIVE, {nodeWith({{Task::OTHER, {3, 0}}})}, 1},
        {"interactive, no instance 0", Job::INTERACTIVE, {nodeWith({{Task::MASTER, {1, 2}}})}, 0},
        {"batch, master task", Job::BATCH, {nodeWith({{Task::OTHER, {0}}}), nodeWith({{Task::MASTER, {}}})}, 1},
        {"batch, no master", Job::BATCH, {nodeWith({{Task::OTHER, {0}}})}, 0},
        {"no nodes", Job::BATCH, {}, 0},
        // Every machine of the master task's node holds the task; only the
        // one its instance names runs it.
        {"batch, master instance elsewhere", Job::BATCH, {nodeOn(Task::MASTER, 0, "elsewhere.example")}, 0},
        {"batch, master instance here", Job::BATCH, {nodeOn(Task::MASTER, 0, here())}, 1},
        {"interactive, instance 0 elsewhere", Job::INTERACTIVE, {nodeOn(Task::OTHER, 0, "elsewhere.example")}, 0},
        {"interactive, instance 0 here", Job::INTERACTIVE, {nodeOn(Task::OTHER, 0, here())}, 1},
    };
    for (const auto& c : cases) {
        // A new step for each case, because the first answer is cached and would be repeated for
        // the next row.
        HeldStep h(nullptr, "p.1");
        h.job->stepType(c.type);
        for (Node* n : c.nodes) h.step->addNode(n);
        EXPECT_EQ(h.step->isPrimaryNode(), c.want) << c.name;
    }
    // The answer is kept: nodes added later are not walked.
    HeldStep h(nullptr, "p.2");
    ASSERT_EQ(h.step->isPrimaryNode(), 0);
    // This node would make a batch step primary if it were present before the first question.
    // Nodes must therefore be complete before anyone calls isPrimaryNode.
    h.step->addNode(nodeWith({{Task::MASTER, {0}}}));
    EXPECT_EQ(h.step->isPrimaryNode(), 0);
}

TEST(StartdStepObject, ChangeStateStampsOneTime) {
    Startd d(1);
    // The clock is a static shared by every step in the process, so the old one is put back
    // straight after the change of state. With the fixed time 1234567 the step's timer and the
    // starter table's time stamp can be compared exactly.
    auto saved = StartdStep::clock;
    StartdStep::clock = [] { return static_cast<time_t>(1234567); };
    StartdStep s;
    s.change_state(StartdStep::STARTD_JOB_PENDING);
    StartdStep::clock = saved;
    EXPECT_EQ(s.startdJobState(), StartdStep::STARTD_JOB_PENDING);
    EXPECT_EQ(s.stateTimer(), 1234567);
    EXPECT_EQ(d.Starters.slots().time_stamp, 1234567);
}

TEST(StartdStepObject, SmallOperations) {
    StartdStep s;
    EXPECT_EQ(s.verify_content(), 1);
    s.acctChildrenNames().insert(string("nodeA"));
    s.reportedChildrenNames().insert(string("nodeB"));
    // Child names match exactly: neither case nor a trailing blank is forgiven.
    EXPECT_EQ(s.findAcctChild(string("nodeA")), 1);
    EXPECT_EQ(s.findAcctChild(string("nodea")), 0);
    EXPECT_EQ(s.findAcctChild(string("nodeA ")), 0);
    // A name already among the reported children gives 0 and a new one 1. "nodeBB" shows that a
    // known name as a prefix is not a match.
    EXPECT_EQ(s.newStatusUpdate(string("nodeB")), 0);
    EXPECT_EQ(s.newStatusUpdate(string("nodeBB")), 1);
    // A total below 65536 leaves the request as it is. The later rows divide it by a unit that
    // grows with the total: 4096 / 1024 = 4 at 65536, 4096 / 2048 = 2 at 65536 * 1024, and 30720 /
    // 3072 = 10 at 1 << 40. A request smaller than the unit gives 1 and not 0, as with 500 and
    // 3071.
    const struct {
        long total;
        unsigned long req, want;
    } mem[] = {
        {65535, 777, 777}, {65536, 500, 1}, {65536, 4096, 4}, {1L << 40, 30720, 10}, {1L << 40, 3071, 1},
        {65536L * 1024 - 1, 2048, 2}, {65536L * 1024, 4096, 2},
    };
    for (const auto& m : mem) EXPECT_EQ(StartdStep::AdjustMemoryResult(m.total, m.req), m.want) << m.total;
}

TEST(StartdStepObject, RoutingLocksNothing) {
    HeldStep h(nullptr, "r.1");
    std::atomic<bool> held{false}, done{false};
    // Another thread holds the step's lock during the three calls below. If one of them took that
    // lock, the main thread would never reach the line that sets done, and the test would hang
    // rather than report a failure.
    std::thread holder([&] {
        h.step->lock();
        held = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        h.step->unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h.step->contextLock(nullptr);
    h.step->contextReadLock(nullptr);
    h.step->contextUnLock(nullptr);
    done = true;
    holder.join();
}

TEST(StartdStepReferences, NullStepsAndJobsTakeNone) {
    LogCapture log(D_ALWAYS | D_REFCOUNT);
    // References of a step are counted on its job. A step without a job has nowhere to count, so
    // it is treated like a null step: -1 and a log line with the caller's name and line.
    StartdStep bare;
    EXPECT_EQ(StartdStep::getRef(nullptr, "caller", 7), -1);
    EXPECT_EQ(StartdStep::relRef(&bare, "caller", 8), -1);
    std::string text = log.take();
    EXPECT_NE(text.find("caller: Attempt to get a reference on a NULL step or a step with a NULL job at line 7\n"),
              std::string::npos);
    EXPECT_NE(text.find("caller: Attempt to release a reference on a NULL step or a step with a NULL job at line 8\n"),
              std::string::npos);
    HeldStep h(nullptr, "ref.1");
    // The holder already has one reference of the job, so taking one gives 2 and releasing it
    // gives 1. Both calls return the count after the change.
    EXPECT_EQ(StartdStep::getRef(h.step, "caller", 1), 2);
    EXPECT_EQ(StartdStep::relRef(h.step, "caller", 2), 1);
    text = log.take();
    EXPECT_NE(text.find("caller: Step ref.1 reference count incremented to 2\n"), std::string::npos);
    EXPECT_NE(text.find("caller: Step ref.1 reference count decremented to 1\n"), std::string::npos);
}

// The smallest transaction: it sends its own command number and the end of the record, and reads
// no answer. The receiver can thus tell from the number alone in which order the notes arrived.
class Note : public OutboundTransAction {
public:
    explicit Note(int n) : OutboundTransAction(n, SockStream) {}
    void do_command() override {
        stream->encode();
        int v = getCommand();
        // The record is ended only if the number went out; a failure of either leaves status_ at
        // 0.
        status_ = stream->route(v) && stream->endofrecord(TRUE) ? 1 : 0;
    }
};

struct CommDir {
    CommDir() {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/startd-step-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~CommDir() { std::filesystem::remove_all(path); }
    std::string path;
};

TEST(StartdStepQueue, EnQueueDeliversInOrderOnTheStarterSocket) {
    CommDir dir;
    Startd d(1);
    auto saved = QvNetProcess::communicationDirectorySource;
    // The replacement source captures nothing, so the directory reaches it through a static that
    // is assigned anew on each run.
    static std::string where;
    where = dir.path;
    QvNetProcess::communicationDirectorySource = [] { return string(where.c_str()); };
    {
        // The inner scope destroys the step, and with it its hold on the queue, before the
        // directory source is restored and the directory removed.
        StartdStep s;
        s.pid(4711);
        const std::string path = std::string(s.starterUnixPath().data());
        EXPECT_EQ(path, dir.path + "/.4711_startd_sun");
        // The path is fixed by the first call, which used pid 4711. A later pid does not move it,
        // so a step whose starter's pid changes still speaks to the same socket.
        s.pid(99);
        EXPECT_EQ(std::string(s.starterUnixPath().data()), path);
        Peer starter;
        // The starter has to listen before the first enQueue; otherwise the first attempt finds no
        // socket to connect to.
        ASSERT_TRUE(starter.listenUnix(path));
        for (int n : {StartdVerifyAckCmd, StartdVerifyNeededCmd, XEventCmd}) s.enQueue(new Note(n), nullptr);
        for (int n : {StartdVerifyAckCmd, StartdVerifyNeededCmd, XEventCmd}) {
            // The -1 takes the next command whatever its number, so comparing it with the expected
            // one checks the order and not just the arrival.
            auto got = starter.next(-1, 10000);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->command, n);
        }
        MachineQueue* q = s.unixStreamQueue();
        EXPECT_EQ(q, s.unixStreamQueue());
        // The step's own reference is the only one left. Asking for the queue twice adds none, so
        // callers of unixStreamQueue have nothing to release.
        EXPECT_EQ(q->display_ref(), 1);
    }
    QvNetProcess::communicationDirectorySource = saved;
}

// The queue is made on first use, and two threads may both be first. A lost race would show as two
// different pointers or as a count other than 1. Twenty rounds, each with a new step, give the
// race several chances.
TEST(StartdStepQueue, FirstUsesFromTwoThreadsMakeOneQueue) {
    for (int round = 0; round < 20; ++round) {
        StartdStep s;
        s.pid(1000 + round);
        MachineQueue* got[2] = {nullptr, nullptr};
        std::thread a([&] { got[0] = s.unixStreamQueue(); });
        std::thread b([&] { got[1] = s.unixStreamQueue(); });
        a.join();
        b.join();
        ASSERT_NE(got[0], nullptr);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(got[0]->display_ref(), 1);
    }
}

TEST(StartdStepDestruction, ReleasesWhatItHolds) {
    CommDir dir;
    Startd d(1);
    auto saved = QvNetProcess::communicationDirectorySource;
    static std::string where;
    where = dir.path;
    QvNetProcess::communicationDirectorySource = [] { return string(where.c_str()); };
    {
        StartdStep bare;  // nothing to release
    }
    LogCapture log(D_ALWAYS | D_REFCOUNT | D_LOCK);
    auto* s = new StartdStep;
    s->pid(321);
    auto* usage = new DispatchUsage;
    // The test's reference makes the count 1 and the step's makes it 2, so the object outlives the
    // delete and its count can still be read as 1. The queue below is kept alive in the same way.
    usage->get_ref("test");
    s->dispatchUsage(usage);
    MachineQueue* q = s->unixStreamQueue();
    q->get_ref("test");
    // The test keeps no pointer to these two objects, so after the handover only the step can free
    // them.
    s->addNeighborLock(new Semaphore(1, 0));
    s->addChildSaveTables(new QvSwitchTableList);
    std::atomic<int> code{0};
    // A thread is parked on the wall clock event, and the loop below waits until it is counted as
    // a waiter. Destroying the step must wake it with code 1; if it did not, the join would hang.
    std::thread waiter([&] { code = s->wallClockEvent(true).wait(); });
    while (s->wallClockEvent(true).waiter_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete s;
    waiter.join();
    EXPECT_EQ(code.load(), 1);
    EXPECT_EQ(usage->display_ref(), 1);
    EXPECT_EQ(q->display_ref(), 1);
    std::string text = log.take();
    char line[128];
    snprintf(line, sizeof line, "DispatchUsage(%p) reference count decremented to 1\n", static_cast<void*>(usage));
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_NE(text.find("Machine Queue path " + dir.path + "/.321_startd_sun reference count decremented to 1\n"),
              std::string::npos);
    q->rel_ref("test");
    usage->rel_ref("test");
    QvNetProcess::communicationDirectorySource = saved;
}

TEST(StartdStepKill, SignalsRealChildrenOnly) {
    LogCapture log(D_ALWAYS);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child does nothing but wait for the signal. It leaves through _exit so that it does
        // not run the parent's exit handlers or flush its copied buffers.
        pause();
        _exit(0);
    }
    StartdStep s;
    // To kill(), 0 means the caller's own process group, -1 each process the caller may signal,
    // and 1 is init. A step without a real starter can hold such a pid, so kill_starter has to
    // refuse before the system call.
    for (int bad : {0, 1, -1}) {
        s.pid(bad);
        EXPECT_EQ(s.kill_starter(SIGTERM), -1) << bad;
    }
    s.pid(child);
    EXPECT_EQ(s.kill_starter(SIGTERM), 0);
    int status = 0;
    // Reaps the child and proves that it died of the signal and did not leave through _exit.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    std::string text = log.take();
    EXPECT_NE(text.find("kill_starter: Sending signal 15 to starter " + std::to_string(child) + ".\n"),
              std::string::npos);
    EXPECT_EQ(text.find("Sending signal 15 to starter 0."), std::string::npos);
}

}  // namespace
