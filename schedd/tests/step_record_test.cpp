// The schedd's step record: status queues, the active transactions and the
// references the record and the machine queues hold.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

using namespace scheddtest;

namespace {

// What enqueueStep does with a state. Queued sets it and puts the step on the machine's queue,
// StateOnly sets it without queueing, and Unchanged leaves status and queue alone.
enum Row { Queued, StateOnly, Unchanged };

// States are given by number, so renumbering the enum shows up as a failure. Of the tested values,
// 3, 5, 9, 12, 15 to 17, 21, 22, 27 and 28 fall to the default.
Row rowOf(int s) {
    switch (s) {
        case 1: case 2: case 4: case 6: case 7: case 8: case 10: case 14:
        case 18: case 19: case 20: case 23: case 24: case 25: case 26:
            return Queued;
        case 0: case 11: case 13:
            return StateOnly;
        default:
            return Unchanged;
    }
}

// A step record, a machine and a status that are not tied to each other through the step. The
// holder keeps one reference on each, so a record's count of 1 means that no queue holds it.
struct Holder {
    RkStep* step = new RkStep();
    ScheddStep* ss;
    ScheddMachine* m = new ScheddMachine("queue-host");
    Status* st = new Status();
    // Relies on the declaration order: step is declared first and so exists when the record is
    // built on it.
    Holder() : ss(new ScheddStep(step)) {
        step->get_ref("test");
        ss->get_stepRef("test");
        m->get_ref("test");
        st->get_ref("test");
    }
    ~Holder() {
        st->rel_ref("test");
        m->rel_ref("test");
        ss->rel_stepRef("test");
        step->rel_ref("test");
    }
};

}  // namespace

TEST(ScheddStepQueue, EnqueueByStateFollowsTheThreeRows) {
    for (int s = 0; s <= 28; ++s) {
        SCOPED_TRACE(s);
        Holder h;
        // A start value other than idle, so that an untouched status can be told from one that was
        // reset.
        h.st->state(Status::STATE_SOME_RUNNING);
        const Status::state_code got = h.ss->enqueueStep(h.m, h.st, static_cast<Status::state_code>(s));
        switch (rowOf(s)) {
            case Queued:
                EXPECT_EQ(got, s);
                EXPECT_EQ(h.m->queuedCount(), 1);
                // The holder's reference and the queue's.
                EXPECT_EQ(h.ss->display_ref(), 2);
                break;
            case StateOnly:
                EXPECT_EQ(got, s);
                EXPECT_EQ(h.m->queuedCount(), 0);
                break;
            case Unchanged:
                EXPECT_EQ(got, Status::STATE_SOME_RUNNING);
                EXPECT_EQ(h.m->queuedCount(), 0);
                break;
        }
        // Runs for all three rows. The status goes to idle even if nothing was queued, and the
        // count of 1 below shows that no reference is released that the queue never took.
        h.ss->dequeueStep(h.m, h.st);
        EXPECT_EQ(h.m->queuedCount(), 0);
        EXPECT_EQ(h.st->state(), Status::STATE_IDLE);
        EXPECT_EQ(h.ss->display_ref(), 1);
    }
}

TEST(ScheddStepQueue, RequeueToRejectedLeavesIdleAndOffTheQueue) {
    Holder h;
    h.ss->enqueueStep(h.m, h.st, Status::STATE_RUNNING);
    // Rejected is one of the unchanged states: the old state comes back and the step stays queued.
    EXPECT_EQ(h.ss->enqueueStep(h.m, h.st, Status::STATE_REJECTED), Status::STATE_RUNNING);
    EXPECT_EQ(h.m->queuedCount(), 1);
    // Takes the step off at the machine, so the next enqueue starts again from an empty queue.
    h.m->dequeueStep(h.ss);
    h.ss->enqueueStep(h.m, h.st, Status::STATE_RUNNING);
    // A requeue dequeues first, which sets idle, and then enqueues with a state that changes
    // nothing. Idle is therefore what remains, not running.
    EXPECT_EQ(h.ss->requeueStep(h.m, h.st, Status::STATE_REJECTED), Status::STATE_IDLE);
    EXPECT_EQ(h.m->queuedCount(), 0);
    EXPECT_EQ(h.ss->display_ref(), 1);
}

TEST(ScheddStepQueue, DoubleEnqueueTakesTwoReferencesAndEachDequeueOne) {
    Holder h;
    h.m->enqueueStep(h.ss);
    h.m->enqueueStep(h.ss);
    EXPECT_EQ(h.m->queuedCount(), 2);
    // The queue does not look for duplicates: 1 reference of the holder plus 2 entries make 3.
    EXPECT_EQ(h.ss->display_ref(), 3);
    h.m->dequeueStep(h.ss);
    EXPECT_EQ(h.ss->display_ref(), 2);
    h.m->dequeueStep(h.ss);
    h.m->dequeueStep(h.ss);  // not queued any more: nothing released
    EXPECT_EQ(h.ss->display_ref(), 1);
    EXPECT_EQ(h.m->queuedCount(), 0);
}

TEST(ScheddStepQueue, ConstructionQueuesEachMachineByItsStatus) {
    RkStep* step = new RkStep();
    step->get_ref("test");
    step->id("host.9.0");
    ScheddMachine* running = addMachine(step, "node-a", Status::STATE_RUNNING);
    ScheddMachine* done = addMachine(step, "node-b", Status::STATE_COMPLETED);
    // The constructor reads the machines' statuses, so both machines must have been added before
    // this line.
    ScheddStep* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    ASSERT_EQ(ss->machineCount(), 2);
    EXPECT_EQ(running->queuedCount(), 1);
    EXPECT_EQ(done->queuedCount(), 0);
    EXPECT_EQ(ss->getRejectMach(), -1);

    // Bad index and a machine without a status of the step.
    EXPECT_EQ(ss->enqueueStep(5, Status::STATE_RUNNING), Status::STATE_UNINITIALIZED);
    EXPECT_EQ(ss->enqueueStep(-1, Status::STATE_RUNNING), Status::STATE_UNINITIALIZED);
    QvMachine* stranger = QvMachine::get_machine("node-z");
    QvMachine* saved = ss->getQvMachine(1);
    ss->setQvMachine(1, stranger);
    EXPECT_EQ(ss->enqueueStep(1, Status::STATE_RUNNING), Status::STATE_UNINITIALIZED);
    ss->dequeueStep(1);
    // Puts the real machine back, so the loop below dequeues from the machines the record was
    // built with.
    ss->setQvMachine(1, saved);

    // The queue of the running machine holds a reference of its own. It must go first, or
    // releasing ours would not free the record.
    for (int i = 0; i < ss->machineCount(); ++i) ss->dequeueStep(i);
    EXPECT_EQ(running->queuedCount(), 0);
    EXPECT_EQ(ss->display_ref(), 1);
    ss->rel_stepRef("test");
    step->rel_ref("test");
}

TEST(ScheddStepTransactions, DequeuedOfUnknownReleasesNothingAndPurgeEmptiesTheList) {
    Holder h;
    int purged = 0;
    CountingTx* a = new CountingTx(&purged);
    CountingTx* b = new CountingTx(&purged);
    a->get_ref("test");
    b->get_ref("test");
    h.ss->enqueued(a);
    EXPECT_EQ(a->display_ref(), 2);
    h.ss->dequeued(b);
    // The transaction was never enqueued, so taking it out must not release the caller's
    // reference.
    EXPECT_EQ(b->display_ref(), 1);
    h.ss->enqueued(b);
    h.ss->dequeued(a);
    EXPECT_EQ(a->display_ref(), 1);
    h.ss->purgeTransActions();
    // One and not two: the first transaction had already left the list when it was purged.
    EXPECT_EQ(purged, 1);
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_EQ(h.ss->activeTransactionCount(), 0);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(ScheddJobRecord, CompletedCountAndRestore) {
    RkJob* j = makeJob(3, 3);
    ScheddJob* sj = new ScheddJob(j);
    sj->get_jobRef("test");
    // One reference from makeJob and one held by the job's record.
    EXPECT_EQ(j->display_ref(), 2);
    // Returns the steps still active after this completion, here 3 - 1.
    EXPECT_EQ(sj->incrementCompletedCount(), 2);
    EXPECT_EQ(sj->incrementCompletedCount(), 1);
    EXPECT_EQ(sj->incrementCompletedCount(), 0);
    EXPECT_EQ(sj->activeCount(), 0);
    // Any nonzero date will do; it lets the check below see that the restore clears it.
    j->completionDate(99);
    sj->restoreJobToIdle();
    EXPECT_EQ(sj->activeCount(), 3);
    EXPECT_EQ(j->completionDate(), 0);
    EXPECT_GT(j->queued(), 0);
    sj->rel_jobRef("test");
    EXPECT_EQ(j->display_ref(), 1);
    j->rel_ref("test");
}

TEST(ScheddJobRecord, StepRecordHoldsOneJobReferenceUntilItGoes) {
    RkDaemon d;
    RkJob* j = makeJob(4, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    ScheddJob* sj = d.findJob("host.4");
    ASSERT_NE(sj, nullptr);
    // The tree's, the step record's and ours.
    EXPECT_EQ(sj->display_ref(), 3);
    ScheddStep* ss = d.findStep(string("host.4.0"), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->scheddJob(), sj);
    // Drops the tree's reference and ends lookups by name. The step record survives through the
    // reference findStep gave us, and keeps the job record alive in turn.
    d.deleteJob(j);
    EXPECT_EQ(d.findStep(string("host.4.0"), "test"), nullptr);
    EXPECT_EQ(sj->display_ref(), 2);
    // The last reference to the step record: with it goes the one the record held on the job, from
    // 2 to 1.
    ss->rel_stepRef("test");
    EXPECT_EQ(sj->display_ref(), 1);
    sj->rel_jobRef("test");
    j->rel_ref("test");
}
