// The road of a step left pending: its own pending-state timer finds it still
// pending past the period and sends the verify (55) down the tree; a peer
// playing the startd refuses the communique, and the failure comes back to
// the step as a forced rejection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "../RecordingDaemon.h"
#include "fwork/AllCommands.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/PendingStateTimer.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;

namespace {

bool eventually(const std::function<bool()>& f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

std::atomic<time_t> fakeNow{2000000};
time_t fakeClock() { return fakeNow.load(); }

// Records the later work, and sends its job commands for real.
struct RoadDaemon : RecordingDaemon {
    void sendCommands(ScheddStep* ss, RkStep* step, int command, int* signal) override {
        calls.add("cmd:" + std::to_string(command));
        RkDaemon::sendCommands(ss, step, command, signal);
    }
};

}  // namespace

TEST(PendingRoad, AStepLeftPendingIsVerifiedAndRejectedWhenItsStartdFailsTheVerify) {
    LogCapture log(0x300001);
    const PendingStateTimer::Clock saved = PendingStateTimer::clock;
    PendingStateTimer::clock = &fakeClock;
    Peer startd;
    const int port = startd.listenTcp("127.0.0.6");
    // The startd takes the connection and refuses the communique.
    startd.on(HierarchicalMessageCmd, [](Exchange& x) { x.answer(0); });
    HierarchicalCommunique::daemonPort(QV_XactStartd, port);
    {
        RoadDaemon d;
        RkJob::installCreator();
        RkJob* job = new RkJob();
        job->get_ref("test");
        job->id(string("road.1"));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        RkStep* step = new RkStep();
        step->id(string("road.1.0"));
        addMachine(step, "127.0.0.6", Status::STATE_PENDING);
        step->dispatched(1500);
        job->addStep(step);
        d.insertJob(job, 0);
        ScheddStep* ss = d.findStep(step->id(), "test");
        ASSERT_NE(nullptr, ss);

        // The start order filed it pending: the timer is armed and its
        // first look finds no time gone.
        ss->Lock("test");
        d.requeueStep(ss, Step::STATE_PENDING);
        ss->UnLock("test");
        ASSERT_NE(nullptr, step->pendingStateTimer());
        EXPECT_EQ(15000, step->pendingStateTimer()->currentInterval());
        ASSERT_TRUE(eventually([&] { return log.text().find("Only 0 seconds have elapsed") != std::string::npos; }));
        EXPECT_EQ(std::string::npos, d.calls.joined().find("cmd:55"));

        // The period passes with the step still pending: the timer's next
        // round verifies it.
        fakeNow += 16;
        step->pendingStateTimer()->wakeup();
        ASSERT_TRUE(eventually([&] { return d.calls.joined().find("reject:0") != std::string::npos; }))
            << d.calls.joined() << "\n" << log.text();
        ASSERT_TRUE(startd.next(HierarchicalMessageCmd));
        EXPECT_NE(std::string::npos, d.calls.joined().find("cmd:55"));
        EXPECT_NE(std::string::npos, log.text().find("Step road.1.0 remained in PENDING state for 16 seconds. "
                                                     "Initiating verify transaction.\n"));

        ss->Lock("test");
        EXPECT_EQ(Step::STATE_REJECT_PENDING, step->state());
        EXPECT_EQ(1, ss->getRejectCount());
        Status* st = step->machineStatus(*ss->getQvMachine(0));
        ASSERT_NE(nullptr, st);
        EXPECT_EQ(Status::STATE_IDLE, st->state());
        int cur = 0;
        const string* msg = st->firstMessage(cur);
        ASSERT_NE(nullptr, msg);
        EXPECT_NE(std::string::npos,
                  std::string(msg->c_str()).find("Verification of step road.1.0 on 127.0.0.6 failed."));
        // The rejection is the step's own event for the outside schedulers.
        {
            std::lock_guard<std::mutex> g(d.ev_m);
            ASSERT_FALSE(d.events.empty());
            EXPECT_EQ(QVR_STATE_REJECT_PENDING, d.events.back().state);
        }
        step->disablePendingStateTimer();
        ss->UnLock("test");
        // The forced thread's reference goes with it.
        ASSERT_TRUE(eventually([&] { return ss->display_ref() <= 2; }));
        ss->rel_stepRef("test");
        job->rel_ref("test");
    }
    HierarchicalCommunique::daemonPort(QV_XactStartd, -1);
    PendingStateTimer::clock = saved;
}
