// Simulator mode: a started step is only queued until the end of its
// pretended run, then removed; the queue orders steps by their ends.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <thread>

#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "job/StepVars.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/SimulatorTimeDelayQueue.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Checks how a daemon in simulator mode handles start orders. Each mode test inserts a one-step
// job into a SimDaemon and sends it a start order in the name of Cm, the machine the daemon's
// negotiator queue is registered for. The order should put the step in the time delay queue and
// call no hierarchicalJobStart. The step then leaves either at its computed end or earlier through
// requeueStep. The first test covers the ordering and the end computation without a daemon.
constexpr const char* Cm = "sim-cm";

struct SimDaemon : RecordingDaemon {
    int orders = 0;
    SimDaemon() {
        setNegotiatorQueue(new MachineQueue(), Machine::get_machine(Cm));
        simulator(1);
    }
    // Takes a reference and gives it straight back instead of queueing, so the override keeps no
    // hold on the transaction, and reports 1 to the caller.
    int queueNegotiator(OutboundTransAction* t) override {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
    void hierarchicalJobStart(ScheddStep*, RkStep*, Vector<string>&, bool, QvMCluster*) override { ++orders; }
};

int startOrder(const std::string& id, RkStep* step) { return scheddtest::startOrder(Cm, id, step, JobStartCmd); }

// The end comes from the start plus the soft limit, so 1000 and 50 give 1050. The caller owns the
// "test" reference and must release it.
RkStep* stepEnding(const char* id, time_t started, int64_t soft) {
    RkStep* s = new RkStep();
    s->get_ref("test");
    s->id(string(id));
    s->started(started);
    s->getStepVars().wallClockLimit.soft = soft;
    return s;
}

}  // namespace

TEST(SimulatorQueue, OrdersByEndThenByIdAsText) {
    RkStep* a = stepEnding("h.9.0", 1000, 50);
    RkStep* b = stepEnding("h.10.0", 1000, 50);
    RkStep* c = stepEnding("h.1.0", 1000, 49);
    // Both steps end at 1050, so the id decides: as text "h.10.0" sorts before "h.9.0" because '1'
    // precedes '9'.
    EXPECT_EQ(-1, stepEndTimeCompare(b, a));
    EXPECT_EQ(1, stepEndTimeCompare(a, b));
    EXPECT_EQ(-1, stepEndTimeCompare(c, b));
    EXPECT_EQ(0, stepEndTimeCompare(a, a));
    // No limit never falls due; ends past the 32-bit range are clamped.
    RkStep* never = stepEnding("h.2.0", 1000, -1);
    // The plain sum would lie 95 past INT_MAX.
    RkStep* late = stepEnding("h.3.0", INT_MAX - 5, 100);
    EXPECT_EQ(INT_MAX, SimulatorTimeDelayQueue::endOf(never));
    EXPECT_EQ(INT_MAX, SimulatorTimeDelayQueue::endOf(late));
    EXPECT_EQ(1050, SimulatorTimeDelayQueue::endOf(a));
    for (RkStep* s : {a, b, c, never, late}) s->rel_ref("test");
}

TEST(SimulatorMode, AStartedStepIsQueuedThenRemovedAtItsEnd) {
    LogCapture log(D_ALWAYS);
    SimDaemon d;
    RkJob* job = makeJob(401, 1);
    job->schedulerId(string(RkDaemon::OwnSchedulerId));
    RkStep* step = stepOf(job, 0);
    addMachine(step, "sim-a", Status::STATE_IDLE)->setVersion(238);
    step->getStepVars().wallClockLimit.soft = 0;
    ASSERT_EQ(0, d.insertJob(job, 0));
    EXPECT_EQ(1, startOrder("host.401.0", step));
    EXPECT_EQ(0, d.orders);
    EXPECT_NE(std::string::npos,
              log.text().find("JOB_START: Running in simulator mode; queueing step host.401.0 to time delay queue.\n"));
    // A soft limit of 0 is due at once.
    for (int i = 0; i < 3000 && d.removed.joined().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ("host.401.0", d.removed.joined());
    EXPECT_NE(std::string::npos, log.text().find("Running in simulator mode; removing step host.401.0.\n"));
    EXPECT_EQ(0, d.simulatorQueue().size());
    job->rel_ref("test");
}

TEST(SimulatorMode, AStepThatEndsFirstLeavesTheQueue) {
    SimDaemon d;
    RkJob* job = makeJob(402, 1);
    job->schedulerId(string(RkDaemon::OwnSchedulerId));
    RkStep* step = stepOf(job, 0);
    addMachine(step, "sim-b", Status::STATE_IDLE)->setVersion(238);
    // An hour keeps the step from falling due during the test, so an empty queue later can come
    // only from requeueStep.
    step->getStepVars().wallClockLimit.soft = 3600;
    ASSERT_EQ(0, d.insertJob(job, 0));
    EXPECT_EQ(1, startOrder("host.402.0", step));
    EXPECT_EQ(1, d.simulatorQueue().size());
    const time_t started = step->started();
    EXPECT_NE(0, started);
    ScheddStep* ss = d.findStep(step->id(), "test");
    ASSERT_NE(nullptr, ss);
    ss->Lock("test");
    d.requeueStep(ss, Step::STATE_REMOVED);
    ss->UnLock("test");
    EXPECT_EQ(0, d.simulatorQueue().size());
    // process finds it gone and leaves it alone.
    EXPECT_EQ(0, d.simulatorQueue().process(step));
    // Still empty: leaving through requeueStep does not also trigger the removal seen in the
    // previous test.
    EXPECT_EQ("", d.removed.joined());
    ss->rel_stepRef("test");
    job->rel_ref("test");
}
