// The central manager's start order over a socket: the answers, what the
// step and its machines become, and the one start order to the startds.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "schedd/JobStartInboundTransaction.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Used both as the daemon's negotiator machine and as the sender of the orders, so the two names
// cannot drift apart.
constexpr const char* Cm = "ss-cm";

// Takes the start order through the real transaction but records what would leave the schedd:
// messages to the central manager, rejections, the spool write and the order to the machines.
struct StartDaemon : RecordingDaemon {
    Calls negotiator, rejected, preserved, verified, nonRestartable, asked;
    std::vector<std::string> dest;
    int orders = 0;
    std::function<void(RkStep*)> onAsk;
    StartDaemon() { setNegotiatorQueue(new MachineQueue(), Machine::get_machine(Cm)); }
    // Notes the command number in place of sending. Taking and dropping a reference lets a
    // transaction that nobody else holds go away.
    int queueNegotiator(OutboundTransAction* t) override {
        negotiator.add(std::to_string(t->getCommand()));
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
    // Counts the order and copies the destination names in the order given. The fanout it sets
    // lets a test see that the value stays on the step.
    void hierarchicalJobStart(ScheddStep* ss, RkStep* step, Vector<string>& d, bool, QvMCluster*) override {
        ++orders;
        for (int i = 0; i < d.size(); ++i) dest.push_back(d[i].c_str());
        step->fanout(2);
        (void)ss;
    }
    void scheddRejectStep(ScheddStep* ss) override { rejected.add(ss->ssid().c_str()); }
    void startPreserveStepThread(ScheddStep* ss) override { preserved.add(ss->ssid().c_str()); }
    void verifyJobStatus(ScheddStep* ss) override { verified.add(ss->ssid().c_str()); }
    void completeNonRestartableJob(ScheddStep* ss) override { nonRestartable.add(ss->ssid().c_str()); }
    void askNodesVersion(RkStep* step) override {
        asked.add(step->id().c_str());
        // Unset, the manager stays silent and the start runs into its time limit. A test that
        // wants an answer puts it here.
        if (onAsk) onAsk(step);
    }
};

// A job of one step "host.N.0" in the daemon, idle on the named machines
// at the given versions (-1: unknown).
struct Filed {
    RkJob* job;
    RkStep* step;
    std::vector<ScheddMachine*> machines;
    Filed(StartDaemon& d, int number, const std::vector<std::pair<std::string, int>>& on) {
        job = makeJob(number, 1);
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        step = stepOf(job, 0);
        for (auto& [name, version] : on) {
            ScheddMachine* m = addMachine(step, name.c_str(), Status::STATE_IDLE);
            m->setVersion(version);
            // Kept in the order the test listed them, so that on(i) means the i-th name whatever
            // order the step uses.
            machines.push_back(m);
        }
        // A fatal assertion cannot be used in a constructor, hence the EXPECT.
        EXPECT_EQ(0, d.insertJob(job, 0));
    }
    ~Filed() { job->rel_ref("test"); }
    Status::state_code on(int i) { return step->machineStatus(*machines[i])->state(); }
};

// Sends the start order of id from the central manager; withStep adds the
// step object (the filed one, as the central manager would send it back).
// The schedd's answer, -99 when none came.
int startOrder(const std::string& id, RkStep* withStep, int command = JobStartCmd, int clusterItems = 1) {
    // Qualified because this function hides the shared one of the same name.
    return scheddtest::startOrder(Cm, id, withStep, command, clusterItems);
}

}  // namespace

TEST(StepStart, AnIdleStepGoesPendingWithOneOrderToItsMachinesInOrder) {
    LogCapture log(D_ALWAYS);
    StartDaemon d;
    Filed f(d, 1, {{"ss-a", 238}, {"ss-b", 232}});
    EXPECT_EQ(1, startOrder("host.1.0", f.step));
    EXPECT_EQ(Step::STATE_PENDING, f.step->state());
    EXPECT_EQ(Status::STATE_PENDING, f.on(0));
    EXPECT_EQ(Status::STATE_PENDING, f.on(1));
    ASSERT_EQ(1, d.orders);
    // A single order names both machines; there is not one order for each.
    ASSERT_EQ(2u, d.dest.size());
    // The machine list is built in the step's machine order.
    std::vector<std::string> order;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = f.step->getFirstMachine(link); m != nullptr; m = f.step->getNextMachine(link))
        order.push_back(m->name().c_str());
    EXPECT_EQ(order, d.dest);
    EXPECT_EQ(2, f.step->fanout());
    // The pending state is handed over for writing exactly once.
    EXPECT_EQ("host.1.0", d.preserved.joined());
    EXPECT_EQ("", d.rejected.joined());
}

TEST(StepStart, UnknownOrBusyStepsAreRefusedAndTheCentralManagerTold) {
    LogCapture log(D_ALWAYS);
    StartDaemon d;
    EXPECT_EQ(-1, startOrder("host.77.0", nullptr));
    // The manager still believes in a step the schedd does not have, so it is told that the job
    // was removed, besides getting the refusal.
    EXPECT_EQ(std::to_string(JobRemovedCmd), d.negotiator.joined());
    EXPECT_NE(std::string::npos, log.text().find("JOB_START:  Step host.77.0 cannot be found in Schedd.\n"));

    // The recorder adds up, so the second half needs an empty one to compare with a single
    // command.
    d.negotiator.clear();
    Filed f(d, 2, {{"ss-c", 238}});
    f.step->state(Step::STATE_RUNNING);
    EXPECT_EQ(-1, startOrder("host.2.0", f.step));
    // A step that exists but is not idle gets a different message from an unknown one, and its
    // state is left alone.
    EXPECT_EQ(std::to_string(ScheddResetCmd), d.negotiator.joined());
    EXPECT_EQ(Step::STATE_RUNNING, f.step->state());
    EXPECT_EQ(0, d.orders);
}

TEST(StepStart, AStepThatCannotBeReadIsLeftIdleWithoutDispatchData) {
    LogCapture log(D_ALWAYS);
    StartDaemon d;
    Filed f(d, 3, {{"ss-d", 238}});
    // The answer is 1 although no step object follows, so 1 alone does not prove a start. The
    // state and the count of orders do.
    EXPECT_EQ(1, startOrder("host.3.0", nullptr));
    EXPECT_EQ(Step::STATE_IDLE, f.step->state());
    EXPECT_EQ(0, d.orders);
    EXPECT_NE(std::string::npos, log.text().find("JOB_START: Cannot receive step host.3.0 from CM.\n"));
}

TEST(StepStart, ADrainedOrFlushedScheddRejectsTheStepOnce) {
    for (ScheddState s : {scheddDrained, scheddDraining, scheddFlushed, scheddFlushing}) {
        LogCapture log(D_ALWAYS);
        StartDaemon d;
        d.scheddState(s);
        Filed f(d, 4, {{"ss-e", 238}});
        EXPECT_EQ(-1, startOrder("host.4.0", f.step)) << s;
        // The joined text would hold the id twice if the step were rejected twice.
        EXPECT_EQ("host.4.0", d.rejected.joined()) << s;
        EXPECT_EQ(0, d.orders);
        EXPECT_NE(std::string::npos,
                  log.text().find("Sched reject step host.4.0's start order because it was flushed or drained.\n"))
            << s;
    }
}

TEST(StepStart, UnknownVersionsAreAskedForOnceAndASilentManagerRejects) {
    LogCapture log(D_ALWAYS);
    StartDaemon d;
    d.version_wait_slice_ms = 20;
    // Short limits keep the test quick: no answer will come, so the whole wait is spent.
    d.version_reply_wait_ms = 50;
    // One machine of unknown version is enough to hold up the start, even though the other is
    // known.
    Filed f(d, 5, {{"ss-f", 238}, {"ss-g", -1}});
    EXPECT_EQ(-1, startOrder("host.5.0", f.step));
    EXPECT_EQ("host.5.0", d.asked.joined());
    EXPECT_EQ("host.5.0", d.rejected.joined());
    EXPECT_NE(std::string::npos, log.text().find("Schedd could not determine the protocol version for all nodes "
                                                 "allocated to job step host.5.0."));
    // No answer came, so a later start may ask again.
    EXPECT_EQ(0, d.is_query_on_way);
}

TEST(StepStart, VersionsTheManagerSendsLetTheStepStart) {
    LogCapture log(D_ALWAYS);
    StartDaemon d;
    d.version_wait_slice_ms = 20;
    // An upper limit, not a delay: the notification below ends the wait early.
    d.version_reply_wait_ms = 2000;
    Filed f(d, 6, {{"ss-h", -1}});
    // Declared out here so that the thread outlives the callback and can be joined before the
    // daemon and the job it uses are destroyed.
    std::thread reply;
    d.onAsk = [&](RkStep*) {
        reply = std::thread([&] {
            // The version and the flag change under the mutex that goes with the condition, so a
            // waiting start cannot check them, miss the notification and sleep on.
            std::lock_guard<std::mutex> g(d.startd_upd_mtx);
            f.machines[0]->setVersion(238);
            d.is_query_on_way = 0;
            d.startd_upd_cond.notify_all();
        });
    };
    EXPECT_EQ(1, startOrder("host.6.0", f.step));
    // If the query was never made there is no thread, and joining one that was not started would
    // throw.
    if (reply.joinable()) reply.join();
    EXPECT_EQ(Step::STATE_PENDING, f.step->state());
    EXPECT_EQ(1, d.orders);
}

TEST(StepStart, AVersionRoutedInTheStepSparesTheQuery) {
    LogCapture log(D_ALWAYS | 0x100000);
    StartDaemon d;
    d.version_wait_slice_ms = 20;
    d.version_reply_wait_ms = 50;
    // The machine's version is unknown here, but the order carries one.
    Filed f(d, 18, {{"ss-v", -1}});
    // Set on the filed step, which is also the one sent, so the order carries the version. With it
    // the start need not ask, and the empty record of queries below confirms that.
    f.step->oldestQVVersion(238);
    EXPECT_EQ(1, startOrder("host.18.0", f.step));
    EXPECT_EQ("", d.asked.joined());
    EXPECT_EQ(Step::STATE_PENDING, f.step->state());
    EXPECT_NE(std::string::npos,
              log.text().find(": The oldest_qv_version(238) is routed in step host.18.0 from the scheduler.\n"))
        << log.text();
}

TEST(StepStart, OutsideParallelStepsNeedAKeyRangeAndRestartsNeedTheFlag) {
    LogCapture log(D_ALWAYS);
    StartDaemon d;
    Filed p(d, 7, {{"ss-i", 238}});
    // Any id other than the daemon's own makes the step one of an outside scheduler. Together with
    // the parallel mode this leads to the answer -4, which leaves the step idle and not rejected.
    p.job->schedulerId(string("outside"));
    p.step->mode(Step::PARALLEL);
    EXPECT_EQ(-4, startOrder("host.7.0", p.step));
    EXPECT_EQ(Step::STATE_IDLE, p.step->state());
    EXPECT_EQ("", d.rejected.joined());

    Filed r(d, 8, {{"ss-j", 238}});
    // A start count above 0 makes this a restart. The step is not marked for that, so it is
    // completed as non-restartable instead of being started.
    r.step->incrementStartCount();
    EXPECT_EQ(-1, startOrder("host.8.0", r.step));
    EXPECT_EQ("host.8.0", d.nonRestartable.joined());
    EXPECT_EQ(0, d.orders);
}

TEST(StepStart, ANoAllocateStepIsFiledPendingWithItsMachinesUntouched) {
    LogCapture log(D_ALWAYS);
    StartDaemon d;
    Filed f(d, 9, {{"ss-k", 238}});
    f.step->setFlag(Step::FLAG_NO_ALLOCATE);
    EXPECT_EQ(1, startOrder("host.9.0", f.step));
    EXPECT_EQ(Step::STATE_PENDING, f.step->state());
    // The step's state and its machines' part ways here: the step is pending while the machine
    // stays idle, as no order goes out.
    EXPECT_EQ(Status::STATE_IDLE, f.on(0));
    EXPECT_EQ(0, d.orders);
}

TEST(StepStart, TheDispatchOrderReadsItsClusterListFirst) {
    LogCapture log(D_ALWAYS);
    StartDaemon d;
    // One cluster item is sent by default, so the list is read and the order fails later, at the
    // lookup of the step.
    EXPECT_EQ(-1, startOrder("host.78.0", nullptr, ScaleAcrossDispatchTx));
    EXPECT_EQ(std::to_string(JobRemovedCmd), d.negotiator.joined());
    // Without its cluster list the order gets no answer.
    EXPECT_EQ(-99, startOrder("host.78.0", nullptr, ScaleAcrossDispatchTx, 0));
    EXPECT_NE(std::string::npos, log.text().find("JOB_START: Cannot receive cluster list for step host.78.0 from CM.\n"));
}

// The central manager's copy of the step sets where and how it runs, never
// what it runs or under which limits.
TEST(StepStart, TheOrderTakesOnlyTheDispatchData) {
    StartDaemon d;
    Filed f(d, 19, {{"ss-d", 238}});
    f.step->getStepVars().executable = string("/bin/true");
    f.step->getStepVars().wallClockLimit.hard = 600;
    f.step->mode(Step::SERIAL);
    f.step->flags(0);

    // A second job with the same number, so its step has the same id as the filed one. It is not
    // inserted, and differs in nearly every field so that a value taken from it can be recognised.
    RkJob* sent = makeJob(19, 1);
    RkStep* copy = stepOf(sent, 0);
    addMachine(copy, "ss-d", Status::STATE_IDLE);
    copy->getStepVars().executable = string("/tmp/not-the-users");
    copy->getStepVars().wallClockLimit.hard = 1;
    copy->getStepVars().setFlag(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    copy->mode(Step::PARALLEL);
    // Together with the filed step's flags of 0, this makes a wholesale copy of the step easy to
    // notice through its mode and limits below.
    copy->flags(0x7fff);
    copy->oldestQVVersion(238);
    copy->dispatched(1700000000);

    EXPECT_EQ(1, startOrder("host.19.0", copy));
    EXPECT_EQ(Step::STATE_PENDING, f.step->state());
    EXPECT_STREQ("/bin/true", f.step->getStepVars().executable.c_str());
    EXPECT_EQ(600, f.step->getStepVars().wallClockLimit.hard);
    EXPECT_FALSE(f.step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS));
    EXPECT_EQ(Step::SERIAL, f.step->mode());
    // The dispatch time and the oldest version are taken over from the copy. The executable, the
    // limit and the mode above keep the filed values.
    EXPECT_EQ(1700000000, f.step->dispatched());
    EXPECT_EQ(238, f.step->oldestQVVersion());
    sent->rel_ref("test");
}
