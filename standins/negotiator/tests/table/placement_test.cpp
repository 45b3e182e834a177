// The stand-in's dispatch pass over its own table, in process: a parallel
// step whose node asks for N machines gets N free machines at once or none,
// the steps are served in arrival order, and one that asks for more machines
// than there are stays idle without holding up the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "standins/negotiator/CmTable.h"

namespace {

// One step of a job: serial (nodes 0) or parallel, its node asking for that
// many machines with the tasks on each, as the submit side builds it
// (nodes -1: parallel without a node).
struct StepAsk {
    int nodes = 0;
    int perNode = 1;
};

Job* makeJob(const std::string& id, time_t queued, const std::vector<StepAsk>& steps) {
    Job* j = new Job;
    j->get_ref("test");
    j->id(id.c_str());
    j->number(1);
    j->scheddHost("schedd1");
    j->queued(queued);
    for (size_t i = 0; i < steps.size(); ++i) {
        Step* s = new Step;
        s->id((id + "." + std::to_string(i)).c_str());
        s->insertState(Step::STATE_IDLE);
        if (steps[i].nodes != 0) s->mode(Step::PARALLEL);
        if (steps[i].nodes > 0) {
            Node* n = new Node;
            n->setInitiatorCount(steps[i].perNode);
            Task* t = new Task(Task::OTHER);
            for (int k = 0; k < steps[i].nodes * steps[i].perNode; ++k) t->addInstance(new TaskInstance(k));
            n->addTask(t);
            n->addTask(new Task(Task::MASTER));
            s->addNode(n);
        }
        j->addStep(s);
    }
    return j;
}

struct Table {
    CmTable t;
    explicit Table(int machines) {
        for (int i = 1; i <= machines; ++i) {
            CmTable::MachineEntry m;
            m.name = "pm" + std::to_string(i);
            t.addMachine(m);
        }
    }
    void add(Job* j) {
        t.addJob(j, "schedd1");
        j->rel_ref("test");
    }
    // One pass: the orders' step ids and machines; their steps are kept in
    // steps (one reference each) for a closer look.
    std::vector<std::pair<std::string, std::string>> pass(time_t now) {
        std::vector<std::pair<std::string, std::string>> out;
        for (CmTable::Order& o : t.pass(now, false)) {
            out.emplace_back(o.stepId, o.machine);
            steps.push_back(o.step);
        }
        return out;
    }
    ~Table() {
        for (Step* s : steps) s->rel_ref("CmTable copy");
    }
    std::vector<Step*> steps;
};

using Orders = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The dispatch data of a parallel step: every machine in the status set and
// in the node with the tasks per machine, each task instance on its
// machine, and the count of task instances with the master task's.
TEST(ParallelPlacement, TheNodeGetsItsMachinesAndEachTaskInstanceOne) {
    Table tb(4);
    tb.add(makeJob("pj1", 100, {{3, 2}}));
    ASSERT_EQ(tb.pass(200), (Orders{{"pj1.0", "pm1,pm2,pm3"}}));
    Step* s = tb.steps.front();
    EXPECT_EQ(s->mode(), Step::PARALLEL);
    EXPECT_EQ(s->dispatched(), 200);
    std::vector<std::string> status;
    UiLink<QvMachine>* ml = nullptr;
    for (QvMachine* m = s->getFirstMachine(ml); m; m = s->getNextMachine(ml)) status.push_back(m->name().data());
    EXPECT_EQ(status, (std::vector<std::string>{"pm1", "pm2", "pm3"}));
    UiLink<Node>* nl = nullptr;
    Node* n = s->getFirstNode(nl);
    ASSERT_NE(n, nullptr);
    std::vector<std::string> inNode;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = n->getFirstMachine(link); m; m = n->getNextMachine(link)) {
        inNode.push_back(m->name().data());
        UiLink<QvMachine>* ul = nullptr;
        NodeMachineUsage* u = n->machineUsage(*m, ul);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->count(), 2);
    }
    EXPECT_EQ(inNode, status);
    std::vector<std::string> onMachine;
    for (TaskInstance* ti : n->getAnyNonMasterTask()->instances()) onMachine.push_back(ti->machineName().data());
    EXPECT_EQ(onMachine, (std::vector<std::string>{"pm1", "pm1", "pm2", "pm2", "pm3", "pm3"}));
    EXPECT_EQ(s->totalTaskInstances(), 7);
}

// All or none, first come first served, over a table of arrivals.
TEST(ParallelPlacement, AllOrNoneInArrivalOrder) {
    struct Case {
        const char* what;
        int machines;
        std::vector<std::vector<StepAsk>> jobs;  // in arrival order
        Orders first;                            // the first pass's orders
        std::vector<std::string> skipped;        // journaled as not placeable
    } cases[] = {
        {"every machine at once", 3, {{{3, 1}}}, {{"pj1.0", "pm1,pm2,pm3"}}, {}},
        {"a serial step first takes one, the parallel one waits and so does the serial one behind it",
         3,
         {{{0, 1}}, {{3, 1}}, {{0, 1}}},
         {{"pj1.0", "pm1"}},
         {}},
        {"two parallel steps that fit together", 4, {{{2, 1}}, {{2, 1}}}, {{"pj1.0", "pm1,pm2"}, {"pj2.0", "pm3,pm4"}}, {}},
        {"the second parallel step waits for its machines", 3, {{{2, 1}}, {{2, 1}}}, {{"pj1.0", "pm1,pm2"}}, {}},
        {"more machines than the cluster has: idle, and the next step goes",
         2,
         {{{3, 1}}, {{0, 1}}},
         {{"pj2.0", "pm1"}},
         {"pj1.0"}},
        {"a parallel step without a node is not placeable", 2, {{{-1, 1}}, {{0, 1}}}, {{"pj2.0", "pm1"}}, {"pj1.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table tb(c.machines);
        int n = 0;
        for (const auto& steps : c.jobs) {
            ++n;
            tb.add(makeJob("pj" + std::to_string(n), 100 + n, steps));
        }
        EXPECT_EQ(tb.pass(200), c.first);
        EXPECT_EQ(tb.t.skippedSteps(), c.skipped);
    }
}

// A parallel step that waits gets all its machines once the step ahead of
// it ends, and the serial step behind it follows when a machine is free.
TEST(ParallelPlacement, AWaitingParallelStepGoesOnceItsMachinesAreFree) {
    Table tb(3);
    tb.add(makeJob("pj1", 101, {{0, 1}}));
    tb.add(makeJob("pj2", 102, {{3, 1}}));
    tb.add(makeJob("pj3", 103, {{0, 1}}));
    ASSERT_EQ(tb.pass(200), (Orders{{"pj1.0", "pm1"}}));
    tb.t.orderAnswered("pj1.0", 200, 1, 1, 200);
    EXPECT_EQ(tb.pass(201), Orders{});
    ASSERT_TRUE(tb.t.notice(JobCompletedCmd, "pj1.0", 200, "schedd1", "", 0, 1, 202));
    EXPECT_EQ(tb.pass(203), (Orders{{"pj2.0", "pm1,pm2,pm3"}}));
    tb.t.orderAnswered("pj2.0", 203, 1, 1, 203);
    EXPECT_EQ(tb.pass(204), Orders{});
    // The step ends: all three machines are free again.
    ASSERT_TRUE(tb.t.notice(JobCompletedCmd, "pj2.0", 203, "schedd1", "", 0, 1, 205));
    EXPECT_EQ(tb.pass(206), (Orders{{"pj3.0", "pm1"}}));
}

// A rejected start order frees every machine of the step.
TEST(ParallelPlacement, ARefusedOrderFreesAllTheMachines) {
    Table tb(2);
    tb.add(makeJob("pj1", 101, {{2, 1}}));
    ASSERT_EQ(tb.pass(200), (Orders{{"pj1.0", "pm1,pm2"}}));
    tb.t.orderAnswered("pj1.0", 200, -4, 0, 200);
    EXPECT_EQ(tb.pass(201), (Orders{{"pj1.0", "pm1,pm2"}}));
}
