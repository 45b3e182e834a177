// Dispatch usages of a step's machines: made per dispatch, attached to the
// machine's status and kept in the step's usage record of the machine.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "job/DispatchUsage.h"
#include "job/MachineUsage.h"
#include "schedd/ScheddStep.h"

using namespace scheddtest;

TEST(DispatchUsage, InitStatusGivesEachMachineADispatchAndQueuesIdleOnes) {
    RkJob* j = makeJob(500, 1);
    RkStep* step = stepOf(j, 0);
    ScheddMachine* idle = addMachine(step, "du-idle", Status::STATE_IDLE);
    ScheddMachine* busy = addMachine(step, "du-busy", Status::STATE_RUNNING);
    step->insertState(Step::STATE_RUNNING);
    ScheddStep* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    const int queuedBefore = idle->queuedCount();
    ss->initStatus();
    // The idle machine now runs the step as the step's state says.
    EXPECT_EQ(step->machineStatus(*idle)->state(), Status::STATE_RUNNING);
    EXPECT_EQ(idle->queuedCount(), queuedBefore + 1);
    ASSERT_EQ(step->machineUsages().size(), 2u);
    for (ScheddMachine* m : {idle, busy}) {
        MachineUsage* mu = step->findMachineUsage(m);
        ASSERT_NE(mu, nullptr);
        ASSERT_EQ(mu->dispatchUsages().size(), 1u);
        EXPECT_EQ(step->machineStatus(*m)->dispatchUsage(), mu->dispatchUsages()[0]);
    }
    // A second dispatch finds the records the step has.
    ss->initStatus();
    ASSERT_EQ(step->machineUsages().size(), 2u);
    MachineUsage* mu = step->findMachineUsage(busy);
    ASSERT_EQ(mu->dispatchUsages().size(), 2u);
    EXPECT_EQ(step->machineStatus(*busy)->dispatchUsage(), mu->dispatchUsages()[1]);
    // Pointing the statuses back at the latest dispatch.
    step->machineStatus(*busy)->dispatchUsage(mu->dispatchUsages()[0]);
    step->resetDispatchUsages();
    EXPECT_EQ(step->machineStatus(*busy)->dispatchUsage(), mu->dispatchUsages()[1]);
    ss->dequeueStep(idle, step->machineStatus(*idle));
    ss->dequeueStep(busy, step->machineStatus(*busy));
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

TEST(DispatchUsage, AMigrationMovesTheStatusSlotAndStartsADispatchOnTheNewMachine) {
    RkJob* j = makeJob(510, 1);
    RkStep* step = stepOf(j, 0);
    addMachine(step, "mig-a", Status::STATE_IDLE);
    ScheddMachine* from = addMachine(step, "mig-from", Status::STATE_IDLE);
    ScheddMachine::installCreator();
    QvMachine* to = QvMachine::get_machine("mig-to");
    Status* st = step->machineStatus(*from);
    ScheddStep* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    int slot = -1;
    for (int i = 0; i < ss->machineCount(); ++i)
        if (ss->getQvMachine(i) == from) slot = i;
    ASSERT_GE(slot, 0);
    ss->replaceMigrationMachine(string("mig-from"), string("mig-to"));
    EXPECT_EQ(step->machineStatus(*from), nullptr);
    EXPECT_EQ(step->machineStatus(*to), st);
    EXPECT_EQ(step->machineCount(), 2);
    EXPECT_EQ(ss->getQvMachine(slot), to);
    EXPECT_EQ(ss->getCompletionRecord(slot), st);
    MachineUsage* mu = step->findMachineUsage(to);
    ASSERT_NE(mu, nullptr);
    ASSERT_EQ(mu->dispatchUsages().size(), 1u);
    EXPECT_EQ(st->dispatchUsage(), mu->dispatchUsages()[0]);
    // An unknown host changes nothing.
    ss->replaceMigrationMachine(string("mig-to"), string("mig-nowhere"));
    EXPECT_EQ(step->machineStatus(*to), st);
    ss->rel_stepRef("test");
    j->rel_ref("test");
}
