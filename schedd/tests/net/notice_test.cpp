// Notices to the central managers and the API processes, against peers
// that play them: which command each state sends, and the bytes it carries.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "../../../lib/config/parser/tests/TempDir.h"
#include "../Fixtures.h"
#include "config/QvMCluster.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/RASModule.h"
#include "schedd/JobEligibleOutboundTransaction.h"
#include "schedd/RkClusterAttribute.h"
#include "schedd/RkStep.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;

namespace {

// Polls about every 10 ms and checks once more after the last sleep, so a condition that turns
// true during that sleep still counts. An ms below 10 skips the loop and gives a single check.
bool eventually(const std::function<bool()>& f, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

struct NoticeDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~NoticeDaemon() override { stopBackgroundWork(); }
    // Plain string with no lock: the test reads it on its own thread right after tellCkptAPI
    // returns, so the override must have run within that call.
    std::string ckptText;
    // Atomic because the override can run on a worker thread while the test thread polls the
    // count.
    std::atomic<int> removes{0};
    void removeStep(ScheddStep*, int*) override { ++removes; }
    void sendCkptStartError(ScheddStep*, const string& text) override { ckptText = text.c_str(); }
};

// A job of one step on the given machine, owned by the test.
struct OneStep {
    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
    // Builds the id of the step from the id of the job, so "nt.1" gives step "nt.1.0". The job
    // carries the daemon's own scheduler id, because notices for a step of another scheduler are
    // logged and not sent. The step starts out RUNNING on the given machine.
    OneStep(const char* id, const char* machine, Job::step_type type = Job::BATCH) {
        job = new RkJob();
        job->get_ref("test");
        job->id(string(id));
        job->stepType(type);
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        step = new RkStep();
        step->id(string((std::string(id) + ".0").c_str()));
        job->addStep(step);
        addMachine(step, machine, Status::STATE_RUNNING);
        step->insertState(Step::STATE_RUNNING);
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
        ss->scheddJob(new ScheddJob(job));
        ss->scheddJob()->get_jobRef("test");
    }
    // Tests declare this after the daemon, so it is destroyed first and these references are
    // dropped while the daemon still exists.
    ~OneStep() {
        ss->rel_stepRef("test");
        job->rel_ref("test");
    }
};

// A peer playing a central manager that answers every command with 1.
struct FakeCM {
    Peer peer;
    // Must stay declared after peer: members are initialised in declaration order, and the
    // initialiser of port calls peer.listenTcp.
    int port;
    explicit FakeCM(const char* address = "127.0.0.1") : port(peer.listenTcp(address)) {
        // The range has to cover each command in the rows table, whose highest is 179, or a sender
        // would get no answer of 1 from this manager.
        for (int c = -1; c <= 240; ++c) peer.on(c, [](Exchange& x) { x.answer(1); });
    }
};

// Gives the daemon a queue to the port on that host as its way to the central manager. It has to
// run before the first tellCM, which otherwise finds no manager and only logs and counts.
void pointAtCM(RkDaemon& d, int port, const char* host = "127.0.0.1") {
    Machine* m = Machine::get_machine(host);
    d.setNegotiatorQueue(new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL), m);
}

struct StateRow {
    Step::state_code state;
    // Command expected at the local manager and at the cluster's manager. Passing -1 to Peer::next
    // takes whichever notice comes next, so a -1 entry checks that a notice arrives but not its
    // number.
    int local, remote;
};
const StateRow rows[] = {
    {Step::STATE_PENDING, 114, 179},  {Step::STATE_RUNNING, 9, 175},   {Step::STATE_COMPLETED, 10, 178},
    {Step::STATE_REJECTED, 11, 174},  {Step::STATE_REMOVED, 8, 176},   {Step::STATE_VACATED, 12, 177},
    {Step::STATE_PREEMPTED, 98, -1},  {Step::STATE_NOTRUN, -1, -1},    {Step::STATE_IDLE, -1, -1},
};

}  // namespace

TEST(Notices, EveryStateReachesTheLocalAndTheClusterManager) {
    // The second loopback address lets the cluster's manager be a machine of its own, apart from
    // the local one.
    FakeCM local, remote("127.0.0.2");
    NoticeDaemon d;
    pointAtCM(d, local.port);
    QvMCluster* cluster = new QvMCluster("other");
    cluster->get_ref(nullptr);
    QvMachine* rcm = QvMachine::get_machine("127.0.0.2");
    MachineQueue* rq = new MachineStreamQueue("cm", remote.port, AfInet, MachineQueue::QV_TOL);
    cluster->setCentralManager(rcm, rq);
    // The cluster has been given the queue, so the test drops its own reference here and must not
    // use rq afterwards.
    rq->rel_ref(nullptr);
    cluster->setFlags(4 | 8);
    OneStep one("nt.1", "nt-a");
    for (const StateRow& r : rows) {
        SCOPED_TRACE(Step::stateName(r.state));
        // The typed null selects the overload that takes a cluster and passes none, which sends
        // the notice to the local manager.
        d.tellCM(one.ss, r.state, static_cast<QvMCluster*>(nullptr));
        auto got = local.peer.next(r.local);
        ASSERT_TRUE(got);
        BodyReader b = got->reader();
        EXPECT_EQ("nt.1.0", b.readString());
        // The second field is the dispatch time, 0 because this step was never dispatched.
        EXPECT_EQ(0, b.readInt());
        // A rejection carries one more string after the time. It has to be read here, or the atEnd
        // check below would fail for that row.
        if (r.state == Step::STATE_REJECTED) {
            EXPECT_EQ("", b.readString());
        }
        EXPECT_TRUE(b.ok() && b.atEnd());
        d.tellCM(one.ss, r.state, cluster);
        ASSERT_TRUE(remote.peer.next(r.remote));
    }
    // Without both flags the generic form sends nothing to the cluster.
    for (int flags : {0, 4, 8}) {
        // Each value lacks at least one of the bits 4 and 8. The absence of a removal notice is
        // checked further down, after the completion notice has arrived.
        cluster->setFlags(flags);
        d.tellCM(one.ss, Step::STATE_REMOVED, cluster);
    }
    // The completion form goes whatever the flags.
    d.tellCM(one.ss, Step::STATE_COMPLETED, 3, cluster);
    auto got = remote.peer.next(RemoteJobCompletedCmd);
    ASSERT_TRUE(got);
    BodyReader b = got->reader();
    b.readString();
    b.readInt();
    // The third field is the return code given to tellCM, which the shorter status notices do not
    // carry.
    EXPECT_EQ(3, b.readInt());
    // Covers the three REMOVED calls made with incomplete flags. The REMOVED notice from the loop
    // over the rows was already taken there, so one arriving now would come from those calls.
    EXPECT_FALSE(remote.peer.next(RemoteJobRemovedCmd, 300));
    RkDaemon::Counts c = d.counts();
    // Calls that name a cluster leave these totals alone. STATE_REMOVED was told five times, once
    // without a cluster and four times with one, and its total is 1.
    EXPECT_EQ(1, c.totalJobsCompleted);
    EXPECT_EQ(1, c.totalJobsRejected);
    EXPECT_EQ(1, c.totalJobsRemoved);
    EXPECT_EQ(1, c.totalJobsVacated);
    // Detaches the manager and its queue before the test gives up its reference to the cluster.
    cluster->setCentralManager(nullptr, nullptr);
    cluster->rel_ref(nullptr);
}

TEST(Notices, StepsOfOutsideSchedulersOnlyLog) {
    LogCapture log(0x20001);
    FakeCM cm;
    NoticeDaemon d;
    pointAtCM(d, cm.port);
    OneStep one("nt.2", "nt-a");
    // Replaces the daemon's own id set by OneStep, which is what makes the step count as an
    // outside one.
    one.job->schedulerId(string("elsewhere"));
    d.tellCM(one.ss, Step::STATE_RUNNING, static_cast<QvMCluster*>(nullptr));
    d.tellCM(one.ss, Step::STATE_RUNNING, Step::STATE_RESUME_PENDING);
    EXPECT_NE(std::string::npos, log.text().find("The step nt.2.0 is not from Quarv scheduler.\n"));
    // With -1 a notice of whatever command would fail this, so both overloads called above are
    // covered by one wait.
    EXPECT_FALSE(cm.peer.next(-1, 300));
}

TEST(Notices, ResumedIsCommand99) {
    LogCapture log(0x20000000001ULL);
    FakeCM cm;
    NoticeDaemon d;
    pointAtCM(d, cm.port);
    OneStep one("nt.3", "nt-a");
    // For a step going to RUNNING the third argument chooses the command: RESUME_PENDING gives
    // JobResumedCmd, PREEMPTED gives JobStartedCmd. With PENDING as the new state, as in the last
    // call, neither is sent and an error is logged.
    d.tellCM(one.ss, Step::STATE_RUNNING, Step::STATE_RESUME_PENDING);
    ASSERT_TRUE(cm.peer.next(JobResumedCmd));
    EXPECT_NE(std::string::npos, log.text().find("doTellCM: (nt.3.0)JOB_RESUMED to CM\n"));
    d.tellCM(one.ss, Step::STATE_RUNNING, Step::STATE_PREEMPTED);
    ASSERT_TRUE(cm.peer.next(JobStartedCmd));
    d.tellCM(one.ss, Step::STATE_PENDING, Step::STATE_PREEMPTED);
    EXPECT_NE(std::string::npos, log.text().find("tellCM: ERROR JobResumedCmd/JobStartedCmd not sent."));
}

TEST(Notices, WithoutACentralManagerCountersGrowAndTheMessagesSayWhy) {
    LogCapture log(D_ALWAYS);
    NoticeDaemon d;
    OneStep one("nt.4", "nt-a");
    // No pointAtCM call came before, so there is nowhere to send. The total still grows, and the
    // logged message names command 12, the local command for VACATED in the rows table.
    d.tellCM(one.ss, Step::STATE_VACATED, static_cast<QvMCluster*>(nullptr));
    EXPECT_EQ(1, d.counts().totalJobsVacated);
    const std::string t = log.text();
    EXPECT_NE(std::string::npos, t.find("2539-436 Cannot find central manager.\n\tUnable to queue command (12) to "
                                        "central manager.\n"));
    EXPECT_NE(std::string::npos, t.find("Verify configuration files and reconfigure this daemon.\n"));
}

TEST(Notices, RasRecordsRejectionsAndVacates) {
    TempDir dir;
    const std::string path = dir.file("SCHEDD.RAS");
    auto ras = std::make_shared<RASModule>(path.c_str(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
    RASModule::setDefRASModule(ras);
    {
        // The inner scope ends the daemon and the step while the module is still the default one,
        // so nothing they record on the way out is lost to the reset below.
        NoticeDaemon d;
        OneStep one("nt.5", "nt-a");
        LogCapture quiet(D_ALWAYS);
        string m("node9");
        d.tellCM(one.ss, Step::STATE_REJECTED, m, nullptr);
        d.tellCM(one.ss, Step::STATE_VACATED, static_cast<QvMCluster*>(nullptr));
    }
    // Takes the module out of global use, so later tests do not record into a file in this test's
    // temporary directory. The test's own pointer is dropped next, before the file is read.
    RASModule::setDefRASModule(nullptr);
    ras.reset();
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, all.find("QV002001"));
    EXPECT_NE(std::string::npos, all.find("Step nt.5.0 has been rejected on node node9."));
    EXPECT_NE(std::string::npos, all.find("QV002002"));
}

TEST(Notices, CheckpointRequesterIsToldOnceAndForgotten) {
    NoticeDaemon d;
    OneStep one("nt.6", "nt-a");
    one.step->ckptCmdPort(4000);
    d.tellCkptAPI(one.ss);
    EXPECT_NE(std::string::npos, d.ckptText.find("Step nt.6.0 terminated before checkpoint status could be determined."));
    // The port is back at -1 and the remote parameters are gone, so no requester is left for a
    // second call to tell.
    EXPECT_EQ(-1, one.step->ckptCmdPort());
    EXPECT_EQ(nullptr, one.step->getRemoteParms());
}

TEST(StatusWire, FieldsInOrderWithHoldAndVacateOnlyToNewPeers) {
    // The hold flag goes out only when the command is 12 and the peer version is at least 202. The
    // pair 202 and 201 pins that boundary, and the rows at 300 show that a newer version alone is
    // not enough.
    const struct {
        int command;
        int version;
        bool hold;
    } cases[] = {{12, 202, true}, {12, 201, false}, {9, 300, false}, {114, 300, false}, {176, 300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.command << " v" << c.version);
        FakeCM cm;
        NoticeDaemon d;
        pointAtCM(d, cm.port);
        Machine* m = Machine::get_machine("127.0.0.1");
        // Works because get_machine yields the same object for the same name, here the one
        // pointAtCM gave to the daemon. The version has to be set before the notice is queued.
        m->setVersion(c.version);
        OneStep one("nt.7", "nt-a");
        // A time past the 32-bit range must be clamped, not cut. 2147483747 goes out as
        // 2147483647, whereas keeping the low 32 bits would give -2147483549.
        one.step->dispatched(static_cast<time_t>(INT_MAX) + 100);
        one.step->setHoldAndVacateFlag(true);
        d.queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(one.ss, c.command));
        auto got = cm.peer.next(c.command);
        ASSERT_TRUE(got);
        BodyReader b = got->reader();
        EXPECT_EQ("nt.7.0", b.readString());
        EXPECT_EQ(INT_MAX, b.readInt());
        if (c.hold) {
            EXPECT_EQ(1, b.readInt());
        }
        // For rows without the flag this proves that the field is left out altogether, not sent as
        // 0.
        EXPECT_TRUE(b.ok() && b.atEnd());
    }
}

TEST(StatusWire, AnIdOnlyNoticeHasNoDispatchTime) {
    LogCapture log(0x100001);
    FakeCM cm;
    NoticeDaemon d;
    pointAtCM(d, cm.port);
    // Built from an id alone, so there is no step to take a dispatch time from: the wire carries 0
    // and the log says UNKNOWN.
    d.queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(string("h.9.0"), JobRemovedCmd));
    auto got = cm.peer.next(JobRemovedCmd);
    ASSERT_TRUE(got);
    BodyReader b = got->reader();
    EXPECT_EQ("h.9.0", b.readString());
    EXPECT_EQ(0, b.readInt());
    EXPECT_NE(std::string::npos, log.text().find("dispatched at UNKNOWN"));
}

TEST(StatusWire, NoticesWaitInOrderForADownManager) {
    // These retry limits are static and shared by all queues in the process, so the test shortens
    // them for itself and puts the longer values back at its end.
    MachineQueue::retry_base_ms = 20;
    MachineQueue::retry_max_ms = 40;
    // Listens only to learn a free port number, then stops, so that connections to that port fail
    // until the real peer starts.
    Peer probe;
    const int port = probe.listenTcp("127.0.0.1");
    probe.stop();
    NoticeDaemon d;
    pointAtCM(d, port);
    OneStep one("nt.8", "nt-a");
    for (Step::state_code s : {Step::STATE_PENDING, Step::STATE_RUNNING, Step::STATE_VACATED})
        d.tellCM(one.ss, s, static_cast<QvMCluster*>(nullptr));
    // Several times the longest retry wait of 40 ms, so the queue has time to fail and retry
    // before a listener appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The manager comes up on the same port: all arrive, in order.
    Peer cm;
    ASSERT_EQ(port, cm.listenTcp("127.0.0.1", port));
    for (int c = 0; c < 200; ++c) cm.on(c, [](Exchange& x) { x.answer(1); });
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
        // Takes the next arrival whatever its command, so the list below records the true order.
        // Asking for each command by number would not show a swap.
        auto r = cm.next(-1, 20000);
        ASSERT_TRUE(r);
        got.push_back(r->command);
    }
    EXPECT_EQ((std::vector<int>{114, 9, 12}), got);
    MachineQueue::retry_base_ms = 1000;
    MachineQueue::retry_max_ms = 60000;
}

TEST(StatusWire, EligibilitySendsTheLow32Bits) {
    Peer rm;
    const int port = rm.listenTcp("127.0.0.1");
    OneStep one("nt.9", "nt-a");
    // Unlike the dispatch time, this value is cut and not clamped: 0x100000005 keeps its low 32
    // bits and arrives as 5.
    one.step->eligible(static_cast<time_t>(0x100000005LL));
    MachineQueue* q = new MachineStreamQueue("rm", port, AfInet, MachineQueue::QV_TOL);
    Machine* m = Machine::get_machine("127.0.0.1");
    q->enQueue(new JobEligibleOutboundTransaction(one.ss), m);
    auto got = rm.next(JobEligibleCmd);
    ASSERT_TRUE(got);
    BodyReader b = got->reader();
    EXPECT_EQ("nt.9.0", b.readString());
    EXPECT_EQ(5, b.readInt());
    EXPECT_TRUE(b.ok() && b.atEnd());
    // The queue is drained while the test still holds its reference and the step still exists.
    // Releasing comes last.
    q->drain();
    q->rel_ref(nullptr);
}

TEST(ApiEvents, TheApiProcessGetsTheJobTheStepIdAndTheStep) {
    Peer api;
    const int port = api.listenTcp("127.0.0.1");
    api.on(APIEventCmd, [](Exchange& x) { x.answer(0); });
    NoticeDaemon d;
    OneStep one("nt.10", "nt-a", Job::INTERACTIVE);
    // The submit host and API port of the job are where tellAPI connects, so both must be set
    // before the call.
    one.job->submitHost(string("127.0.0.1"));
    one.job->apiPort(port);
    d.tellAPI(one.ss);
    auto got = api.next(APIEventCmd);
    ASSERT_TRUE(got);
    EXPECT_EQ(0x2800001du, got->route);
    // A user's process: no daemon handshake.
    EXPECT_EQ(SEC_NOT_SET, got->security);
    BodyReader b = got->reader();
    EXPECT_EQ("nt.10", b.readString());
    EXPECT_EQ("nt.10.0", b.readString());
    // The step itself follows the two ids. Only its presence is checked here, not its fields.
    EXPECT_GT(b.left(), 0u);
}

TEST(ApiEvents, AGoneListenerIsTriedThreeTimes) {
    LogCapture log(D_ALWAYS);
    MachineQueue::retry_base_ms = 10;
    MachineQueue::retry_max_ms = 20;
    Peer probe;
    const int port = probe.listenTcp("127.0.0.1");
    probe.stop();
    {
        // The scope destroys the daemon, which stops its background work, before the shared retry
        // limits are put back.
        NoticeDaemon d;
        OneStep one("nt.11", "nt-a", Job::INTERACTIVE);
        one.job->submitHost(string("127.0.0.1"));
        one.job->apiPort(port);
        d.tellAPI(one.ss);
        // The retries run in the background after tellAPI returns, so the log is polled. Once the
        // final message is there, the earlier retry message can be checked without waiting.
        ASSERT_TRUE(eventually([&] { return log.text().find("Maximum retries exceeded") != std::string::npos; }));
        EXPECT_NE(std::string::npos, log.text().find("API_EVENT: Step nt.11.0 cannot notify API on 127.0.0.1 port " +
                                                     std::to_string(port) + ". Retrying notification.\n"));
    }
    MachineQueue::retry_base_ms = 1000;
    MachineQueue::retry_max_ms = 60000;
}

TEST(ApiEvents, ANotifiedListenerOnAStepMachineRemovesTheStepThere) {
    Peer api;
    const int port = api.listenTcp("127.0.0.1");
    api.on(APIEventCmd, [](Exchange& x) { x.answer(0); });
    NoticeDaemon d;
    // The step's machine is also the submit host below. That match is what leads to removeStep
    // once the listener has been told.
    OneStep one("nt.12", "127.0.0.1", Job::INTERACTIVE);
    one.job->submitHost(string("127.0.0.1"));
    one.job->apiPort(port);
    d.tellISS(one.ss);
    ASSERT_TRUE(api.next(APIEventCmd));
    // The removal follows the answer to the event on another thread, so seeing the event arrive
    // does not yet mean the count has changed.
    ASSERT_TRUE(eventually([&] { return d.removes.load() == 1; }));
    EXPECT_TRUE(one.ss->scheddJob()->receivedComplete());
    // Waits for the background work to let go of the step before OneStep drops the test's
    // references.
    ASSERT_TRUE(eventually([&] { return one.ss->display_ref() <= 2; }));
}

TEST(Notices, AHeldScaleAcrossStepGoingIdleLeavesItsFlaggedClusters) {
    FakeCM flagged("127.0.0.3"), unflagged("127.0.0.4");
    NoticeDaemon d;
    OneStep one("nt.13", "nt-a");
    one.step->getStepVars().flags(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    // Makes a cluster with its own manager queue and enters the step in it. The caller gets the
    // cluster with a "test" reference and must release it.
    auto add = [&](const char* name, const char* host, int port, int flags) {
        QvMCluster* c = new QvMCluster(name);
        c->get_ref("test");
        MachineQueue* q = new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL);
        c->setCentralManager(QvMachine::get_machine(host), q);
        q->rel_ref(nullptr);
        c->setFlags(flags);
        RkClusterAttribute* a = new RkClusterAttribute();
        a->get_ref("test");
        RkStep::ClusterCursor cur = nullptr;
        one.step->makeStepClusters().insert_first(*c, a, cur);
        // The attribute is now held by the step's cluster list, so the reference taken for the
        // insertion can go.
        a->rel_ref("test");
        return c;
    };
    QvMCluster* a = add("sa-a", "127.0.0.3", flagged.port, 4 | 8);
    // Has bit 4 but lacks bit 8, so its manager must hear nothing although the step is withdrawn
    // from this cluster too.
    QvMCluster* b = add("sa-b", "127.0.0.4", unflagged.port, 4);
    one.step->setFlag(Step::FLAG_USER_HOLD);
    // requeueStep is called with the step locked, and the lock is released before the test waits
    // for the notice.
    one.ss->Lock("test");
    d.requeueStep(one.ss, Step::STATE_IDLE);
    one.ss->UnLock("test");
    auto got = flagged.peer.next(RemoteJobRemovedCmd);
    ASSERT_TRUE(got);
    EXPECT_EQ("nt.13.0", got->reader().readString());
    EXPECT_FALSE(unflagged.peer.next(-1, 300));
    // The step is withdrawn from its clusters.
    RkStep::ClusterCursor cur = nullptr;
    EXPECT_EQ(nullptr, one.step->firstStepCluster(cur));
    for (QvMCluster* c : {a, b}) {
        c->setCentralManager(nullptr, nullptr);
        c->rel_ref("test");
    }
}

namespace {
// A file that cannot be opened gives an empty string, so the cases that expect no record also pass
// when the file was never created.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

TEST(Notices, JobLifeEventsOfATracedStepWithTheClassOn) {
    const struct {
        const char* name;
        const char* classes;
        int trace;
        bool written;
    } cases[] = {
        {"traced, class on", "JOBLIFE_CYCLE", 1, true},
        {"not traced", "JOBLIFE_CYCLE", 0, false},
        {"class off", "DISPATCHING_CYCLE", 1, false},
    };
    // Starts above the numbers used by the other tests, and each case takes the next one, so no
    // step id is used twice.
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("SCHEDD.RAS");
        auto ras = std::make_shared<RASModule>(path.c_str(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
        ras->processTraceFlags(c.classes);
        ras->setEnable(true);
        RASModule::setDefRASModule(ras);
        const std::string id = "nt." + std::to_string(n++);
        {
            LogCapture quiet(D_ALWAYS);
            NoticeDaemon d;
            OneStep one(id.c_str(), "nt-a");
            one.step->trace(c.trace);
            // Puts the step in STARTING after the RUNNING state from OneStep, so that
            // markStepRunning has a real change to make and record.
            one.step->insertState(Step::STATE_STARTING);
            // The line break matters: the rejection record has to show the two lines as separate
            // ">>:" items.
            one.step->messages(string("disk full\nno swap"));
            one.ss->Lock("test");
            d.markStepRunning(one.ss);
            one.ss->UnLock("test");
            ASSERT_EQ(Step::STATE_RUNNING, one.step->state());
            // tellCM reports a state without storing it in the step. That is why the rejection
            // record below still shows RUNNING as current and not COMPLETED.
            d.tellCM(one.ss, Step::STATE_COMPLETED, 3, nullptr);
            string m("node7");
            d.tellCM(one.ss, Step::STATE_REJECTED, m, nullptr);
        }
        RASModule::setDefRASModule(nullptr);
        ras.reset();
        const std::string all = readAll(path);
        const std::string step = id + ".0";
        if (!c.written) {
            EXPECT_EQ(std::string::npos, all.find("State of step")) << all;
            continue;
        }
        const std::vector<std::string> expected = {
            "INFO State of step " + step + " changed, driven by a system event.: Step " + step +
                " state changed IDLE(old)->STARTING(cur)->RUNNING(new). | The job manager received notification that "
                "the step is running and is informing the scheduler.",
            "Step " + step + " state changed STARTING(old)->RUNNING(cur)->COMPLETED(new). | >:Step has completed. "
                             ">:Return code is 3.",
            "Step " + step + " state changed STARTING(old)->RUNNING(cur)->REJECTED(new). | >:Step was rejected by "
                             "machine node7. >:Reason: >>:REJECT_STEP: reject_count=0. >>:disk full>>:no swap",
            "[reporter Quarv_schedd on ",
        };
        size_t from = 0;
        for (const std::string& e : expected) {
            // The records must appear in the listed order, so each search starts where the
            // previous match began. The entry starting with "[" is searched from the top and does
            // not move that position, since a reporter mark may stand before the last match.
            const size_t at = all.find(e, e[0] == '[' ? 0 : from);
            ASSERT_NE(std::string::npos, at) << e << "\n" << all;
            if (e[0] != '[') from = at;
        }
        EXPECT_NE(std::string::npos, all.find("step " + step + "]"));
    }
}
