// The end paths of a step other than completion: rejection with its limit,
// vacate, removal, and the threads that run them, on the daemon object with
// the notices, mail and job commands recorded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "EndDaemon.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "schedd/ScheddJob.h"
#include "schedd/StartdVacateOutboundTransaction.h"
#include "thread/Thread.h"

using namespace scheddtest;

namespace {

// Polls every 10 ms, 2000 times by default, with one last try after the final sleep. It returns as
// soon as f holds, so the long limit costs time only when a test is about to fail.
bool eventually(const std::function<bool()>& f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// A loopback port nothing listens on.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero, so the kernel picks a free one, and getsockname reads
    // back which. listen is never called, so a connection to the port finds nobody.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

time_t fixedClock() { return 1700000000; }

struct FixedClock {
    RkDaemon::Clock saved = RkDaemon::clock;
    FixedClock() { RkDaemon::clock = &fixedClock; }
    ~FixedClock() { RkDaemon::clock = saved; }
};

// Thread starts fail with -99 while it lives.
struct NoThreads {
    // Static because the blocker thread may outlive the NoThreads object: the destructor unlocks
    // the mutex but does not wait for the thread to get through it.
    static std::mutex m;
    static std::mutex* blocker;
    // The blocker keeps one thread running, so a limit of one refuses every
    // start however many threads of earlier tests are still ending.
    NoThreads() {
        // Locked before the thread starts, so that the blocker is sure to stop at its own lock()
        // and stay counted as running.
        m.lock();
        blocker = &m;
        // Has to be started before the limit is lowered, or this start would be refused like those
        // it is meant to make fail.
        Thread::start(Thread::default_attrs, [] { blocker->lock(); blocker->unlock(); }, Thread::UNCONTROLLED_THREAD,
                      "blocker");
        Thread::set_thread_limit(1);
    }
    // Unlocking lets the blocker run to its end, and the limit of 0 lets threads start again, as
    // the concurrent test further down requires. The object must be destroyed on the thread that
    // made it, since that thread owns the mutex.
    ~NoThreads() {
        m.unlock();
        Thread::set_thread_limit(0);
    }
};
std::mutex NoThreads::m;
std::mutex* NoThreads::blocker = nullptr;

// Without this flag a vacate doesn't bring a step back to IDLE but completes it as
// non-restartable, so the tests that expect IDLE set it first.
void restartable(RkStep* step) { step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_RESTART); }

std::string messagesOf(Step* step) {
    string m;
    step->getMessages(m);
    return m.c_str();
}

}  // namespace

// ---- Rejection

TEST(Rejection, AStartdsRejectionTakesTheStepOffAndBackToIdle) {
    LogCapture log(D_ALWAYS);
    EndDaemon d;
    StepRig rig(d, 1, Job::BATCH, {"rj-a", "rj-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // Text already present shows that the machine's reason is appended with nothing in between:
    // "before;" and "node broke" become "before;node broke".
    rig.step->setMessages(string("before;"));
    rig.step->dispatched(5555);
    rig.step->setAcctingBits(1);
    Status* st = rig.status(1);
    // The newline tells the two outputs apart: the step's messages keep the text as it is, while
    // the log line starts each of its lines with a tab.
    st->setMessage(Status::MSG_ERROR, string("node broke\nreally"));
    rig.ss->setCompletionRecord(1, st);
    // Index 1 is rj-b. Its rejection raises the count to 1, and the step then waits for rj-a,
    // which still runs and is the one machine to get the vacate order.
    d.updateJobStatus(rig.ss, Status::STATE_REJECTED, 1);
    EXPECT_EQ(Step::STATE_REJECT_PENDING, rig.step->state());
    EXPECT_EQ(1, rig.ss->getRejectCount());
    EXPECT_EQ("before;node broke\nreally", messagesOf(rig.step));
    EXPECT_NE(std::string::npos,
              log.text().find("REJECT_STEP: Step rig.1.0 reject_count=1 rejected for this reason: \n\tnode broke\n\treally\n"));
    auto sent = d.sentCmds();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(VacateJobCmd, sent[0].cmd);
    EXPECT_EQ(std::vector<std::string>{"rj-a"}, sent[0].dest);
    // A later rejecting machine does not replace the first one.
    d.updateJobStatus(rig.ss, Status::STATE_REJECTED, 0);
    EXPECT_EQ(Step::STATE_IDLE, rig.step->state());
    // Both reports pass through the rejection, with their machine index after "reject:". The
    // notice to the manager goes out once, when the last machine is off, and names rj-b because it
    // rejected first.
    EXPECT_EQ("reject:1 reject:0 cm:9@rj-b spool", d.calls.joined());
    sent = d.sentCmds();
    ASSERT_EQ(2u, sent.size());
    // The files are cleaned up on both machines, including the one that rejected, and the order
    // carries the dispatch time 5555 set above.
    EXPECT_EQ(RmStartdFilesTx, sent[1].cmd);
    EXPECT_EQ((std::vector<std::string>{"rj-a", "rj-b"}), sent[1].dest);
    EXPECT_EQ(5555, sent[1].dispatch);
    EXPECT_TRUE(rig.step->getStepVars().onceVacated());
}

TEST(Rejection, AMachineWithoutMessagesLeavesTheMessagesAndNoMachineNamesNone) {
    LogCapture log(D_ALWAYS);
    EndDaemon d;
    StepRig rig(d, 2, Job::BATCH, {"rn-a"}, Status::STATE_IDLE, Step::STATE_REJECT_PENDING);
    rig.step->setMessages(string("kept"));
    // An index of -1 means that no machine is to blame. The notice then ends in an empty name
    // ("cm:9@"), and with no reason to report the messages and the log stay untouched.
    d.rejectStep(rig.ss, -1);
    EXPECT_EQ("kept", messagesOf(rig.step));
    EXPECT_EQ(std::string::npos, log.text().find("REJECT_STEP"));
    EXPECT_EQ("reject:-1 cm:9@ spool", d.calls.joined());
    // Differs from the test before, where the machines were running: here the machine was idle,
    // and the step isn't marked as once vacated.
    EXPECT_FALSE(rig.step->getStepVars().onceVacated());
}

// With the batch flag set, rejectStep stores the rejecting machine and stops there: no order goes
// out and the state stays REJECT_PENDING although the machine still runs.
TEST(Rejection, InsideAHierarchicalBatchOnlyTheReasonIsRecorded) {
    EndDaemon d;
    StepRig rig(d, 3, Job::BATCH, {"rh-a"}, Status::STATE_RUNNING, Step::STATE_REJECT_PENDING);
    rig.ss->hierarchicalPendingFlags(HIERARCHICAL_STATE_IN);
    d.rejectStep(rig.ss, 0);
    EXPECT_EQ(0, rig.ss->getRejectMach());
    EXPECT_TRUE(d.sentCmds().empty());
    EXPECT_EQ(Step::STATE_REJECT_PENDING, rig.step->state());
}

// limit x action x own or outside scheduler x startd or schedd rejection.
TEST(Rejection, TheLimitHoldsOrCancelsAsConfigured) {
    // Each case below rejects for the second time, so the limits stand for switched off (-1),
    // reached at once (0), reached exactly (2) and not yet reached (3).
    const int limits[] = {-1, 0, 2, 3};
    struct Action {
        const char* name;
        bool hold;
        QvNetProcess::RejectHoldType type;
    } actions[] = {{"user", true, QvNetProcess::USERHOLD},
                   {"system", true, QvNetProcess::SYSHOLD},
                   {"cancel", false, QvNetProcess::USERHOLD}};
    // The 48 combinations use the ids rig.11 to rig.58, clear of the numbers the neighbouring
    // tests use.
    int n = 10;
    for (int limit : limits)
        for (const Action& a : actions)
            for (bool own : {true, false})
                for (bool bySchedd : {false, true}) {
                    SCOPED_TRACE(std::to_string(limit) + " " + a.name + (own ? " own" : " outside") +
                                 (bySchedd ? " schedd" : " startd"));
                    EndDaemon d;
                    d.setRejectLimit(limit, a.hold, a.type);
                    // A startd rejects a step that is already running on its machine, whereas the
                    // scheduler rejects one that is still idle; the starting states follow from
                    // that.
                    StepRig rig(d, ++n, Job::BATCH, {"rl-a"}, bySchedd ? Status::STATE_IDLE : Status::STATE_RUNNING,
                                bySchedd ? Step::STATE_IDLE : Step::STATE_RUNNING);
                    if (!own) rig.job->schedulerId(string("elsewhere"));
                    rig.ss->incrementRejectCount();  // this one makes 2
                    if (bySchedd) d.scheddRejectStep(rig.ss);
                    else d.updateJobStatus(rig.ss, Status::STATE_REJECTED, 0);
                    // The limit acts once the count has reached it: 2 >= 0 and 2 >= 2 do, 2 >= 3
                    // does not, and a negative limit never does. A step of an outside scheduler is
                    // exempt when a startd rejects it, but not when the schedd does.
                    const bool acts = limit >= 0 && 2 >= limit && (own || bySchedd);
                    const std::string notice = bySchedd ? "cm:9" : "cm:9@rl-a";
                    const std::string after = bySchedd ? " preserve mail:2/13" : " spool";
                    const std::string head = bySchedd ? "" : "reject:0 ";
                    // For a startd rejection with limit 2 and a system hold this builds "reject:0
                    // hold:1 mail:3/9 cm:9@rl-a spool". With cancel it is "reject:0
                    // nonrestartable", since that path takes over the notices.
                    std::string want;
                    if (!acts) want = head + notice + after;
                    else if (!a.hold) want = head + "nonrestartable";
                    else want = head + "hold:" + std::to_string(a.type == QvNetProcess::SYSHOLD ? 1 : 0) +
                                " mail:3/9 " + notice + after;
                    EXPECT_EQ(want, d.calls.joined());
                    // A hold sets the count back to 0, so the step starts afresh after its
                    // release. In the other cases the 2 stays.
                    EXPECT_EQ(acts && a.hold ? 0 : 2, rig.ss->getRejectCount());
                    const std::string text = std::string("Step ") + rig.ss->ssid().c_str() +
                                             (a.hold ? " is put in hold" : " is canceled") +
                                             " because it has been rejected 2 time(s).";
                    // The limit's text goes after what the step already has, separated by a
                    // newline, so with no earlier messages it begins with one.
                    EXPECT_EQ(acts ? "\n" + text : "", messagesOf(rig.step));
                    // A cancelled step is left out because its non-restartable end is merely
                    // recorded here, and the final state would come from that end.
                    if (!acts || a.hold) {
                        EXPECT_EQ(Step::STATE_IDLE, rig.step->state());
                    }
                }
}

// An interactive step is not put back to wait: it ends as NOTRUN, and the count stays 0, so the
// limit plays no part. The manager is sent code 10 although the step's own state is NOTRUN.
TEST(Rejection, TheSchedulersOwnRejectionOfAnInteractiveStepEndsItNotRun) {
    EndDaemon d;
    StepRig rig(d, 80, Job::INTERACTIVE, {"ri-a"}, Status::STATE_IDLE, Step::STATE_IDLE);
    const RkDaemon::Counts before = d.counts();
    d.scheddRejectStep(rig.ss);
    EXPECT_EQ(Step::STATE_NOTRUN, rig.step->state());
    EXPECT_EQ("api cm:10", d.calls.joined());
    // The count is untouched because this path leaves before the rejection is counted.
    EXPECT_EQ(0, rig.ss->getRejectCount());
    // Not moved between the state queues.
    EXPECT_EQ(before.jobsNotRun, d.counts().jobsNotRun);
}

// Missing settings mean no limit (-1) and a user hold. The action is understood in lower case
// (system_hold) as well as in capitals (CANCEL), and an unknown word falls back to the user hold
// with a log line.
TEST(Rejection, TheLimitSettingsAreReadWithTheirDefaults) {
    struct Case {
        const char* text;
        int max;
        bool hold;
        QvNetProcess::RejectHoldType type;
    } cases[] = {{"", -1, true, QvNetProcess::USERHOLD},
                 {"STEP_REJECT_LIMIT = 3\n", 3, true, QvNetProcess::USERHOLD},
                 {"STEP_REJECT_LIMIT = 0\nSTEP_REJECT_LIMIT_ACTION = system_hold\n", 0, true, QvNetProcess::SYSHOLD},
                 {"STEP_REJECT_LIMIT_ACTION = CANCEL\n", -1, false, QvNetProcess::USERHOLD},
                 {"STEP_REJECT_LIMIT_ACTION = USER_HOLD\n", -1, true, QvNetProcess::USERHOLD},
                 {"STEP_REJECT_LIMIT_ACTION = sometimes\n", -1, true, QvNetProcess::USERHOLD}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log(D_ALWAYS);
        // The keywords have to be registered before the file is read, and the file has to be read
        // before readRejectLimit() asks for the values.
        QvConfigReader::install();
        // What the daemon's start-up registers.
        QvConfigReadKeywords::add({{"STEP_REJECT_LIMIT", CV_INT}, {"STEP_REJECT_LIMIT_ACTION", CV_STRING}});
        ConfigFiles files;
        files.config(c.text);
        QvConfig cfg{"RejectLimit"};
        ASSERT_EQ(cfg.read(), 1);
        EndDaemon d;
        // Values unlike any of the expected results, so a default that shows up afterwards must
        // have been written by readRejectLimit() and not left over.
        d.setRejectLimit(7, false, QvNetProcess::SYSHOLD);
        d.readRejectLimit();
        EXPECT_EQ(c.max, d.getMaxJobReject());
        EXPECT_EQ(c.hold, d.isActionHold());
        EXPECT_EQ(c.type, d.getHoldType());
        // Compares two truth values: the complaint has to be in the log for the "sometimes" case
        // and absent in the others.
        EXPECT_EQ(std::string(c.text).find("sometimes") != std::string::npos,
                  log.text().find("STEP_REJECT_LIMIT_ACTION = sometimes is not valid; USER_HOLD is used.") !=
                      std::string::npos);
        // The reader is shared by the whole process; without the reset the settings of one case
        // could reach the next, or another test.
        QvConfigReader::reset();
    }
}

// Missing, zero and negative settings all give 60 seconds, and 240 is taken as it stands. The 7
// set before the read shows that the fallback is really stored.
TEST(PowerCommandWait, TheResumeWaitTimeAboveZeroElseSixtySeconds) {
    const struct {
        const char* text;
        int seconds;
    } cases[] = {{"", 60}, {"POWER_RESUME_WAIT_TIME = 0\n", 60}, {"POWER_RESUME_WAIT_TIME = -5\n", 60},
                 {"POWER_RESUME_WAIT_TIME = 240\n", 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QvConfigReader::install();
        QvConfigReadKeywords::add({{"POWER_RESUME_WAIT_TIME", CV_INT}});
        ConfigFiles files;
        files.config(c.text);
        QvConfig cfg{"PowerWait"};
        ASSERT_EQ(cfg.read(), 1);
        EndDaemon d;
        d.powerCommandWait(7);
        d.readPowerCommandWait();
        EXPECT_EQ(d.powerCommandWait(), c.seconds);
        QvConfigReader::reset();
    }
}

// ---- Vacate

TEST(Vacate, ARunningStepWaitsForBothMachinesThenGoesIdle) {
    EndDaemon d;
    StepRig rig(d, 100, Job::BATCH, {"va-a", "va-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    restartable(rig.step);
    rig.step->dispatched(777);
    d.vacateStep(rig.ss, nullptr);
    EXPECT_EQ(Step::STATE_VACATE_PENDING, rig.step->state());
    auto sent = d.sentCmds();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(VacateJobCmd, sent[0].cmd);
    EXPECT_EQ((std::vector<std::string>{"va-a", "va-b"}), sent[0].dest);
    d.updateJobStatus(rig.ss, Status::STATE_VACATED, 0);
    EXPECT_EQ(Step::STATE_VACATE_PENDING, rig.step->state());
    EXPECT_EQ(1u, d.sentCmds().size());
    d.updateJobStatus(rig.ss, Status::STATE_VACATED, 1);
    EXPECT_EQ(Step::STATE_IDLE, rig.step->state());
    // "vacate" appears three times because both machine reports go through the vacate again after
    // the first call. The mail, the notice and the spool write come once, at the end.
    EXPECT_EQ("vacate vacate vacate mail:1/11 cm:11 spool", d.calls.joined());
    sent = d.sentCmds();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(RmStartdFilesTx, sent[1].cmd);
    EXPECT_EQ(777, sent[1].dispatch);
    EXPECT_FALSE(rig.step->getHoldAndVacateFlag());
}

TEST(Vacate, MachinesAlreadyDoneEndItAtOnce) {
    EndDaemon d;
    StepRig rig(d, 101, Job::BATCH, {"vd-a", "vd-b"}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
    restartable(rig.step);
    // With both machines finished there is nobody to wait for, so no vacate order is sent. The
    // step goes to IDLE within this call, and the clean-up of files is the one thing sent.
    d.vacateStep(rig.ss, nullptr);
    EXPECT_EQ(Step::STATE_IDLE, rig.step->state());
    auto sent = d.sentCmds();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(RmStartdFilesTx, sent[0].cmd);
}

// The restart flag is left out on purpose. The vacate then turns into the non-restartable end, and
// no order goes to the machine.
TEST(Vacate, AStepThatMayNotRestartIsCompletedAsNonRestartable) {
    EndDaemon d;
    StepRig rig(d, 102, Job::BATCH, {"vn-a"}, Status::STATE_IDLE, Step::STATE_RUNNING);
    d.vacateStep(rig.ss, nullptr);
    EXPECT_EQ("vacate nonrestartable", d.calls.joined());
    EXPECT_TRUE(d.sentCmds().empty());
}

TEST(Vacate, AUserHeldStepKeepsItsHoldAndIsMarked) {
    LogCapture log(D_ALWAYS);
    EndDaemon d;
    StepRig rig(d, 103, Job::BATCH, {"vh-a"}, Status::STATE_IDLE, Step::STATE_RUNNING);
    restartable(rig.step);
    rig.step->setFlag(Step::FLAG_USER_HOLD);
    d.vacateStep(rig.ss, nullptr);
    EXPECT_TRUE(rig.step->userHold());
    // The mark that tells this vacate from a plain one, which leaves it unset as the first vacate
    // test checks. The user hold itself survives the vacate.
    EXPECT_TRUE(rig.step->getHoldAndVacateFlag());
    EXPECT_NE(std::string::npos, log.text().find("Setting step rig.103.0 to vacate and hold\n"));
}

// The first row meets all three conditions: mode 4, a start time and fair share switched on. Each
// later row breaks one of them and must leave the table empty.
TEST(Vacate, FairShareGrowsOnlyForAStartedWendrelStep) {
    struct Case {
        int mode;
        time_t started;
        bool on, grows;
    } cases[] = {{4, 10, true, true}, {4, 0, true, false}, {1, 10, true, false}, {4, 10, false, false}};
    int n = 110;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        EndDaemon d;
        StepRig rig(d, ++n, Job::BATCH, {"vf-a"}, Status::STATE_IDLE, Step::STATE_RUNNING);
        restartable(rig.step);
        ownedBy(rig.job, "vfuser");
        rig.step->mode(static_cast<Step::parallel_mode>(c.mode));
        rig.step->started(c.started);
        // Switched on just around the call, because the switch is process-wide and these tests
        // have no fixture to turn it off again.
        FairShare::isOn = c.on;
        d.vacateStep(rig.ss, nullptr);
        FairShare::isOn = false;
        EXPECT_EQ(c.grows ? 2 : 0, d.globalScheddFairShareHashtable()->size());
    }
}

// Unlike a rejection inside a batch, the vacate does move the state to VACATE_PENDING. The order
// to the running machine is still held back.
TEST(Vacate, InsideAHierarchicalBatchOnlyTheStateMoves) {
    EndDaemon d;
    StepRig rig(d, 120, Job::BATCH, {"vb-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    rig.ss->hierarchicalPendingFlags(HIERARCHICAL_STATE_IN);
    d.vacateStep(rig.ss, nullptr);
    EXPECT_EQ(Step::STATE_VACATE_PENDING, rig.step->state());
    EXPECT_TRUE(d.sentCmds().empty());
}

// The step may restart and its machine is idle, which would otherwise lead to IDLE. The end state
// has to win, with no notice, mail or spool write.
TEST(Vacate, AnEndedOrRemovedStepIsNotBroughtBack) {
    for (Step::state_code s : {Step::STATE_REMOVE_PENDING, Step::STATE_REMOVED, Step::STATE_COMPLETED}) {
        EndDaemon d;
        StepRig rig(d, 130 + s, Job::BATCH, {"ve-a"}, Status::STATE_IDLE, s);
        restartable(rig.step);
        d.vacateStep(rig.ss, nullptr);
        EXPECT_EQ(s, rig.step->state());
        EXPECT_EQ("vacate", d.calls.joined());
    }
}

TEST(Vacate, TheListThreadSkipsUnknownIds) {
    LogCapture log(D_ALWAYS | 0x100000);
    EndDaemon d;
    RkJob* job = makeJob(140, 1);
    RkStep* step = stepOf(job, 0);
    addMachine(step, "vl-a", Status::STATE_RUNNING);
    step->insertState(Step::STATE_RUNNING);
    restartable(step);
    ASSERT_EQ(0, d.insertJob(job, 0));
    // Allocated on the heap because the thread uses it after this call returns. It is handed over
    // with the start, so the test doesn't delete it.
    Vector<string>* ids = new Vector<string>(0, 5);
    // The unknown id goes in first, so the vacate of host.140.0 shows that the thread carries on
    // after a miss.
    ids->insert(string("host.404.0"));
    ids->insert(string("host.140.0"));
    ASSERT_GE(d.startForceVacatesThread(ids), 0);
    ASSERT_TRUE(eventually([&] { return d.sentCmds().size() == 1; }));
    ASSERT_TRUE(eventually([&] {
        return log.text().find("RkDaemon::forceVacatesThread: Found corresponding ScheddStep for host.140.0.\n") !=
               std::string::npos;
    }));
    EXPECT_NE(std::string::npos,
              log.text().find("RkDaemon::forceVacatesThread: Could not find corresponding ScheddStep for host.404.0.\n"));
    EXPECT_EQ(VacateJobCmd, d.sentCmds()[0].cmd);
    ScheddStep* ss = d.findStep(string("host.140.0"), "test");
    ASSERT_NE(nullptr, ss);
    // The thread's lock is gone once it has let go of its reference.
    ASSERT_TRUE(eventually([&] { return ss->display_ref() <= 3; }));
    ss->rel_stepRef("test");
    d.deleteJob(job);
    job->rel_ref("test");
}

// ---- Removal

TEST(Removal, AStepEndedOrBeingRemovedIsOnlyTraced) {
    for (Step::state_code s :
         {Step::STATE_REMOVE_PENDING, Step::STATE_COMPLETED, Step::STATE_REMOVED, Step::STATE_NOTRUN}) {
        SCOPED_TRACE(s);
        LogCapture log(D_ALWAYS | 0x100000);
        EndDaemon d;
        StepRig rig(d, 200 + s, Job::BATCH, {"rr-a"}, Status::STATE_RUNNING, s);
        d.doJobRemoveCommand(rig.ss, nullptr);
        EXPECT_EQ("", d.calls.joined());
        EXPECT_EQ(s, rig.step->state());
        const std::string want =
            std::string("REMOVE_STEP: Cannot remove step ") + rig.ss->ssid().c_str() + ", remove already in progress.\n";
        EXPECT_NE(std::string::npos, log.text().find(want));
    }
}

TEST(Removal, ANotRunStepBecomesRemovedWithNothingSent) {
    EndDaemon d;
    StepRig rig(d, 220, Job::BATCH, {"rt-a"}, Status::STATE_RUNNING, Step::STATE_NOTRUN);
    // Calls removeStep directly, because doJobRemoveCommand would turn a NOTRUN step away as
    // already ending. The state changes to REMOVED without a completion or an event.
    d.removeStep(rig.ss, nullptr);
    EXPECT_EQ(Step::STATE_REMOVED, rig.step->state());
    EXPECT_EQ("remove", d.calls.joined());
    EXPECT_TRUE(d.sentCmds().empty());
    EXPECT_EQ(0u, d.eventCount());
}

// With no machine at work the removal has nothing to wait for: it completes the step within the
// same call, as "completeStep:10" shows, and queues one event for the change to REMOVED.
TEST(Removal, AnIdleStepCompletesAtOnceWithOneEvent) {
    LogCapture log(D_ALWAYS | 0x100000 | 0x20000);
    EndDaemon d;
    StepRig rig(d, 221, Job::BATCH, {"ri-a"}, Status::STATE_IDLE, Step::STATE_IDLE);
    d.doJobRemoveCommand(rig.ss, nullptr);
    EXPECT_EQ(Step::STATE_REMOVED, rig.step->state());
    // A removal of an idle step without a signal suppresses the mail; the running step below,
    // removed with signal 9, keeps the flag clear.
    EXPECT_NE(0, rig.ss->flags() & DONT_SEND_MAIL);
    EXPECT_EQ("remove completeStep:10", d.calls.joined());
    EXPECT_TRUE(d.sentCmds().empty());
    ASSERT_EQ(1u, d.eventCount());
    EXPECT_EQ(QVR_STATE_REMOVED, d.events[0].state);
    EXPECT_EQ(RkDaemon::OwnSchedulerId, d.events[0].scheduler);
    EXPECT_NE(std::string::npos, log.text().find("REMOVE_STEP: Step rig.221.0 no transactions to be purged.\n"));
    EXPECT_NE(std::string::npos,
              log.text().find("Send QVR_JOB_STEP_STATE_CHANGE_EVENT for step rig.221.0, new state is REMOVED.\n"));
}

TEST(Removal, ARunningStepIsOrderedOffAndCompletesOnceItsMachineReports) {
    LogCapture log(D_ALWAYS | 0x20000);
    EndDaemon d;
    StepRig rig(d, 222, Job::BATCH, {"rx-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    int signal = 9;
    d.doJobRemoveCommand(rig.ss, &signal);
    EXPECT_EQ(0, rig.ss->flags() & DONT_SEND_MAIL);
    EXPECT_EQ(Step::STATE_REMOVE_PENDING, rig.step->state());
    auto sent = d.sentCmds();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(KillJobCmd, sent[0].cmd);
    EXPECT_EQ(9, sent[0].signal);
    EXPECT_EQ(std::vector<std::string>{"rx-a"}, sent[0].dest);
    // The test plays the machine here. Exit status and state are put in place before
    // updateJobStatus, as that call completes the step and takes 0x0300 over as its return code.
    rig.status(0)->exitStatus(0x0300);
    rig.status(0)->state(Status::STATE_REMOVED);
    d.updateJobStatus(rig.ss, Status::STATE_REMOVED, 0);
    EXPECT_EQ(Step::STATE_REMOVED, rig.step->state());
    EXPECT_EQ(1, d.completionsOf("rig.222.0"));
    EXPECT_EQ(0x0300, rig.step->rc());
    // Still the one kill order from the start: completing the step sends the machine nothing more.
    EXPECT_EQ(1u, d.sentCmds().size());
    // The event of a step that never ran is not queued (the state machine's
    // own change event is).
    EXPECT_EQ(std::string::npos, log.text().find("rig.222.0, new state is REMOVED.\n"));
}

// The machine counts as running, which would normally call for a kill order and a wait. The
// no-allocate flag skips both and the step completes within the call.
TEST(Removal, ANoAllocateStepCompletesAtOnce) {
    EndDaemon d;
    StepRig rig(d, 223, Job::BATCH, {"ra-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    rig.step->setFlag(Step::FLAG_NO_ALLOCATE);
    d.doJobRemoveCommand(rig.ss, nullptr);
    EXPECT_EQ(Step::STATE_REMOVED, rig.step->state());
    EXPECT_TRUE(d.sentCmds().empty());
    EXPECT_EQ(1, d.completionsOf("rig.223.0"));
}

TEST(Removal, QueuedOrdersArePurgedFirst) {
    LogCapture log(D_ALWAYS | 0x100000);
    EndDaemon d;
    StepRig rig(d, 224, Job::BATCH, {"rp-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    int purged = 0;
    // Two queued transactions, both counted into the same variable when they are purged; the log
    // line must name the same number.
    rig.ss->enqueued(new CountingTx(&purged));
    rig.ss->enqueued(new CountingTx(&purged));
    d.doJobRemoveCommand(rig.ss, nullptr);
    EXPECT_EQ(2, purged);
    // The flag marks a purge in progress and has to be clear again when the command returns.
    EXPECT_EQ(0, rig.ss->flags() & PURGING_TRANSACTIONS);
    EXPECT_NE(std::string::npos,
              log.text().find("REMOVE_STEP: Step rig.224.0 purging 2 transactions before terminating.\n"));
}

// The purge cancels the only outstanding order, whose cancel reports the
// machine vacated: the step completes inside the purge, and only there.
TEST(Removal, APurgeThatEndsTheStepCompletesItOnce) {
    LogCapture log(D_ALWAYS);
    const int saved = MachineQueue::retry_base_ms;
    // Ten minutes between retries keeps the failed order waiting in its queue for the whole test,
    // so the purge finds it there and no second attempt interferes.
    MachineQueue::retry_base_ms = 600000;
    MachineQueue::retry_max_ms = 600000;
    {
        // The inner block ends the daemon and the step before the retry times are put back, so its
        // queue never sees the short values.
        EndDaemon d;
        // Nothing answers on this port, so the order fails to connect and stays queued for a
        // retry.
        d.startdPort(closedPort());
        StepRig rig(d, 225, Job::BATCH, {"127.0.0.1"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        ASSERT_EQ(1, d.queueStartd(new StartdVacateOutboundTransaction(rig.ss, 0, &d), rig.ss->getQvMachine(0)));
        // The removal must not start before the first attempt has failed, or the purge would meet
        // an order in another phase than the one meant here.
        ASSERT_TRUE(eventually([&] { return log.text().find("retrying vacate request") != std::string::npos; }));
        // The queue works on threads of its own in this test, so the step is locked around the
        // removal.
        rig.ss->Lock("test");
        d.doJobRemoveCommand(rig.ss, nullptr);
        rig.ss->UnLock("test");
        EXPECT_EQ(Step::STATE_REMOVED, rig.step->state());
        // The cancelled order reports the machine as vacated and thereby completes the step during
        // the purge. When the removal resumes it must notice that and not complete it a second
        // time.
        EXPECT_EQ(1, d.completionsOf("rig.225.0"));
        EXPECT_EQ(0, rig.ss->activeTransactionCount());
    }
    MachineQueue::retry_base_ms = saved;
    MachineQueue::retry_max_ms = 60000;
}

// ---- The threads

TEST(EndThreads, EachThreadOwnsACopyOfTheSignal) {
    EndDaemon d;
    StepRig rm(d, 300, Job::BATCH, {"ts-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    StepRig va(d, 301, Job::BATCH, {"ts-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // On the heap so that it can be deleted right after the starts; the threads can then deliver
    // 15 only from copies of their own.
    int* sig = new int(15);
    d.startJobRemoveThread(rm.ss, sig);
    d.startVacateStepThread(va.ss, sig);
    delete sig;  // the caller's transaction may end before the threads run
    ASSERT_TRUE(eventually([&] { return d.sentCmds().size() == 2; }));
    for (const SentCmd& s : d.sentCmds()) EXPECT_EQ(15, s.signal);
    // The orders are recorded while the threads still work on the steps. Once the reference counts
    // have dropped, the states can be read without a lock.
    ASSERT_TRUE(eventually([&] { return rm.ss->display_ref() <= 2 && va.ss->display_ref() <= 2; }));
    EXPECT_EQ(Step::STATE_REMOVE_PENDING, rm.step->state());
    EXPECT_EQ(Step::STATE_VACATE_PENDING, va.step->state());
}

TEST(EndThreads, FailedStartsReleaseWhatTheyHeld) {
    LogCapture log(D_ALWAYS);
    EndDaemon d;
    StepRig rig(d, 310, Job::BATCH, {"tf-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // A tracker program has to be set so that invokeTracker gets as far as trying to start a
    // thread.
    rig.step->trackerProgram(string("/bin/true"));
    const int base = rig.ss->display_ref();
    int sig = 2;
    {
        // Lives for the three starts alone, so the checks that follow run with the normal limit
        // back in force.
        NoThreads none;
        d.startJobRemoveThread(rig.ss, &sig);
        d.startVacateStepThread(rig.ss, nullptr);
        d.invokeTracker(rig.ss, Step::STATE_RUNNING);
    }
    // A reference taken for a thread is normally released by that thread. When the start fails the
    // starter has to release it, and one missed among the three calls would leave the count above
    // base.
    EXPECT_EQ(base, rig.ss->display_ref());
    const std::string t = log.text();
    EXPECT_NE(std::string::npos,
              t.find("RkDaemon::startJobRemoveThread: Cannot start thread to remove step rig.310.0, rc = -99\n"));
    EXPECT_NE(std::string::npos,
              t.find("RkDaemon::startVacateStepThread: Cannot start thread to vacate step rig.310.0, rc = -99\n"));
    // At the limit the tracker's own message is not written.
    EXPECT_EQ(std::string::npos, t.find("Cannot start new thread to run tracker"));
    // A failed start leaves the step as it was; neither the removal nor the vacate has begun.
    EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
}

// Removals, vacates and machine reports for the same steps from several
// threads: each step ends once and its job is terminated once.
TEST(EndThreads, ConcurrentEndsEndEachStepOnce) {
    EndDaemon d;
    RkJob::installCreator();
    const int n = 24;
    std::vector<RkJob*> jobs;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        RkJob* job = makeJob(400 + i, 1);
        RkStep* step = stepOf(job, 0);
        addMachine(step, ("cc-b" + std::to_string(i)).c_str(), Status::STATE_RUNNING);
        addMachine(step, ("cc-a" + std::to_string(i)).c_str(), Status::STATE_RUNNING);
        step->insertState(Step::STATE_RUNNING);
        restartable(step);
        ASSERT_EQ(0, d.insertJob(job, 0));
        jobs.push_back(job);
        ids.push_back(step->id().c_str());
    }
    // Taken before the load begins; the count returning to this value later means that the threads
    // started by the daemon have ended.
    const int baseThreads = Thread::active_thread_count();
    // Looks each step up by id and holds the reference from findStep while f works on it. An id
    // that is no longer found is skipped.
    auto each = [&](const std::function<void(ScheddStep*)>& f) {
        for (const std::string& id : ids) {
            ScheddStep* ss = d.findStep(string(id.c_str()), "test");
            if (ss == nullptr) continue;
            f(ss);
            ss->rel_stepRef("test");
        }
    };
    // Builds the body of one reporting thread. code is captured by value because the closure runs
    // after report() has returned and its parameter is gone.
    auto report = [&](Status::state_code code) {
        return [&, code] {
            each([&](ScheddStep* ss) {
                // The lock spans the reports of both machines, so another thread sees a step with
                // either none or both of them applied.
                ss->Lock("test");
                for (int m = 0; m < ss->machineCount(); ++m) d.updateJobStatus(ss, code, m);
                ss->UnLock("test");
            });
        };
    };
    // Five threads go over the same 24 steps at once: one asks for removals, one for vacates, and
    // three report the machines as vacated, completed and removed.
    std::vector<std::thread> threads;
    threads.emplace_back([&] { each([&](ScheddStep* ss) { d.startJobRemoveThread(ss, nullptr); }); });
    threads.emplace_back([&] { each([&](ScheddStep* ss) { d.startVacateStepThread(ss, nullptr); }); });
    threads.emplace_back(report(Status::STATE_VACATED));
    threads.emplace_back(report(Status::STATE_COMPLETED));
    threads.emplace_back(report(Status::STATE_REMOVED));
    for (std::thread& t : threads) t.join();
    // The joins end the five threads but not those that startJobRemoveThread and
    // startVacateStepThread set going, so these are waited for by count, with a longer limit for
    // the load.
    ASSERT_TRUE(eventually([&] { return Thread::active_thread_count() <= baseThreads; }, 60000));
    // Whatever is left is removed for good.
    each([&](ScheddStep* ss) {
        ss->Lock("test");
        for (int m = 0; m < ss->machineCount(); ++m) d.updateJobStatus(ss, Status::STATE_REMOVED, m);
        // A step that the race left idle or pending is finished here; for one already removed this
        // has to be a traced refusal, not a second completion.
        d.doJobRemoveCommand(ss, nullptr);
        ss->UnLock("test");
    });
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(1, d.completionsOf(id));
        ScheddStep* ss = d.findStep(string(id.c_str()), "test");
        ASSERT_NE(nullptr, ss);
        EXPECT_EQ(Step::STATE_REMOVED, ss->step()->state());
        ss->rel_stepRef("test");
    }
    int terminated = 0;
    {
        // The call list is read directly here instead of through joined(), so its mutex is taken
        // by hand.
        std::lock_guard<std::mutex> g(d.calls.m);
        for (const std::string& c : d.calls.list) terminated += c == "terminated";
    }
    // One termination for each of the 24 jobs. The total would also expose a job terminated twice.
    EXPECT_EQ(n, terminated);
    for (RkJob* job : jobs) {
        // The daemon gives up the job first; the reference the test has held since makeJob goes
        // after that.
        d.deleteJob(job);
        job->rel_ref("test");
    }
}
