// The central manager's modification of steps (35) over a socket pair into
// an in-process daemon, and the primary machine of a step.
#include <gtest/gtest.h>

#include <functional>

#include "Fixtures.h"
#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "api/common/QvModifyParms.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "schedd/JobModifyInboundTransaction.h"
#include "sdo/Element.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// The peer name modify() sends under unless told otherwise. Rig registers the machine of this name
// as the negotiator's, and a modification arriving from another name is ignored.
constexpr const char* Cm = "jm-cm";
using M = QvModifyParms;

// Notes in calls what a modification sets off instead of doing it, so a test can compare both the
// actions and their order as one string.
struct ModifyDaemon : RecordingDaemon {
    // Background work has to end here: once the base destructor starts, virtual calls no longer
    // reach the overrides below.
    ~ModifyDaemon() override { stopBackgroundWork(); }
    void startPreserveStepThread(ScheddStep* ss) override { calls.add(std::string("preserve:") + ss->ssid().c_str()); }
    int queueStartd(OutboundTransAction* t, QvMachine* m) override {
        calls.add("startd:" + std::to_string(t->getCommand()) + ":" + m->name().c_str());
        // Stands in for the queue's hold on the transaction: taking and dropping one reference
        // frees a transaction that nobody else holds.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
};

// A step "jm.N.0" of one node: a master task on jm-a (instance 0) and a
// parallel task on jm-b and jm-c (instances 1 and 2), each task asking
// ConsumableCpus 1 unless bare.
struct ModStep {
    RkJob* job;
    RkStep* step;
    Task* master;
    Task* worker;
    Node* node;
    // With bare set neither task asks for a resource, so a test can tell a request that is newly
    // made from one that is updated. The job is inserted into the daemon last, when its step,
    // tasks and limits are complete.
    ModStep(RkDaemon& d, int number, bool bare = false, Job::step_type type = Job::BATCH) {
        job = makeJob(number, 1, type);
        job->id(string(("jm." + std::to_string(number)).c_str()));
        step = stepOf(job, 0);
        step->id(string(("jm." + std::to_string(number) + ".0").c_str()));
        step->mode(Step::PARALLEL);
        node = new Node();
        master = new Task(Task::MASTER);
        worker = new Task(Task::OTHER);
        auto inst = [](Task* t, int id, const char* m) {
            TaskInstance* ti = new TaskInstance(id);
            ti->machineName(String(m));
            t->addInstance(ti);
        };
        inst(master, 0, "jm-a");
        inst(worker, 1, "jm-b");
        inst(worker, 2, "jm-c");
        if (!bare) {
            // Spelled in lower case on purpose, unlike the worker's: an update must find the
            // request whatever its case and keep the spelling it already has.
            master->addResourceReq(String("consumablecpus"), 1);
            worker->addResourceReq(String("ConsumableCpus"), 1);
        }
        node->addTask(master);
        node->addTask(worker);
        // A request for the NODE_RESOURCES item to replace; it must be gone from the node
        // afterwards.
        node->addResourceReq(String("Old"), 5);
        step->addNode(node);
        // Only jm-a is added to the step as a running machine; jm-b and jm-c are merely looked up
        // by name.
        addMachine(step, "jm-a", Status::STATE_RUNNING);
        for (const char* m : {"jm-b", "jm-c"}) QvMachine::get_machine(m);
        step->insertState(Step::STATE_RUNNING);
        StepVars& v = step->getStepVars();
        // The limits and their reported copies start out equal, so a modification that moves only
        // one of the pair shows up.
        v.wallClockLimit.hard = v.reportedWallClockLimit.hard = 3600;
        v.wallClockLimit.soft = v.reportedWallClockLimit.soft = 1800;
        d.insertJob(job, 0);
    }
    // Drops the test's own reference to the job. The tests declare the daemon before the step, so
    // it still exists when this runs.
    ~ModStep() { job->rel_ref("test"); }
    std::string id() const { return step->id().c_str(); }
    StepVars& vars() { return step->getStepVars(); }
};

// Sends one modification of the steps with the items (type word, value).
void modify(const std::vector<std::string>& steps, const std::vector<std::pair<int, Element*>>& items,
            const char* peer = Cm) {
    QvModifyParms* p = new QvModifyParms(CMD_FROM_CM);
    // Keeps the parameters alive through the exchange; the matching release is at the end of the
    // function.
    p->get_ref("test");
    for (auto& s : steps) p->stepList.insert(String(s.c_str()));
    for (auto& it : items) p->addItem(it.first, it.second);
    // The sender gets no answer, whether the change was made or refused, so the tests judge the
    // outcome by the step, the recorded calls and the log.
    EXPECT_EQ(TransactionExchange::NoAnswer, exchange<JobModifyInboundTransaction>(peer, 238, [&](QvStream& c) {
                  c.route(static_cast<Element*>(p));
                  c.endofrecord(TRUE);
              }));
    p->rel_ref("test");
}

Element* I(int v) { return Element::allocate_int(v); }
Element* L(int64_t v) { return Element::allocate_int64(v); }
Element* S(const char* v) { return Element::allocate_string(String(v)); }

// The log capture is declared before the daemon, so it sees the daemon's messages from
// construction through destruction.
struct Rig {
    LogCapture log{D_ALWAYS | D_DAEMON | D_FULLDEBUG};
    ModifyDaemon d;
    Rig() { d.setNegotiatorQueue(new MachineQueue(), Machine::get_machine(Cm)); }
    // Searches everything logged since the rig was built, so a text left by an earlier
    // modification in the same test matches too.
    bool logged(const std::string& t) { return log.text().find(t) != std::string::npos; }
};

// Writes the requests as "name=amount" in list order, separated by blanks, so one comparison
// checks spelling, amounts, order and that nothing extra is there. No requests give an empty
// string.
std::string reqs(Task* t) {
    std::string out;
    for (int i = 0; i < t->resourceReqCount(); ++i)
        out += std::string(out.empty() ? "" : " ") + t->resourceName(i).c_str() + "=" +
               std::to_string(t->resourceAmount(i));
    return out;
}
std::string reqs(Node* n) {
    std::string out;
    for (int i = 0; i < n->resourceReqCount(); ++i)
        out += std::string(out.empty() ? "" : " ") + n->resourceName(i).c_str() + "=" +
               std::to_string(n->resourceAmount(i));
    return out;
}

}  // namespace

// Hard and soft limits start at 3600 and 1800 seconds. Adding 10 minutes is 600 seconds, giving
// 4200 and 2400, while WALL_CLOCK_LIMIT sets the seconds outright. A limit moves only if its own
// flag is in the type word, and a sum too large for 32 bits stops at 2147483647.
TEST(JobModify, WallClockItemsOverTheFlagCombinations) {
    struct Case {
        const char* what;
        int type;
        int64_t value;
        int64_t hard, soft;
        bool startd;
    } cases[] = {
        {"ten minutes on both, told to the startd",
         M::WCLIMIT_ADD_MIN | M::FLAG_HARD_WALL_CLOCK | M::FLAG_SOFT_WALL_CLOCK | M::FLAG_GANG_OR_API, 10, 4200, 2400,
         true},
        {"new hard limit only", M::WALL_CLOCK_LIMIT | M::FLAG_HARD_WALL_CLOCK, 7200, 7200, 1800, false},
        {"new soft limit only", M::WALL_CLOCK_LIMIT | M::FLAG_SOFT_WALL_CLOCK, 900, 3600, 900, false},
        {"no flag changes nothing", M::WCLIMIT_ADD_MIN, 10, 3600, 1800, false},
        {"beyond 32 bits", M::WCLIMIT_ADD_MIN | M::FLAG_HARD_WALL_CLOCK, int64_t(1) << 40, 2147483647, 1800, false},
    };
    int n = 10;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig for each case, so that the recorded calls hold this case alone.
        Rig r;
        ModStep s(r.d, n++);
        modify({s.id()}, {{c.type, L(c.value)}});
        EXPECT_EQ(c.hard, s.vars().wallClockLimit.hard);
        EXPECT_EQ(c.hard, s.vars().reportedWallClockLimit.hard);
        EXPECT_EQ(c.soft, s.vars().wallClockLimit.soft);
        EXPECT_EQ(c.soft, s.vars().reportedWallClockLimit.soft);
        // The startd is told only when FLAG_GANG_OR_API is set, and before the step is preserved.
        // The notice goes to jm-a, where the master task runs. The step is preserved even when no
        // limit changed.
        EXPECT_EQ(c.startd ? "startd:35:jm-a preserve:" + s.id() : "preserve:" + s.id(), r.d.calls.joined());
    }
}

TEST(JobModify, ConsumablesAndResourceLists) {
    Rig r;
    ModStep s(r.d, 30, true);
    modify({s.id()}, {{M::CONSUMABLE_CPUS, L(4)}});
    EXPECT_EQ("", reqs(s.master));  // the master task of a parallel step gets none made
    EXPECT_EQ("ConsumableCpus=4", reqs(s.worker));

    ModStep t(r.d, 31);
    // Memory is new to both tasks: the worker gets a request made for it, the master does not,
    // though its existing cpu request is updated.
    modify({t.id()}, {{M::CONSUMABLE_CPUS, L(6)}, {M::CONSUMABLE_MEMORY, L(512)}});
    EXPECT_EQ("consumablecpus=6", reqs(t.master));  // an existing one is updated, in any case
    EXPECT_EQ("ConsumableCpus=6 ConsumableMemory=512", reqs(t.worker));

    // A list that cannot be parsed leaves the earlier requests as they were.
    modify({t.id()}, {{M::RESOURCES, S("bad((")}});
    EXPECT_EQ("ConsumableCpus=6 ConsumableMemory=512", reqs(t.worker));
    // A good list replaces the worker's requests entirely: cpus and memory go, the zero amount is
    // dropped, and of the two Lic entries the first wins, leaving Lic=2. The master's requests are
    // not touched.
    modify({t.id()}, {{M::RESOURCES, S("Lic(2) Zero(0) Lic(3)")}});
    EXPECT_EQ("Lic=2", reqs(t.worker));
    EXPECT_EQ("consumablecpus=6", reqs(t.master));
    modify({t.id()}, {{M::RESOURCES, S("")}});
    EXPECT_EQ("", reqs(t.worker));
    modify({t.id()}, {{M::NODE_RESOURCES, S("A(1) B(2)")}});
    EXPECT_EQ("A=1 B=2", reqs(t.node));
}

TEST(JobModify, ClassPreemptablePriorityAndRefusals) {
    Rig r;
    ModStep s(r.d, 40);
    ModStep in(r.d, 41);
    ModStep sa(r.d, 42);
    in.vars().setFlag(StepVars::STEPVARS_FLAG_STAGE_IN_STEP);
    sa.vars().setFlag(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    s.step->queueSysPrio(7);
    for (ModStep* m : {&s, &in, &sa}) m->vars().jobClass = "small";
    // One message carries four items for three steps. A refusal concerns one item on one step: the
    // staging step has two items refused and logged, and the scale across step still gets its new
    // class.
    modify({s.id(), in.id(), sa.id()},
           {{M::JOB_CLASS, S("large")}, {M::STEP_PREEMPTABLE, I(0)}, {M::SYSPRIO, I(7)}, {M::ACCOUNT_NO, S("a42")}});
    EXPECT_STREQ("large", s.vars().jobClass.c_str());
    EXPECT_STREQ("small", in.vars().jobClass.c_str());
    EXPECT_STREQ("large", sa.vars().jobClass.c_str());
    EXPECT_EQ(0, s.step->preemptable());
    // A refused step keeps the value it had, here 1.
    EXPECT_EQ(1, in.step->preemptable());
    EXPECT_EQ(1, sa.step->preemptable());
    EXPECT_TRUE(r.logged("MODIFY: Cannot update JOB_CLASS from small to large for step " + in.id() + ".\n"));
    EXPECT_TRUE(r.logged("MODIFY: Cannot update PREEMPTABLE to 0 for data staging step " + in.id() + ".\n"));
    EXPECT_TRUE(r.logged("MODIFY: Cannot update PREEMPTABLE to 0 for scale across step " + sa.id() + ".\n"));
    // The current priority only fixes it.
    EXPECT_EQ(7, s.step->queueSysPrio());
    EXPECT_EQ(0, s.step->prevQueueSysPrio());
    EXPECT_TRUE(s.step->flagIsSet(Step::FLAG_SYSPRIO_FIXED));
    // A priority that differs from the current one moves the old value, 7, to the previous
    // priority.
    modify({s.id()}, {{M::SYSPRIO, I(9)}});
    EXPECT_EQ(9, s.step->queueSysPrio());
    EXPECT_EQ(7, s.step->prevQueueSysPrio());
    EXPECT_STREQ("a42", s.vars().account.c_str());
}

TEST(JobModify, BlockShapeClusterOptionDateAndTrace) {
    Rig r;
    ModStep s(r.d, 50);
    modify({s.id()}, {{M::WZ_SHAPE, S("2x3x4x5")}});
    EXPECT_EQ(2, s.step->shape().dim(0));
    EXPECT_EQ(5, s.step->shape().dim(3));
    EXPECT_EQ(0, s.step->blockSize());
    // Shape, size and block name displace one another: setting the size zeroes the dimensions and
    // makes the connectivity a mesh.
    modify({s.id()}, {{M::WZ_SIZE, I(128)}});
    EXPECT_EQ(128, s.step->blockSize());
    EXPECT_EQ(0, s.step->shape().dim(0));
    EXPECT_EQ(WZ3_MESH, s.step->shape().connectivity(0));
    // Set directly, with a fifth dimension of 9, so that naming a block can be seen to clear that
    // dimension as well.
    s.step->shape().setABCDE(1, 1, 1, 1, 9);
    s.step->shapeForm(1);
    modify({s.id()}, {{M::WZ_BLOCK, S("R00-M1")}});
    EXPECT_STREQ("R00-M1", s.step->blockName().c_str());
    EXPECT_EQ(0, s.step->blockSize());
    EXPECT_EQ(0, s.step->shape().dim(4));
    s.step->shape().setABCD(1, 2, 3, 4);
    // Connectivity alone must not disturb the dimensions, so the second one is still 2 afterwards.
    modify({s.id()}, {{M::WZ_CONNECTIVITY, S("torus")}, {M::STARTDATE, I(1800000000)}, {M::JOB_TRACE, I(3)},
                      {M::CLUSTER_OPTION, S("SCALE_ACROSS")}});
    EXPECT_EQ(2, s.step->shape().dim(1));
    EXPECT_EQ(1800000000, s.step->startDate());
    EXPECT_EQ(3, s.step->trace());
    // This is the same flag that makes a step refuse PREEMPTABLE 0 in the test above.
    EXPECT_TRUE(s.vars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS));
    modify({s.id()}, {{M::WZ_ROTATE, I(1)}});
    EXPECT_TRUE(s.vars().flagIsSet(StepVars::STEPVARS_FLAG_WZ_ROTATE));
}

TEST(JobModify, StepsInOrderFlagsCarryOnAndFilter) {
    Rig r;
    ModStep a(r.d, 60), c(r.d, 62);
    // Step 61 was never made. It is logged and skipped, and the step after it still gets its
    // limit, with the hard flag still in force.
    modify({a.id(), "jm.61.0", c.id()}, {{M::WALL_CLOCK_LIMIT | M::FLAG_HARD_WALL_CLOCK, L(100)}});
    EXPECT_EQ(100, a.vars().wallClockLimit.hard);
    EXPECT_EQ(100, c.vars().wallClockLimit.hard);
    EXPECT_TRUE(r.logged("MODIFY: Cannot find step jm.61.0. No modification will be done.\n"));
    EXPECT_EQ("preserve:" + a.id() + " preserve:" + c.id(), r.d.calls.joined());

    // Cleared so that the empty result below speaks for the second modification alone.
    r.d.calls.clear();
    modify({a.id()}, {{M::WALL_CLOCK_LIMIT | M::FLAG_HARD_WALL_CLOCK, L(5)}}, "jm-other");
    EXPECT_EQ(100, a.vars().wallClockLimit.hard);
    EXPECT_EQ("", r.d.calls.joined());
}

TEST(JobModify, NoPrimaryMachine) {
    Rig r;
    ModStep s(r.d, 70);
    // With no master task left a batch step has no primary machine: the startd notice is dropped
    // and logged, but the step is still preserved.
    s.master->taskType(Task::OTHER);
    s.worker->taskType(Task::OTHER);
    modify({s.id()}, {{M::WCLIMIT_ADD_MIN | M::FLAG_HARD_WALL_CLOCK | M::FLAG_GANG_OR_API, L(1)}});
    EXPECT_TRUE(r.logged("No primary machine is found for step " + s.id() + "\n"));
    EXPECT_EQ("preserve:" + s.id(), r.d.calls.joined());
}

TEST(PrimaryMachine, InteractiveBatchAndMasterWithoutInstances) {
    Rig r;
    struct Case {
        const char* what;
        Job::step_type type;
        std::function<void(ModStep&)> set;
        const char* machine;
    } cases[] = {
        {"interactive: instance 0", Job::INTERACTIVE, [](ModStep&) {}, "jm-a"},
        {"interactive: instance 0 in a later task", Job::INTERACTIVE,
         [](ModStep& s) {
             // Two instances numbered 0 now exist, on jm-a and jm-z. The earlier task wins, and
             // its type does not matter to an interactive step.
             s.master->taskType(Task::OTHER);
             TaskInstance* ti = new TaskInstance(0);
             ti->machineName(String("jm-z"));
             s.worker->addInstance(ti);
         },
         "jm-a"},
        {"batch: first instance of the master task", Job::BATCH,
         [](ModStep& s) {
             s.master->taskType(Task::OTHER);
             s.worker->taskType(Task::MASTER);
         },
         "jm-b"},
        {"batch: a master task without instances", Job::BATCH,
         [](ModStep& s) {
             // The only master task has no instances, and the search does not fall back to the
             // instances of other tasks.
             Task* t = new Task(Task::MASTER);
             s.node->addTask(t);
             s.master->taskType(Task::OTHER);
         },
         nullptr},
    };
    // The cases share one daemon, so each step needs a number of its own.
    int n = 80;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModStep s(r.d, n++, false, c.type);
        c.set(s);
        ScheddStep* ss = r.d.findStep(s.step->id(), "test");
        ASSERT_NE(nullptr, ss);
        QvMachine* m = ss->getPrimaryMachine();
        if (c.machine == nullptr) {
            EXPECT_EQ(nullptr, m);
        } else {
            ASSERT_NE(nullptr, m);
            EXPECT_STREQ(c.machine, m->name().c_str());
            // The machine comes back with a reference for the caller, as the step from findStep
            // does; both are released here.
            m->rel_ref("test");
        }
        ss->rel_stepRef("test");
    }
}
