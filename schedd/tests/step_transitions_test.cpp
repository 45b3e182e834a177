// The transitions of the state machine over several machines, the
// bookkeeping of a state change and what follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "RecordingDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddJob.h"
#include "thread/Thread.h"

using namespace scheddtest;

namespace {

// The time stands still at 1000, so accumulated times can be checked as exact numbers.
time_t fixedNow = 1000;
time_t testClock() { return fixedNow; }

// RkDaemon::clock is shared by the whole process. The destructor puts real time back even when a
// failed assertion leaves the test early, so later tests do not run on the fixed time.
struct ClockGuard {
    ClockGuard() { RkDaemon::clock = &testClock; }
    ~ClockGuard() { RkDaemon::clock = [] { return time(nullptr); }; }
};

// Polls for about five seconds, 500 rounds of 10 ms, and looks once more after the last sleep so
// that a late success still counts.
bool waitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

}  // namespace

TEST(StepTransitions, PendingStepStartsOnlyWhenEveryMachineIsReady) {
    for (Step::parallel_mode mode : {Step::SERIAL, Step::PARALLEL, Step::PVM}) {
        SCOPED_TRACE(mode);
        RecordingDaemon d;
        // The mode is part of the job number, which gives each round its own step name.
        StepRig rig(d, 100 + mode, Job::BATCH, {"tr-a", "tr-b", "tr-c"}, Status::STATE_PENDING, Step::STATE_PENDING);
        rig.step->mode(mode);
        // The machines report in the order 1, 2, 0. Two ready machines out of three must not start
        // the step or cause any call, wherever the missing one stands in the list.
        d.updateJobStatus(rig.ss, Status::STATE_READY, 1);
        d.updateJobStatus(rig.ss, Status::STATE_READY, 2);
        EXPECT_EQ(Step::STATE_PENDING, rig.step->state());
        EXPECT_EQ("", d.calls.joined());
        d.updateJobStatus(rig.ss, Status::STATE_READY, 0);
        EXPECT_EQ(Step::STATE_STARTING, rig.step->state());
        // A serial step is just written to the spool. In the other modes the start order goes to
        // the first machine, tr-a, and comes before the spool write.
        EXPECT_EQ(mode == Step::SERIAL ? "spool" : "exec:tr-a spool", d.calls.joined());
    }
}

TEST(StepTransitions, ParallelStepWithoutFirstMachineIsNotWritten) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    // With no machines there is none that is not ready, so the step counts as ready to start.
    // There is also no machine index to report for, which is why tryToEnqueue is called directly.
    StepRig rig(d, 110, Job::BATCH, {}, Status::STATE_READY, Step::STATE_PENDING);
    rig.step->mode(Step::PARALLEL);
    d.tryToEnqueue(rig.ss);
    // The state does change, but without a first machine the start order cannot be queued and the
    // "spool" call is skipped as well. The logged machine name is empty, hence the blank before
    // the period.
    EXPECT_EQ(Step::STATE_STARTING, rig.step->state());
    EXPECT_EQ("", d.calls.joined());
    EXPECT_NE(std::string::npos, log.text().find("START_EXEC: Step rig.110.0 cannot queue InitiateExecOutbound to .\n"));
}

TEST(StepTransitions, MarkStepRunningCopiesTheNetworksAndTellsApiBeforeTheManager) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    // The daemon's count is set before the step is marked, because markStepRunning copies it into
    // the step at that moment.
    d.numberOfNetworks(3);
    StepRig rig(d, 120, Job::INTERACTIVE, {"tr-a", "tr-b"}, Status::STATE_READY, Step::STATE_PENDING);
    d.markStepRunning(rig.ss);
    EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
    EXPECT_EQ(1, rig.step->startCount());
    EXPECT_EQ(3, rig.step->numberOfNetworks());
    EXPECT_EQ("api cm:3 mail:4 spool", d.calls.joined());
    EXPECT_NE(std::string::npos,
              log.text().find("NVX: markStepRunning: set number_of_networks = 3 for step rig.120.0"));
    // Already running: nothing more.
    d.calls.clear();
    // The guard on the state makes a repeated call harmless: without it the start count would
    // become 2 and the notices and mail would go out again.
    d.markStepRunning(rig.ss);
    EXPECT_EQ("", d.calls.joined());
    EXPECT_EQ(1, rig.step->startCount());
}

TEST(StepTransitions, ResumeWaitsForAConsistentPictureOfTheMachines) {
    ClockGuard clock;
    RecordingDaemon d;
    StepRig rig(d, 130, Job::BATCH, {"tr-a", "tr-b"}, Status::STATE_PENDING, Step::STATE_RESUME_PENDING);
    // With the clock fixed at 1000, a preemption that began at 900 adds 1000 - 900 = 100 when the
    // step resumes.
    rig.step->preemptStartTime(900);
    // One machine is still pending and the other already runs. Neither "all ready" nor "all
    // running" holds, so the step waits and no preemption time is added yet.
    rig.ss->requeueStep(1, Status::STATE_RUNNING);
    d.resumeStep(rig.ss);
    EXPECT_EQ(Step::STATE_RESUME_PENDING, rig.step->state());
    EXPECT_EQ(0, rig.step->dispatchAccumPreemptTime());
    EXPECT_EQ("", d.calls.joined());

    // All ready: back to pending, and started again.
    rig.ss->requeueStep(0, Status::STATE_READY);
    rig.ss->requeueStep(1, Status::STATE_READY);
    d.resumeStep(rig.ss);
    EXPECT_EQ(Step::STATE_STARTING, rig.step->state());
    EXPECT_EQ("cm:1 spool spool", d.calls.joined());
    EXPECT_EQ(100, rig.step->dispatchAccumPreemptTime());

    // All running: running again, with the resumed notice.
    d.calls.clear();
    // The state is put back by hand and the preemption start stays at 900, so the second resume
    // adds another 100 and the total becomes 200.
    rig.step->state(Step::STATE_RESUME_PENDING);
    rig.ss->requeueStep(0, Status::STATE_RUNNING);
    rig.ss->requeueStep(1, Status::STATE_RUNNING);
    d.resumeStep(rig.ss);
    EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
    EXPECT_EQ("cmResume:3<22 spool", d.calls.joined());
    EXPECT_EQ(200, rig.step->dispatchAccumPreemptTime());
}

TEST(StepTransitions, PreemptionCompletesWhenEveryMachineIsPreempted) {
    RecordingDaemon d;
    StepRig rig(d, 140, Job::BATCH, {"tr-a", "tr-b"}, Status::STATE_RUNNING, Step::STATE_PREEMPT_PENDING);
    // The first of two machines only has its status filed; the step neither changes nor notifies
    // anyone until the last machine is preempted too.
    d.updateJobStatus(rig.ss, Status::STATE_PREEMPTED, 0);
    EXPECT_EQ(Step::STATE_PREEMPT_PENDING, rig.step->state());
    d.updateJobStatus(rig.ss, Status::STATE_PREEMPTED, 1);
    EXPECT_EQ(Step::STATE_PREEMPTED, rig.step->state());
    EXPECT_EQ("cm:20 spool", d.calls.joined());
}

TEST(StepTransitions, RequeueToTheSameStateKeepsItsEntryButRunsTheBookkeeping) {
    LogCapture log(0x20001);
    RecordingDaemon d;
    StepRig rig(d, 150, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_IDLE);
    // The step must be enqueued first so that it is counted as idle; the requeue then moves that
    // count to running.
    d.enqueueStep(rig.ss);
    d.requeueStep(rig.ss, Step::STATE_RUNNING);
    const time_t entered = rig.step->stateEnteredTime();
    const std::string before = log.text();
    EXPECT_NE(std::string::npos, before.find("QV: Step rig.150.0: state change"));
    d.requeueStep(rig.ss, Step::STATE_RUNNING);
    EXPECT_EQ(entered, rig.step->stateEnteredTime());
    // A second pass that treated the requeue as a new entry would have overwritten the last state
    // with STATE_RUNNING. Entry times may agree by the second, so this is the sharper check.
    EXPECT_EQ(Step::STATE_IDLE, rig.step->lastState());
    // Cuts off what was logged before the second requeue, since the first one logged a real state
    // change.
    const std::string after = log.text().substr(before.size());
    EXPECT_EQ(std::string::npos, after.find("state change"));
    // The count stays at 1: running the bookkeeping again for the same state must not count the
    // step twice.
    EXPECT_EQ(1, d.counts().jobsRunning);
    EXPECT_EQ(0, d.counts().jobsIdle);
    // The pending-state timer is armed again.
    EXPECT_NE(std::string::npos, after.find("Enabling"));
}

TEST(StepTransitions, ScaleAcrossStepsMarkTheirClusters) {
    RecordingDaemon d;
    StepRig rig(d, 160, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // The flag is what causes the "clusters" call; other steps in these tests change state without
    // one. Requeueing alone sends no completion order, so this is the only call.
    rig.step->getStepVars().flags(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    d.requeueStep(rig.ss, Step::STATE_COMPLETE_PENDING);
    EXPECT_EQ("clusters:4", d.calls.joined());
}

TEST(StepTransitions, RequeueStepFlagsReplacesFlagsAndHoldTimesWithBookkeeping) {
    RecordingDaemon d;
    StepRig rig(d, 170, Job::BATCH, {"tr-a"}, Status::STATE_IDLE, Step::STATE_IDLE);
    d.enqueueStep(rig.ss);
    EXPECT_EQ(0, d.counts().jobsHeld);
    // Three different times show that each argument lands in its own field and none are swapped.
    d.requeueStepFlags(rig.ss, Step::FLAG_USER_HOLD, 11, 22, 33);
    EXPECT_EQ(static_cast<int>(Step::FLAG_USER_HOLD), rig.step->flags());
    EXPECT_EQ(11, rig.step->userHoldTime());
    EXPECT_EQ(22, rig.step->lastHoldTime());
    EXPECT_EQ(33, rig.step->lastSystemHoldTime());
    EXPECT_EQ(1, d.counts().jobsHeld);
    // A held step is counted as held and still as idle, so the two counts overlap and must not be
    // added together.
    EXPECT_EQ(1, d.counts().jobsIdle);
    // The flags are replaced as a whole, not merged, so passing 0 clears the hold and takes the
    // step out of the held count.
    d.requeueStepFlags(rig.ss, 0, 0, 0, 0);
    EXPECT_EQ(0, d.counts().jobsHeld);
}

TEST(StepFollowUp, DrainingScheddBecomesDrainedWhenNothingRuns) {
    RecordingDaemon d;
    d.scheddState(scheddDraining);
    StepRig rig(d, 200, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_IDLE);
    d.enqueueStep(rig.ss);
    d.requeueStep(rig.ss, Step::STATE_RUNNING);
    // The second argument is the state before the change; the new one is read from the step, so
    // the requeue has to come first.
    d.stepStateChangeFollowUp(rig.ss, Step::STATE_PENDING);
    EXPECT_EQ(scheddDraining, d.scheddState());
    // A step waiting for its removal still keeps the schedd from being drained. Only the final
    // STATE_REMOVED below lets it finish.
    d.requeueStep(rig.ss, Step::STATE_REMOVE_PENDING);
    d.stepStateChangeFollowUp(rig.ss, Step::STATE_RUNNING);
    EXPECT_EQ(scheddDraining, d.scheddState());
    // Drops the calls of the earlier changes so that "wake" is shown to come from the last one.
    d.calls.clear();
    d.requeueStep(rig.ss, Step::STATE_REMOVED);
    d.stepStateChangeFollowUp(rig.ss, Step::STATE_REMOVE_PENDING);
    EXPECT_EQ(scheddDrained, d.scheddState());
    EXPECT_EQ("wake", d.calls.joined());
}

TEST(StepFollowUp, EventsCarryHoldRejectionAndFinalData) {
    RecordingDaemon d;
    StepRig rig(d, 210, Job::BATCH, {"tr-a", "tr-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    rig.step->setFlag(Step::FLAG_SYSTEM_HOLD);
    // The state is set without a requeue, so that only the follow-up itself can produce the events
    // counted here.
    rig.step->insertState(Step::STATE_IDLE);
    d.stepStateChangeFollowUp(rig.ss, Step::STATE_RUNNING);
    ASSERT_EQ(1u, d.eventCount());
    // The hold flag outranks the state: the step is idle, but the event says held. Once the flag
    // is cleared, the same state is reported as idle.
    EXPECT_EQ(QVR_STATE_HOLD, d.events[0].state);
    EXPECT_EQ(std::string(RkDaemon::OwnSchedulerId), d.events[0].scheduler);

    rig.step->clearFlag(Step::FLAG_SYSTEM_HOLD);
    // Index 1 is the second machine, so the event names tr-b. The step is not in a final state, so
    // the event carries no usage.
    rig.ss->setRejectMach(1);
    d.stepStateChangeFollowUp(rig.ss, Step::STATE_RUNNING);
    ASSERT_EQ(2u, d.eventCount());
    EXPECT_EQ(QVR_STATE_IDLE, d.events[1].state);
    EXPECT_EQ(1u, d.events[1].flags);
    EXPECT_EQ("tr-b", d.events[1].rejecting);
    EXPECT_FALSE(d.events[1].has_usage);

    // Final: usage, time and the first machine's exit code (or rc without one).
    rig.step->insertState(Step::STATE_COMPLETED);
    rig.step->completed(4242);
    rig.step->stepUsage().usage().ru_utime.tv_sec = 7;
    // The exit status 3 and the step's own rc 9 differ on purpose, so the event's code shows which
    // of them was used.
    rig.status(0)->exitStatus(3);
    rig.step->rc(9);
    d.stepStateChangeFollowUp(rig.ss, Step::STATE_RUNNING);
    ASSERT_EQ(3u, d.eventCount());
    EXPECT_EQ(QVR_STATE_COMPLETED, d.events[2].state);
    EXPECT_TRUE(d.events[2].has_usage);
    EXPECT_EQ(7, d.events[2].utime);
    EXPECT_EQ(4242, d.events[2].date);
    EXPECT_EQ(3, d.events[2].code);
    // With the first slot empty there is no machine to take an exit status from, and the code
    // falls back to the step's rc, 9.
    rig.ss->setQvMachine(0, nullptr);
    d.stepStateChangeFollowUp(rig.ss, Step::STATE_RUNNING);
    EXPECT_EQ(9, d.events[3].code);
    // No change, no event.
    d.stepStateChangeFollowUp(rig.ss, Step::STATE_COMPLETED);
    EXPECT_EQ(4u, d.eventCount());
}

TEST(StepFollowUp, HierarchicalBatchDefersCompletionAndFollowUp) {
    RecordingDaemon d;
    StepRig rig(d, 220, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // This flag marks the step as part of a hierarchical batch, for which the usual follow-up is
    // put off.
    rig.ss->hierarchicalPendingFlags(HIERARCHICAL_STATE_IN);
    rig.status(0)->exitStatus(5);
    d.updateJobStatus(rig.ss, Status::STATE_COMPLETED, 0);
    // The exit status still reaches the step's rc at once; only the "complete" call that a running
    // step would normally make is missing.
    EXPECT_EQ(5, rig.step->rc());
    EXPECT_EQ("", d.calls.joined());
    // A change inside the batch queues no event either.
    d.updateJobStatus(rig.ss, Status::STATE_REJECTED, 0);
    EXPECT_EQ(Step::STATE_REJECT_PENDING, rig.step->state());
    EXPECT_EQ(0u, d.eventCount());
}

TEST(StepMachineReports, ReportsForUnknownMachinesChangeNothing) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    StepRig rig(d, 300, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // This machine exists but is not in the step's machine list, so no slot can be found for its
    // report.
    QvMachine* stranger = QvMachine::get_machine("tr-stranger");
    d.jobStatusCommand(stranger, rig.ss);
    EXPECT_NE(std::string::npos,
              log.text().find("JOB_STATUS: Step rig.300.0 unable to update status for machine tr-stranger.\n"));
    // A machine of the step that lost its status record.
    QvMachine* m = rig.ss->getQvMachine(0);
    // The machine keeps its slot but has no status record left. Both gaps must end in the same log
    // line, with no call and no change of state.
    rig.step->machineStatus().clearList();
    d.jobStatusCommand(m, rig.ss);
    EXPECT_NE(std::string::npos,
              log.text().find("JOB_STATUS: Step rig.300.0 unable to update status for machine tr-a.\n"));
    EXPECT_EQ("", d.calls.joined());
    EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
}

TEST(StepMachineReports, AReportFilesTheRecordAndTheStartTime) {
    RecordingDaemon d;
    StepRig rig(d, 310, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    Status* st = rig.status(0);
    st->startTime(777);
    // The reported state is read from the machine's status record, so it is set there before the
    // command runs. For a running batch step it leads to "vacate".
    st->state(Status::STATE_VACATED);
    d.jobStatusCommand(rig.ss->getQvMachine(0), rig.ss);
    EXPECT_EQ(777, rig.step->started());
    EXPECT_EQ(st, rig.ss->getCompletionRecord(0));
    EXPECT_EQ("vacate", d.calls.joined());
}

// A report finds the first slot that holds its machine, whatever changed in
// the step's machine list since it was made.
TEST(StepMachineReports, AMachinesSlotFollowsTheMachineList) {
    RecordingDaemon d;
    StepRig rig(d, 320, Job::BATCH, {"tr-a", "tr-b", "tr-c"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    ScheddStep* ss = rig.ss;
    QvMachine* a = ss->getQvMachine(0);
    QvMachine* b = ss->getQvMachine(1);
    QvMachine* c = ss->getQvMachine(2);
    EXPECT_EQ(1, ss->indexOf(b));
    // The slots now hold a, b, a. The first match wins, so a is found at 0, and c is no longer in
    // the list.
    ss->setQvMachine(2, a);
    EXPECT_EQ(0, ss->indexOf(a));
    EXPECT_EQ(-1, ss->indexOf(c));
    // The slots are now empty, b, a, which moves a's first match to 2. Asking for a null machine
    // gives -1 even though slot 0 is empty.
    ss->setQvMachine(0, nullptr);
    EXPECT_EQ(2, ss->indexOf(a));
    EXPECT_EQ(-1, ss->indexOf(nullptr));
    // The status record is looked up by machine, while the completion record is filed by slot. The
    // report from a must therefore file its record under 2, not under its old slot 0.
    Status* st = rig.step->machineStatus(*a);
    d.jobStatusCommand(a, ss);
    EXPECT_EQ(st, ss->getCompletionRecord(2));
    // Rebuilding the list undoes the manual changes, and the lookup must follow at once instead of
    // keeping the old positions.
    ss->createMachineList();
    EXPECT_EQ(0, ss->indexOf(a));
    EXPECT_EQ(2, ss->indexOf(c));
}

TEST(StepMachineReports, MachineWithoutMessagesAppendsNothing) {
    LogCapture log(0x100001);
    RecordingDaemon d;
    // An interactive job is used because a removal passes on the machine's messages only for that
    // class. No message is set on the record, so the copy finds nothing, yet the removal goes
    // ahead.
    StepRig rig(d, 320, Job::INTERACTIVE, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    rig.ss->setCompletionRecord(0, rig.status(0));
    d.updateJobStatus(rig.ss, Status::STATE_REMOVED, 0);
    string m;
    EXPECT_STREQ("", rig.step->getMessages(m).c_str());
    EXPECT_NE(std::string::npos, log.text().find("setStepMessages: No messages found within the status object.\n"));
    EXPECT_EQ("remove", d.calls.joined());
}

TEST(StepMigration, AbortUnderWayWaitsForTheMachines) {
    RecordingDaemon d;
    StepRig rig(d, 400, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_MIGRATE_RUNNING);
    // Makes the step report its abort order as under way. The closing calls of an immediate abort
    // (mEnd, mRemove, mCompleteCmd) are then left out, and the step waits in
    // STATE_MIGRATE_TERMINATING.
    rig.step->abortResult = 1;
    d.updateJobStatus(rig.ss, Status::STATE_REMOVED, 0);
    EXPECT_EQ(Step::STATE_MIGRATE_TERMINATING, rig.step->state());
    EXPECT_EQ("mAbort store", d.calls.joined());
    EXPECT_NE(std::string::npos, std::string(rig.step->migrateMessages().c_str()).find("2512-767 Job step rig.400.0"));
    EXPECT_EQ(0, rig.step->migrateReturnCode());
}

TEST(StepMigration, OldSideEndingCompletesTheMigration) {
    RecordingDaemon d;
    StepRig rig(d, 410, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_MIGRATE_RUNNING);
    // Listing tr-a as a machine the step migrates from makes its completion an expected part of a
    // running migration, not the end of the job. Without this entry the report would abort the
    // migration.
    rig.step->migrateFromHosts().insert(string("tr-a"));
    d.updateJobStatus(rig.ss, Status::STATE_COMPLETED, 0);
    EXPECT_EQ("mZdcr store", d.calls.joined());
    // The same report while the migration only waits to start is an abort.
    d.calls.clear();
    // The source machine is still listed, so the state alone makes the difference: before the
    // migration runs, completion aborts it and the return code becomes 1.
    rig.step->insertState(Step::STATE_MIGRATE_PENDING);
    d.updateJobStatus(rig.ss, Status::STATE_COMPLETED, 0);
    EXPECT_EQ("mAbort complete mEnd:3 mEnd:8 mRemove mCompleteCmd store", d.calls.joined());
    EXPECT_EQ(1, rig.step->migrateReturnCode());
}

TEST(StepChecks, FsmCheckRejectsOnlyItsTwoTriples) {
    int rejected = 0;
    for (int s = 0; s < Step::StateCount; ++s)
        for (int a = 0; a <= Status::STATE_MIGRATE_TERMINATING; ++a)
            for (int b = 0; b <= Status::STATE_MIGRATE_TERMINATING; ++b)
                if (RkDaemon::fsmCheck(static_cast<Step::state_code>(s), static_cast<Status::state_code>(a),
                                       static_cast<Status::state_code>(b)) == 0) {
                    ++rejected;
                    EXPECT_EQ(Step::STATE_PREEMPT_PENDING, s);
                    EXPECT_EQ(Status::STATE_PREEMPTED, a);
                    EXPECT_TRUE(b == Status::STATE_RUNNING || b == Status::STATE_SOME_RUNNING);
                }
    EXPECT_EQ(2, rejected);
}

TEST(StepChecks, VerifyReportsFinalStatesAndAsksStartdsOtherwise) {
    const struct {
        Step::state_code state;
        const char* calls;
    } cases[] = {
        {Step::STATE_IDLE, "cm:11"},      {Step::STATE_COMPLETED, "cm:8/6"}, {Step::STATE_REMOVED, "cm:10"},
        {Step::STATE_NOTRUN, "cm:13"},    {Step::STATE_RUNNING, "cmd:55"},   {Step::STATE_PENDING, "cmd:55"},
        {Step::STATE_HOLD, "cmd:55"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        LogCapture log(D_ALWAYS);
        RecordingDaemon d;
        StepRig rig(d, 500, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, c.state);
        // The value shows up only in the completion notice, where "cm:8/6" ends in this return
        // code.
        rig.step->rc(6);
        // Idle and final states are reported to the manager straight away. The others, a held step
        // among them, send a command to the startd, and the log line appears either way.
        d.verifyJobStatus(rig.ss);
        EXPECT_EQ(c.calls, d.calls.joined());
        EXPECT_NE(std::string::npos, log.text().find("verifyJobStatus: Verifying status of step rig.500.0 with startd.\n"));
    }
}

// The daemon must be the process object for the forced threads to find it.
TEST(StepChecks, NoVerificationForcesTheStepByItsState) {
    const struct {
        Step::state_code state;
        Status::state_code injected;  // UNINITIALIZED: none
    } cases[] = {
        {Step::STATE_RUNNING, Status::STATE_VACATED},         {Step::STATE_COMPLETE_PENDING, Status::STATE_VACATED},
        {Step::STATE_REJECT_PENDING, Status::STATE_VACATED},  {Step::STATE_VACATE_PENDING, Status::STATE_VACATED},
        {Step::STATE_PREEMPTED, Status::STATE_VACATED},       {Step::STATE_PREEMPT_PENDING, Status::STATE_VACATED},
        {Step::STATE_RESUME_PENDING, Status::STATE_VACATED},  {Step::STATE_REMOVE_PENDING, Status::STATE_REMOVED},
        {Step::STATE_PENDING, Status::STATE_REJECTED},        {Step::STATE_STARTING, Status::STATE_REJECTED},
        {Step::STATE_IDLE, Status::STATE_UNINITIALIZED},      {Step::STATE_COMPLETED, Status::STATE_UNINITIALIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        LogCapture log(D_ALWAYS);
        RecordingDaemon d;
        // The state code in the name gives each case its own machine, which also ties the expected
        // message to its case.
        StepRig rig(d, 510, Job::BATCH, {"nv-" + std::to_string(c.state)}, Status::STATE_RUNNING, c.state);
        ScheddMachine* m = dynamic_cast<ScheddMachine*>(rig.ss->getQvMachine(0));
        d.noVerification(rig.ss, m);
        // The thread owns a reference until it is done; besides it only the
        // test and the machine's step queue hold one.
        ASSERT_TRUE(waitFor([&] { return rig.ss->display_ref() == 1 + m->queuedCount(); })) << log.text();
        // The thread may have dropped its reference while work under the step's lock was still
        // finishing. Taking the lock once waits for any such holder before the test reads the
        // step.
        rig.ss->Lock("test");
        rig.ss->UnLock("test");
        if (c.injected == Status::STATE_UNINITIALIZED) {
            EXPECT_EQ("", d.calls.joined());
            // In these states no report is injected, so there is no message to look for.
            continue;
        }
        int cursor = 0;
        const string* msg = rig.status(0)->firstMessage(cursor);
        ASSERT_NE(nullptr, msg);
        if (c.injected == Status::STATE_REJECTED) {
            EXPECT_STREQ(("The Schedd daemon forced this step into reject state. Verification of step rig.510.0 on nv-" +
                          std::to_string(c.state) + " failed.")
                             .c_str(),
                         msg->c_str());
            EXPECT_EQ(Step::STATE_REJECT_PENDING, rig.step->state());
            // The injected rejection runs the ordinary batch row: the step goes to
            // STATE_REJECT_PENDING and the reject order follows.
            EXPECT_EQ("reject:0", d.calls.joined());
        } else {
            const std::string want = "The Schedd daemon forced this job into reject state due to an internal "
                                     "communication error, attempting to communicate with startd on nv-" +
                                     std::to_string(c.state) + ".\n";
            EXPECT_EQ(want, msg->c_str());
            // The calls depend on the starting state, for example "remove" from
            // STATE_REMOVE_PENDING and "vacate" from STATE_RUNNING. The cell test covers them one
            // by one, so here it is enough that the report was acted on.
            EXPECT_NE("", d.calls.joined());
        }
    }
}
