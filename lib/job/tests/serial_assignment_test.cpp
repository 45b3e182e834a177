// The dispatch data of a serial step, as the scheduler and the schedd build it.
#include <gtest/gtest.h>

#include "config/QvMachine.h"
#include "job/Node.h"
#include "job/SerialAssignment.h"
#include "job/Step.h"
#include "job/Task.h"

namespace {

TEST(SerialAssignment, OneNodeOneInstanceTheMasterTaskOnTheMachine) {
    Step* s = new Step;
    s->get_ref("test");
    QvMachine* m = QvMachine::get_machine("serial-a.test");
    ASSERT_EQ(SerialAssignment::assign(*s, *m), 1);
    ASSERT_EQ(s->machineCount(), 1);
    UiLink<QvMachine>* ml = nullptr;
    EXPECT_EQ(s->getFirstMachine(ml), m);
    ASSERT_EQ(s->nodes().size(), 1);
    UiLink<Node>* nl = nullptr;
    Node* n = s->getFirstNode(nl);
    ASSERT_EQ(n->machineCount(), 1);
    UiLink<QvMachine>* nml = nullptr;
    EXPECT_EQ(n->getFirstMachine(nml), m);
    EXPECT_EQ(n->machineUsage(nml)->count(), 1);
    ASSERT_EQ(n->tasks().size(), 1u);
    EXPECT_EQ(n->tasks()[0]->taskType(), Task::MASTER);
    EXPECT_EQ(s->totalTaskInstances(), 1);
    // A second assignment does not pile a node on the first.
    EXPECT_EQ(SerialAssignment::assign(*s, *QvMachine::get_machine("serial-b.test")), 0);
    EXPECT_EQ(s->nodes().size(), 1);
    EXPECT_EQ(s->machineCount(), 1);
    s->rel_ref("test");
}

}  // namespace
