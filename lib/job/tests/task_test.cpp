// Tasks and task instances travel with their node inside the step: every
// field both ways, and records of nodes without tasks keep their old form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/Node.h"
#include "job/Step.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "job/tests/MemoryWire.h"
#include "sdo/AttributeTable.h"

namespace {

// The fields of one instance. makeTask sets them and expectTasks compares them, so a field added
// here is tested once both functions handle it.
struct InstanceSpec {
    int id, state;
    const char* machine;
    std::vector<int> cpus;
    int mcm;
};
// The amount has to be 64 bits wide: int64_t{6} << 32 is 25769803776, which would come back as 0
// if a route kept just the low 32 bits.
struct ResourceSpec {
    const char* name;
    int64_t amount;
};
struct TaskSpec {
    Task::_task_type type;
    const char* executable;
    const char* arguments;
    std::vector<ResourceSpec> resources;
    std::vector<InstanceSpec> instances;
};

// Two tasks of several instances: a master task on one machine and a task
// of three instances on two, one of them not yet placed.
const std::vector<TaskSpec> two_tasks = {
    {Task::MASTER, "/bin/master", "-m 1", {{"ConsumableCpus", 1}}, {{0, 2, "tn-a.example", {0, 1}, 0}}},
    {Task::OTHER,
     "/usr/bin/work",
     "--size 3 \"quoted arg\"",
     {{"ConsumableMemory", int64_t{6} << 32}, {"ConsumableCpus", 4}},
     {{1, 3, "tn-a.example", {2}, 0}, {2, 3, "tn-b.example", {7, 8, 9}, 1}, {3, 0, "", {}, -1}}},
};

// Builds the task on the heap and returns it to the caller, who passes it on to Node::addTask. The
// instances are given to the task in the same way, and nothing made here is deleted here.
Task* makeTask(const TaskSpec& spec) {
    Task* t = new Task(spec.type);
    t->executable = spec.executable;
    t->arguments = spec.arguments;
    // The order counts, because expectTasks compares requirements by index. A repeated name would
    // change the earlier amount instead of adding an entry.
    for (const ResourceSpec& r : spec.resources) t->addResourceReq(string(r.name), r.amount);
    for (const InstanceSpec& i : spec.instances) {
        TaskInstance* ti = new TaskInstance(i.id);
        ti->state(i.state);
        ti->machineName(string(i.machine));
        for (int c : i.cpus) ti->cpuUsage().addCpu(c);
        ti->cpuUsage().mcm(i.mcm);
        t->addInstance(ti);
    }
    return t;
}

// A failed ASSERT returns from this helper alone, not from the test that called it. The size
// checks guard the indexing that follows: without them a list that came back short would be read
// past its end.
void expectTasks(Node* n, const std::vector<TaskSpec>& want) {
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->tasks().size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("task " + std::to_string(k));
        Task* t = n->tasks()[k];
        const TaskSpec& w = want[k];
        EXPECT_EQ(t->taskType(), w.type);
        EXPECT_STREQ(t->executable.c_str(), w.executable);
        EXPECT_STREQ(t->arguments.c_str(), w.arguments);
        ASSERT_EQ(t->resourceReqCount(), static_cast<int>(w.resources.size()));
        for (int r = 0; r < t->resourceReqCount(); ++r) {
            EXPECT_STREQ(t->resourceName(r).c_str(), w.resources[static_cast<size_t>(r)].name);
            EXPECT_EQ(t->resourceAmount(r), w.resources[static_cast<size_t>(r)].amount);
        }
        ASSERT_EQ(t->instances().size(), w.instances.size());
        for (size_t i = 0; i < w.instances.size(); ++i) {
            SCOPED_TRACE("instance " + std::to_string(i));
            TaskInstance* ti = t->instances()[i];
            const InstanceSpec& wi = w.instances[i];
            EXPECT_EQ(ti->id(), wi.id);
            EXPECT_EQ(ti->state(), wi.state);
            EXPECT_STREQ(ti->machineName().c_str(), wi.machine);
            // The cpus are copied into a vector so that number and order are compared at once; {7,
            // 8, 9} must not come back as {7, 9, 8}.
            std::vector<int> cpus;
            for (int c : ti->cpuUsage().cpus()) cpus.push_back(c);
            EXPECT_EQ(cpus, wi.cpus);
            EXPECT_EQ(ti->cpuUsage().mcm(), wi.mcm);
        }
    }
}

// Returns a step that already holds one reference, labelled test. The caller gives it back with
// rel_ref under the same label instead of deleting the step.
Step* stepWithTasks(const std::vector<TaskSpec>& tasks) {
    Step* s = new Step();
    s->get_ref("test");
    s->id(string("tn.1.0"));
    Node* n = new Node();
    n->name(string("tasks node"));
    n->index(0);
    for (const TaskSpec& t : tasks) n->addTask(makeTask(t));
    s->addNode(n);
    // A second node without tasks keeps none.
    Node* empty = new Node();
    empty->index(1);
    s->addNode(empty);
    return s;
}

TEST(TaskRouting, EveryTaskAndInstanceFieldTravelsWithTheStep) {
    // The plain routes, the schedd's spool and the history file.
    const RouteFlag_t routes[] = {0, 0x26000000, Step::HistoryRoute};
    for (RouteFlag_t route : routes) {
        SCOPED_TRACE(route);
        // The step is built anew for each route, so one pass leaves nothing behind for the next.
        Step* sent = stepWithTasks(two_tasks);
        Element* got = modeltest::roundTrip(sent, route);
        Step* back = dynamic_cast<Step*>(got);
        ASSERT_NE(back, nullptr);
        // The test takes its own reference on the decoded step and gives it back at the end of the
        // pass, as it does for the one it sent.
        back->get_ref("test");
        // link is the cursor of the walk: getFirstNode sets it and getNextNode moves it on, here
        // past two nodes to a null result.
        UiLink<Node>* link = nullptr;
        expectTasks(back->getFirstNode(link), two_tasks);
        Node* second = back->getNextNode(link);
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(second->tasks().empty());
        EXPECT_EQ(back->getNextNode(link), nullptr);
        // masterTask() must give the very object held by the decoded step's first node, not an
        // equal copy. getFirstNode starts the walk over, although link has already reached the
        // end.
        EXPECT_EQ(back->masterTask(), back->getFirstNode(link)->tasks()[0]);
        back->rel_ref("test");
        sent->rel_ref("test");
    }
}

TEST(TaskRouting, ANodeWithoutTasksWritesItsOldFormAndAnOldRecordDecodes) {
    using modeltest::ints;
    // The node is used through a reference but lives on the heap, so it is released by the rel_ref
    // at the end and not by leaving the scope.
    Node& n = *new Node();
    n.get_ref("test");
    n.name(string("n0"));
    n.index(4);
    modeltest::MemoryWire w;
    ASSERT_TRUE(n.route(*w.out));
    w.reader();
    const std::string body = w.body();
    // The attribute number must not appear at all, not even with an empty array, so an empty task
    // list adds no bytes to the record.
    EXPECT_EQ(body.find(ints({QV_VarNodeTasks})), std::string::npos);

    // The same record adding a task of no instances: only the task entry
    // is new, after the node's others.
    n.addTask(makeTask({Task::OTHER, "/bin/x", "", {}, {}}));
    modeltest::MemoryWire w2;
    ASSERT_TRUE(n.route(*w2.out));
    w2.reader();
    const std::string with = w2.body();
    ASSERT_GT(with.size(), body.size());
    // Both records close with a 4-byte end mark. They agree up to the shorter one's mark, and the
    // task entry starts where that mark stood. The 8 bytes compared next are two ints, the
    // attribute number and the array type.
    EXPECT_EQ(with.substr(0, body.size() - 4), body.substr(0, body.size() - 4));
    EXPECT_EQ(with.substr(body.size() - 4, 8), ints({QV_VarNodeTasks, QV_ArrayType}));
    // Instances follow the same rule as tasks: an empty list is not written.
    EXPECT_EQ(with.find(ints({QV_VarTaskInstances})), std::string::npos);

    // The old record decodes into a node without tasks.
    modeltest::RawRecord old(body);
    Element* got = nullptr;
    // got is null, so the decoder makes the object itself from the type at the head of the record.
    ASSERT_TRUE(Element::route_decode(old.stream(), got));
    Node* back = dynamic_cast<Node*>(got);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name().c_str(), "n0");
    EXPECT_EQ(back->index(), 4);
    EXPECT_TRUE(back->tasks().empty());
    Element::discard(got);
    n.rel_ref("test");
}

// A node as a decoder from before tasks travelled knows it: name and index.
struct NodeBefore : Context {
    string name;
    int index = 0;
    QV_Type sub_type() const override { return QV_NodeType; }
    static const AttributeTable& table() {
        // The local static is built once, on first use, and shared by the NodeBefore objects after
        // that.
        static const AttributeTable t = AttributeTable::of<NodeBefore, Context>(
            attr<&NodeBefore::name>(QV_VarNodeName, "name"), attr<&NodeBefore::index>(QV_VarNodeIndex, "index"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
};

TEST(TaskRouting, ADecoderThatKnowsNoTasksSkipsThem) {
    Node& n = *new Node();
    n.get_ref("test");
    n.name(string("n1"));
    n.index(7);
    for (const TaskSpec& t : two_tasks) n.addTask(makeTask(t));
    modeltest::MemoryWire w;
    ASSERT_TRUE(n.route(*w.out));
    NodeBefore& before = *new NodeBefore();
    before.get_ref("test");
    // With into already set, the decoder fills this object instead of making a Node for
    // QV_NodeType.
    Element* into = &before;
    QvStream& in = w.reader();
    ASSERT_TRUE(Element::route_decode(in, into));
    EXPECT_STREQ(before.name.c_str(), "n1");
    EXPECT_EQ(before.index, 7);
    // Nothing of the record is left unread.
    int next = 0;
    // This read has to fail. If skipping stopped short inside the nested tasks, the bytes left
    // over would be read as an int and the call would succeed.
    EXPECT_FALSE(in.route(next));
    before.rel_ref("test");
    n.rel_ref("test");
}

TEST(TaskRouting, ResourceAmountsFollowTheirNamesAndMustPairWithThem) {
    Task t;
    t.addResourceReq(string("ConsumableCpus"), 2);
    t.addResourceReq(string("ConsumableMemory"), 100);
    // A repeated name replaces the amount and keeps its place: 2 and then 3 for ConsumableCpus
    // leaves two entries in all, with 3 at index 0.
    t.addResourceReq(string("ConsumableCpus"), 3);
    ASSERT_EQ(t.resourceReqCount(), 2);
    EXPECT_STREQ(t.resourceName(0).c_str(), "ConsumableCpus");
    EXPECT_EQ(t.resourceAmount(0), 3);
    EXPECT_EQ(t.resourceAmount(1), 100);

    // A peer's task with two names and one amount is refused.
    using modeltest::ints;
    const std::string names = ints({QV_VarTaskResourceNames, QV_ArrayType, QV_StringType, 2}) +
                              sdotest::xstr("a") + sdotest::xstr("b");
    // The one amount, 5, is 64 bits wide and so takes two ints, the high word 0 first. The record
    // below is closed by its end mark as usual, so the uneven pairing is what makes decoding fail.
    const std::string amounts = ints({QV_VarTaskResourceAmounts, QV_ArrayType, QV_Int64Type, 1, 0, 5});
    modeltest::RawRecord bad(ints({QV_TaskType}) + names + amounts + ints({0}));
    Element* got = nullptr;
    EXPECT_EQ(Element::route_decode(bad.stream(), got), 0);
    EXPECT_EQ(got, nullptr);
}

TEST(TaskRouting, ANodesRequirementsTravelWithItAndAreFoundByNameCaseAside) {
    using modeltest::ints;
    Node& n = *new Node();
    n.get_ref("test");
    n.index(2);
    modeltest::MemoryWire plain;
    ASSERT_TRUE(n.route(*plain.out));
    plain.reader();
    EXPECT_EQ(plain.body().find(ints({QV_VarResourceReqNames})), std::string::npos);

    n.addResourceReq(string("ConsumableMemory"), 32);
    n.addResourceReq(string("ConsumableCpus"), 2);
    // This name differs from the first in case alone, so it changes 32 to 64 and the spelling
    // given first stays. That is why two requirements arrive and not three.
    n.addResourceReq(string("consumablememory"), 64);
    n.addTask(makeTask(two_tasks[1]));
    modeltest::MemoryWire w;
    ASSERT_TRUE(n.route(*w.out));
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(w.reader(), got));
    Node* back = dynamic_cast<Node*>(got);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->resourceReqCount(), 2);
    QvResourceReq r;
    ASSERT_TRUE(back->findResourceReq(string("CONSUMABLEMEMORY"), r));
    EXPECT_STREQ(r.name().c_str(), "ConsumableMemory");
    EXPECT_EQ(r.value(), 64);
    r.set_mpl_id(0);
    EXPECT_EQ(r.value(), 64);
    EXPECT_FALSE(back->findResourceReq(string("ConsumableVirtualMemory"), r));
    // The task's own requirements stay the task's.
    ASSERT_EQ(back->tasks().size(), 1u);
    // Node and task both ask for ConsumableCpus, with 2 and 4. Getting 4 shows that the lookup
    // stayed in the task's own list.
    ASSERT_TRUE(back->tasks()[0]->findResourceReq(string("consumablecpus"), r));
    EXPECT_EQ(r.value(), 4);
    EXPECT_FALSE(back->tasks()[0]->findResourceReq(string("ConsumableLargePageMemory"), r));
    Element::discard(got);
    n.rel_ref("test");
}

}  // namespace
