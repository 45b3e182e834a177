// Jobs: the resource manager's job id, credentials held by reference, the
// reference traces, reservations, and a job of two steps through a history
// record and back.
#include <gtest/gtest.h>

#include <string>

#include "job/Job.h"
#include "job/Reservation.h"
#include "job/tests/MemoryWire.h"
#include "thread/tests/LogCapture.h"

namespace {

TEST(JobIds, ResmgrJobIdRebuildsTheJobIdUnlessItIsKept) {
    Job job;
    job.number(7);
    job.scheddHost("h");
    job.id("something else");
    // Without keepJobId the call first rebuilds the id from host and number, "h" and 7 giving
    // "h.7", and then adds "@h". The id set by hand is lost, as the next check shows.
    EXPECT_EQ(job.resmgrjobid(), "h.7@h");
    EXPECT_EQ(job.id(), "h.7");

    Job kept;
    kept.number(7);
    kept.scheddHost("h");
    kept.id("remote.12");
    // With this set the id stays "remote.12" although the number is 7, and only the "@h" is added.
    kept.keepJobId(true);
    EXPECT_EQ(kept.resmgrjobid(), "remote.12@h");
    EXPECT_EQ(kept.id(), "remote.12");

    Step* s = new Step();
    s->number(3);
    // The step has to belong to the job before its ids are made: "h.7.3" is the job's id followed
    // by the step's number.
    job.addStep(s);
    s->createId();
    s->createResMgrId();
    EXPECT_EQ(s->id(), "h.7.3");
    EXPECT_EQ(s->resmgrid(), "h.7.3@h");
    EXPECT_EQ(s->job(), &job);
}

TEST(JobCredentials, TheSameCredentialTwiceKeepsItsCountAndANewOneIsTakenFirst) {
    struct Setter {
        const char* name;
        // Setter and getter share one name. The types of these two members pick the right
        // overload, which lets one loop test both credentials.
        void (Job::*set)(Credential&);
        Credential* (Job::*get)() const;
    };
    const Setter setters[] = {{"credential", &Job::credential, &Job::credential},
                              {"submittingCredential", &Job::submittingCredential, &Job::submittingCredential}};
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.name);
        Job* job = new Job();
        // The test holds the job by reference, so that the release further down destroys it and
        // shows what it lets go of.
        job->get_ref(nullptr);
        Credential* c1 = new Credential();
        (job->*s.set)(*c1);
        EXPECT_EQ(c1->display_ref(), 1);
        // The job is c1's only holder: a release before the new reference
        // would destroy it here.
        (job->*s.set)(*c1);
        EXPECT_EQ(c1->display_ref(), 1);
        EXPECT_EQ((job->*s.get)(), c1);

        Credential* c2 = new Credential();
        // Both credentials get a reference from the test, so that they outlive the job's and their
        // counts can still be read: 1 for the replaced c1, 2 for c2.
        c2->get_ref(nullptr);
        c1->get_ref(nullptr);
        (job->*s.set)(*c2);
        EXPECT_EQ(c1->display_ref(), 1);
        EXPECT_EQ(c2->display_ref(), 2);
        c1->rel_ref(nullptr);
        job->rel_ref(nullptr);  // lets c2 go as well
        EXPECT_EQ(c2->display_ref(), 1);
        c2->rel_ref(nullptr);
    }
}

TEST(JobRefs, TracedWithIdAndAddress) {
    Job* job = new Job();
    // The trace prints the id, so it is set before the first reference is taken.
    job->id("h.9");
    LogCapture log(D_REFCOUNT);
    job->get_ref("holder");
    char expected[128];
    snprintf(expected, sizeof expected, "+REF(JOB): h.9(%p): count incremented to 1, label holder.\n",
             static_cast<void*>(job));
    std::string want = expected;
    // Built before the release below, which takes the count to 0 and with it the job. A null label
    // is printed as NULL.
    snprintf(expected, sizeof expected, "-REF(JOB): h.9(%p): count decremented to 0, label NULL.\n",
             static_cast<void*>(job));
    want += expected;
    job->rel_ref(nullptr);
    EXPECT_EQ(log.take(), want);
}

TEST(JobSteps, ScaleAcrossIsTheFirstStepsAndStepsWalkInOrder) {
    Job job;
    // A job without steps answers 0 rather than looking for a first step.
    EXPECT_EQ(job.containScaleAcrossStep(), 0);
    for (int i = 0; i < 3; ++i) {
        Step* s = new Step();
        s->number(i);
        // Only the middle step asks for it, and the job still answers 0 below, because the first
        // step alone decides.
        if (i == 1) s->stepVars().clusterOption("scale_across");
        job.addStep(s);
    }
    EXPECT_EQ(job.containScaleAcrossStep(), 0);
    // The cursor starts as null; getFirstJobStep places it and getNextJobStep moves it on, until a
    // null step ends the walk.
    JobStep::cursor_t link = nullptr;
    int expected = 0;
    for (Step* s = job.getFirstJobStep(link); s != nullptr; s = job.getNextJobStep(link)) {
        EXPECT_EQ(s->number(), expected++);
        // This is given the cursor of the walk that is still going on. The step must leave it
        // alone, or the loop would not come to all three steps.
        EXPECT_EQ(s->getFirstJobStep(link), s);  // a step walks as itself
        EXPECT_EQ(s->size(), 1);
    }
    EXPECT_EQ(expected, 3);
    link = nullptr;
    // The option is compared without regard to case: capitals count here as well.
    job.getFirstJobStep(link)->stepVars().clusterOption("SCALE_ACROSS");
    EXPECT_EQ(job.containScaleAcrossStep(), 1);
}

TEST(Reservation, FirstOccurrenceReferencesTheNewOneBeforeReleasingTheOld) {
    Reservation* r = new Reservation("r.1");
    r->get_ref(nullptr);
    Reservation* first = new Reservation("r.0");
    r->setFirstOccurrence(first);
    r->setFirstOccurrence(first);  // r is its only holder
    // Taking the same reservation twice must leave one reference. Releasing the old one first
    // would have destroyed it before it was taken again.
    EXPECT_EQ(first->display_ref(), 1);
    Reservation* other = new Reservation("r.00");
    other->get_ref(nullptr);
    r->setFirstOccurrence(other);  // first goes
    // One reference is the test's and one r's. r gives its own back when it is destroyed below,
    // which leaves 1.
    EXPECT_EQ(other->display_ref(), 2);
    r->rel_ref(nullptr);
    EXPECT_EQ(other->display_ref(), 1);
    other->rel_ref(nullptr);
}

TEST(Reservation, ActualEndTimeIsSetUnderTheWriteLock) {
    Reservation r("r.5");
    LogCapture log(D_LOCK);
    r.setActualReservationEndTime(12345);
    const std::string text = log.take();
    // The logged value is 1 while the lock is free and 0 once it is held. The release is logged
    // before it happens and so still shows 0; the last check of the test shows that the lock was
    // really let go.
    EXPECT_NE(text.find("RES: void Reservation::setActualReservationEndTime(time_t): Attempting to lock "
                        "Reservation r.5 for write, value = 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(": Got Reservation write lock, value = 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": Releasing lock on Reservation r.5 , value = 0\n"), std::string::npos) << text;
    EXPECT_EQ(r.actualReservationEndTime(), 12345);
    EXPECT_TRUE(r.objectLock().unlocked());
}

// A job of two steps, each with what a history record keeps, written on the
// history route and read back.
Job* twoStepJob() {
    // Returned without a reference: the caller takes the first one, and its release frees the job
    // with what it holds.
    Job* job = new Job();
    job->number(7);
    job->scheddHost("sched.example");
    // Called for its side effect: it makes the job id "sched.example.7" from the number and host
    // set above, so it must come after them and before the steps make their ids.
    job->resmgrjobid();
    job->name("job7");
    job->submitHost("submit.example");
    job->queued(1000);
    job->stepType(Job::INTERACTIVE);
    job->schedulerId("sched-1");
    Credential* c = new Credential();
    c->uid(501);
    c->userName("alice");
    c->groupName("staff");
    // The job takes the only reference on the credential, so the credential lives as long as the
    // job does.
    job->credential(*c);
    ClusterInfo* info = new ClusterInfo();
    info->appendScheddHistory("sched.example");
    info->submittingCluster = "east";
    job->clusterInfo(info);

    Step* first = new Step();
    first->number(0);
    first->name("first");
    // The step must be in the job before createId, as its id begins with the job's.
    job->addStep(first);
    first->createId();
    first->state(Step::STATE_RUNNING);
    first->setUserHold(1, 500);
    first->messages("started");
    first->dispatched(2000);
    first->rc(3);
    first->stepVars().jobClass = "short";
    first->stepVars().clusterOption("scale_across");
    first->stepUsage().usage().ru_utime = {12, 500};
    first->stepUsage().usage().ru_maxrss = 4096;
    QvMachine* m = QvMachine::get_machine("rt-node1.example");
    Node* node = new Node();
    node->index(0);
    node->name("node0");
    UiLink<QvMachine>* link = nullptr;
    // link is left at the new machine's place in the node, and the call returns the usage record
    // that belongs to this machine there.
    NodeMachineUsage* u = node->addMachine(*m, link);
    u->count(2);
    u->addressVirtual("10.1.0.1");
    CpuUsage* cpu = new CpuUsage();
    cpu->addCpu(0);
    cpu->addCpu(1);
    u->cpuUsages({cpu});
    first->addNode(node);
    // The status on the next line is looked up by machine, so the machine goes on the step's list
    // first.
    first->machineStatus().insert_last(*m, link);
    Status* st = first->machineStatus(*m);
    st->state(Status::STATE_RUNNING);
    st->setMessage(Status::MSG_INFO, "running on node1");
    st->exitStatus(0);

    Step* second = new Step();
    second->number(1);
    second->name("second");
    job->addStep(second);
    second->createId();
    // The second step fills fields that the first leaves alone, so values that end up in the wrong
    // step would show.
    second->prio(5);
    second->stepGIPS(1.25);
    second->migrateFromHosts().insert("old.example");
    return job;
}

TEST(JobHistory, AJobOfTwoStepsComesBackEqual) {
    Job* job = twoStepJob();
    job->get_ref(nullptr);
    // The route is chosen when the wire is made; it decides which fields of the job and its steps
    // are written.
    modeltest::MemoryWire w(Step::HistoryRoute);
    ASSERT_TRUE(job->route(*w.out));
    // Starts as null, so decoding has to make the job itself rather than fill one that is there.
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(w.reader(), got));
    Job* back = dynamic_cast<Job*>(got);
    ASSERT_NE(back, nullptr);
    // A decoded job comes without a holder, as a new one does; this reference is the one given
    // back at the end.
    back->get_ref(nullptr);

    EXPECT_EQ(back->number(), 7);
    EXPECT_EQ(back->id(), "sched.example.7");
    EXPECT_EQ(back->scheddHost(), "sched.example");
    EXPECT_EQ(back->name(), "job7");
    EXPECT_EQ(back->submitHost(), "submit.example");
    EXPECT_EQ(back->queued(), 1000);
    EXPECT_EQ(back->stepType(), Job::INTERACTIVE);
    EXPECT_EQ(back->schedulerId(), "sched-1");
    ASSERT_NE(back->credential(), nullptr);
    EXPECT_EQ(back->credential()->uid(), 501u);
    EXPECT_EQ(back->credential()->userName(), "alice");
    // The decoded job is the only holder, so decoding must not leave a reference of its own
    // behind.
    EXPECT_EQ(back->credential()->display_ref(), 1);
    // A credential that was never set stays null and does not come back as an empty one.
    EXPECT_EQ(back->submittingCredential(), nullptr);
    ASSERT_NE(back->clusterInfo(), nullptr);
    EXPECT_EQ(back->clusterInfo()->submittingCluster, "east");
    ASSERT_EQ(back->clusterInfo()->scheddHistory.size(), 1);
    EXPECT_EQ(back->stepCount(), 2);

    JobStep::cursor_t link = nullptr;
    Step* first = back->getFirstJobStep(link);
    ASSERT_NE(first, nullptr);
    // The pointer to the job cannot travel as such. It has to be set anew and point to the decoded
    // job, not to the original.
    EXPECT_EQ(first->job(), back);
    EXPECT_EQ(first->id(), "sched.example.7.0");
    EXPECT_EQ(first->name(), "first");
    EXPECT_EQ(first->state(), Step::STATE_RUNNING);
    EXPECT_EQ(first->lastState(), Step::STATE_IDLE);
    EXPECT_EQ(first->userHold(), 1);
    EXPECT_EQ(first->lastHoldTime(), 500);
    string text;
    EXPECT_EQ(first->getMessages(text), "started");
    EXPECT_EQ(first->dispatched(), 2000);
    EXPECT_EQ(first->rc(), 3);
    EXPECT_EQ(first->stepVars().jobClass, "short");
    EXPECT_EQ(first->scaleAcross(), 1);
    EXPECT_EQ(first->stepUsage().usage().ru_utime.tv_usec, 500);
    EXPECT_EQ(first->stepUsage().usage().ru_maxrss, 4096);

    UiLink<Node>* nl = nullptr;
    Node* node = first->getFirstNode(nl);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name(), "node0");
    EXPECT_EQ(first->getNextNode(nl), nullptr);
    UiLink<QvMachine>* ml = nullptr;
    QvMachine* m = node->getFirstMachine(ml);
    ASSERT_NE(m, nullptr);
    // The lookup by the short name finds the machine that was made as "rt-node1.example".
    EXPECT_EQ(m, QvMachine::get_machine("rt-node1"));  // filed under its name, not copied
    // The usage is found through the cursor that getFirstMachine has just placed, so ml must not
    // be moved in between.
    NodeMachineUsage* u = node->machineUsage(ml);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->count(), 2);
    EXPECT_EQ(u->addressVirtual(), "10.1.0.1");
    ASSERT_EQ(u->cpuUsages().size(), 1u);
    EXPECT_EQ(u->cpuUsages()[0]->cpuCount(), 2);

    EXPECT_EQ(first->machineCount(), 1);
    Status* st = first->machineStatus(*m);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->state(), Status::STATE_RUNNING);
    int cursor = 0;
    // The message is fetched twice with the same cursor: firstMessage starts from the beginning
    // each time, so the second call gives the same text.
    ASSERT_NE(st->firstMessage(cursor), nullptr);
    EXPECT_EQ(*st->firstMessage(cursor), "running on node1");

    // Goes on from the cursor placed by getFirstJobStep above; the walks over nodes and machines
    // use cursors of their own so as not to disturb it.
    Step* second = back->getNextJobStep(link);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->job(), back);
    EXPECT_EQ(second->id(), "sched.example.7.1");
    EXPECT_EQ(second->prio(), 5);
    EXPECT_EQ(second->stepGIPS(), 1.25);
    ASSERT_EQ(second->migrateFromHosts().size(), 1);
    EXPECT_EQ(second->migrateFromHosts()[0], "old.example");
    // The port was never set, and an unset port must come back as -1, not as 0.
    EXPECT_EQ(second->ckptCmdPort(), -1);
    EXPECT_EQ(back->getNextJobStep(link), nullptr);

    // Each tree has the test as its one holder, so these two releases free the decoded and the
    // original job independently.
    back->rel_ref(nullptr);
    job->rel_ref(nullptr);
}

}  // namespace
