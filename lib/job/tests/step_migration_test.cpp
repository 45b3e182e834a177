// A step's migration marks: what a free step is, the migration nodes copied
// from the step's own, the arrival set rebuilt from them, and the marks
// travelling only while a migration holds data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/Node.h"
#include "job/Step.h"
#include "job/tests/MemoryWire.h"

namespace {

// Builds a node with the given index and, for each pair, a machine with its usage count. The
// caller hands the node on to a step.
Node* nodeOn(int index, const std::vector<std::pair<const char*, int>>& machines) {
    Node* n = new Node();
    n->index(index);
    for (auto& [name, count] : machines) {
        UiLink<QvMachine>* link = nullptr;
        // addMachine returns the usage that belongs to this node and machine, so the count is set
        // there and not on the machine, which other nodes may share.
        NodeMachineUsage* u = n->addMachine(*QvMachine::get_machine(name), link);
        u->count(count);
    }
    return n;
}

// Turns the names into standard strings so that whole lists can be compared, order included.
std::vector<std::string> names(Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
}

// Lists the node's machines in order as name, "x" and count, so mig-b with count 3 reads
// "mig-bx3". The link moves along with the loop and also finds the usage of the current machine.
std::vector<std::string> machinesOf(Node* n) {
    std::vector<std::string> out;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = n->getFirstMachine(link); m != nullptr; m = n->getNextMachine(link))
        out.push_back(std::string(m->name().c_str()) + "x" + std::to_string(n->machineUsage(link)->count()));
    return out;
}

}  // namespace

// Each row sets one mark on a new step, so every mark is shown to be enough by itself to make the
// step busy.
TEST(StepMigrationMarks, EveryMarkOfACheckpointOrMigrationMakesTheStepBusy) {
    struct Row {
        const char* what;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*set)(Step&);
    } rows[] = {
        {"checkpoint port", [](Step& s) { s.ckptCmdPort(4000); }},
        {"checkpointing", [](Step& s) { s.checkpointing(1); }},
        {"migration port", [](Step& s) { s.migrateCmdPort(4001); }},
        {"migration in progress", [](Step& s) { s.taskMigrationInProgress(1); }},
    };
    Step fresh;
    EXPECT_TRUE(fresh.freeForCkptOrMigration());
    // The unset port is -1.
    EXPECT_EQ(-1, fresh.migrateCmdPort());
    EXPECT_EQ(Step::ZDCR_NOT_RUNNING, fresh.migrateZdcrState());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Step s;
        r.set(s);
        EXPECT_FALSE(s.freeForCkptOrMigration());
    }
}

// The wanted list is both input and output: a name found on one of the step's nodes is taken out,
// and what is left belongs to no node of this step.
TEST(StepMigrationMarks, MigrationNodesHoldTheNamedMachinesAndTheNamesLeftAreTheStrangers) {
    Step s;
    s.addNode(nodeOn(0, {{"mig-a", 2}, {"mig-b", 3}}));
    s.addNode(nodeOn(1, {{"mig-c", 1}}));
    Vector<string> wanted;
    wanted.insert(string("mig-b"));
    wanted.insert(string("mig-zz"));
    wanted.insert(string("mig-c"));
    // mig-b is found on node 0 and mig-c on node 1, while mig-zz matches nothing and stays in the
    // list. mig-a was not asked for, so it is missing from the copy of node 0.
    s.copyNodesForMigration(wanted, s.migrationNodes());
    EXPECT_EQ(std::vector<std::string>{"mig-zz"}, names(wanted));
    UiLink<Node>* link = nullptr;
    Node* first = s.getFirstMigrationNode(link);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0, first->index());
    // The copy keeps the index of its node and the usage count of the machine, here 3.
    EXPECT_EQ(std::vector<std::string>{"mig-bx3"}, machinesOf(first));
    Node* second = s.getNextMigrationNode(link);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1, second->index());
    EXPECT_EQ(std::vector<std::string>{"mig-cx1"}, machinesOf(second));
    EXPECT_EQ(nullptr, s.getNextMigrationNode(link));
    // The step's own nodes are untouched.
    UiLink<Node>* own = nullptr;
    // mig-a is still there with its count, so the copying took nothing away from the original
    // node.
    EXPECT_EQ((std::vector<std::string>{"mig-ax2", "mig-bx3"}), machinesOf(s.getFirstNode(own)));
}

// Refreshing brings the set of arrival machines in line with the migration nodes. It drops
// machines that no longer belong, keeps the status of those already known and adds the ones that
// are new.
TEST(StepMigrationMarks, TheArrivalSetFollowsTheNodesAndKeepsKnownStatuses) {
    Step s;
    // Only hosts named here count as arrivals. mig-dep1 is on the node as well but not in this
    // list, so it stays out of the set.
    s.migrateToHosts().insert(string("mig-arr1"));
    s.migrateToHosts().insert(string("mig-arr2"));
    Node* n = nodeOn(0, {{"mig-dep1", 1}, {"mig-arr1", 1}, {"mig-arr2", 1}});
    s.addMigrationNode(n);
    // A machine no node names any more leaves the set.
    s.addMigrationMachine(*QvMachine::get_machine("mig-gone"))->state(Status::STATE_MIGRATE_PENDING);
    // Known before the refresh and still on the node, so its RUNNING status has to survive; a set
    // built from nothing would put it back to IDLE.
    s.addMigrationMachine(*QvMachine::get_machine("mig-arr2"))->state(Status::STATE_MIGRATE_RUNNING);
    s.refreshMigrationMachineList();
    std::vector<std::string> got;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = s.getFirstMigrationMachine(link); m != nullptr; m = s.getNextMigrationMachine(link))
        got.push_back(std::string(m->name().c_str()) + ":" + Status::stateName(s.migrationMachineStatus(*m)->state()));
    // mig-arr2 comes first because it was already in the set, and mig-arr1 is added behind it with
    // a new status. mig-gone has left.
    EXPECT_EQ((std::vector<std::string>{"mig-arr2:MIGRATE_RUNNING", "mig-arr1:IDLE"}), got);
    s.removeMigrationNodes();
    s.refreshMigrationMachineList();
    // Without migration nodes no machine can be an arrival, although the host list still names
    // two.
    EXPECT_EQ(0, s.migrationMachines().count());
}

// Sends the same step twice, first without migration data and then with all of it, and checks what
// the receiver gets.
TEST(StepMigrationMarks, TheMarksTravelOnlyWhileAMigrationHoldsData) {
    Step* s = new Step();
    s->get_ref("test");
    s->id("host.9.0");
    {
        Element* got = modeltest::roundTrip(s, 0x26000000);
        Step* back = dynamic_cast<Step*>(got);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(-1, back->migrateCmdPort());
        EXPECT_FALSE(back->holdsMigrationData());
        Element::discard(got);
    }
    // From here on the step holds migration data, so the next round trip has to carry all the
    // marks set below.
    s->taskMigrationInProgress(1);
    s->migrateCmdMachine(string("mig-requester"));
    s->migrateCmdPort(4711);
    s->migrateFromHosts().insert(string("mig-d1"));
    s->migrateToHosts().insert(string("mig-a1"));
    s->migrateReservationId(string("r.1"));
    s->migrateMessageOption(1);
    s->migrateZdcrState(Step::ZDCR_RUNNING);
    // Two entries, the first of them 0, show that the list keeps its length and its order and that
    // a zero entry is not dropped.
    s->migrateStatus().insert(0);
    s->migrateStatus().insert(5);
    s->addMigrationNode(nodeOn(0, {{"mig-a1", 4}}));
    s->addMigrationMachine(*QvMachine::get_machine("mig-a1"))->state(Status::STATE_MIGRATE_RUNNING);
    Element* got = modeltest::roundTrip(s, 0x26000000);
    Step* back = dynamic_cast<Step*>(got);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(1, back->taskMigrationInProgress());
    EXPECT_STREQ("mig-requester", back->migrateCmdMachine().c_str());
    EXPECT_EQ(4711, back->migrateCmdPort());
    EXPECT_EQ(std::vector<std::string>{"mig-a1"}, names(back->migrateToHosts()));
    EXPECT_STREQ("r.1", back->migrateReservationId().c_str());
    EXPECT_EQ(1, back->migrateMessageOption());
    EXPECT_EQ(Step::ZDCR_RUNNING, back->migrateZdcrState());
    ASSERT_EQ(2, back->migrateStatus().size());
    EXPECT_EQ(5, back->migrateStatus()[1]);
    UiLink<Node>* link = nullptr;
    Node* n = back->getFirstMigrationNode(link);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(std::vector<std::string>{"mig-a1x4"}, machinesOf(n));
    // The status is looked up by machine, so the copy must have tied it to the same machine name
    // and not just to a position in a list.
    Status* st = back->migrationMachineStatus(*QvMachine::get_machine("mig-a1"));
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(Status::STATE_MIGRATE_RUNNING, st->state());
    Element::discard(got);
    s->rel_ref("test");
}
