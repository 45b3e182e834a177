// The end paths against peers playing the startds and the central manager:
// the purge's vacate orders, the rejected notice with its machine and the
// hold at the rejection limit, the vacated notice of a held step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "../EndDaemon.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;

namespace {

// The condition is tested about every 10 ms, at most ms / 10 times, so the default of 20000 allows
// 2000 tries. The last test after the loop catches a condition that came true during the final
// sleep.
bool eventually(const std::function<bool()>& f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Sends its notices and holds for real; job commands are recorded.
struct NetEndDaemon : EndDaemon {
    // The qualified calls to RkDaemon pass over what EndDaemon does in these functions; all else
    // stays as EndDaemon has it.
    void tellCM(ScheddStep* ss, Step::state_code s, QvMCluster* c) override { RkDaemon::tellCM(ss, s, c); }
    void tellCM(ScheddStep* ss, Step::state_code s, string& mach, QvMCluster* c) override {
        RkDaemon::tellCM(ss, s, mach, c);
    }
    void holdStep(ScheddStep* ss, QvHoldType t) override { RkDaemon::holdStep(ss, t); }
};

// The port comes from the peer's own listener, so peer must stay declared before port: members are
// initialised in the order of declaration. Every command number from -1 to 240 is answered with 1,
// so no notice in that range fails for want of a handler.
struct FakeCM {
    Peer peer;
    int port;
    FakeCM() : port(peer.listenTcp("127.0.0.1")) {
        for (int c = -1; c <= 240; ++c) peer.on(c, [](Exchange& x) { x.answer(1); });
    }
    // Must run before the daemon sends its first notice, since it gives the daemon the queue that
    // leads to this peer.
    void serve(RkDaemon& d) {
        Machine* m = Machine::get_machine("127.0.0.1");
        m->setVersion(300);
        d.setNegotiatorQueue(new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL), m);
    }
};

}  // namespace

TEST(PurgeOrders, EveryMachineOfEveryStepQueuedOnThePurgedMachineGetsOnePlainVacate) {
    LogCapture log(D_ALWAYS);
    Peer a, b, c;
    // The first listener picks the port and the other two take the same number on their own
    // loopback addresses, because the daemon is given one startd port for all machines.
    const int port = a.listenTcp("127.0.0.2");
    ASSERT_GT(port, 0);
    ASSERT_EQ(port, b.listenTcp("127.0.0.3", port));
    ASSERT_EQ(port, c.listenTcp("127.0.0.4", port));
    for (Peer* p : {&a, &b, &c}) p->on(VacateJobCmd, [](Exchange& x) { x.answer(1); });
    EndDaemon d;
    d.startdPort(port);
    StepRig two(d, 900, Job::BATCH, {"127.0.0.2", "127.0.0.3"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    StepRig one(d, 901, Job::BATCH, {"127.0.0.2"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    StepRig other(d, 902, Job::BATCH, {"127.0.0.4"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    d.purgeCommand("127.0.0.2");
    std::vector<std::string> atA;
    for (int i = 0; i < 2; ++i) {
        auto got = a.next(VacateJobCmd);
        ASSERT_TRUE(got);
        EXPECT_EQ(0x24000038u, got->route);
        BodyReader r = got->reader();
        atA.push_back(r.readString());
        EXPECT_TRUE(r.ok() && r.atEnd());
    }
    // The orders for the two steps may arrive in either order, so the ids are sorted before they
    // are compared.
    std::sort(atA.begin(), atA.end());
    EXPECT_EQ((std::vector<std::string>{"rig.900.0", "rig.901.0"}), atA);
    auto atB = b.next(VacateJobCmd);
    ASSERT_TRUE(atB);
    EXPECT_EQ("rig.900.0", atB->reader().readString());
    // The expected orders have been taken by now. Anything that turns up within 300 ms is a
    // duplicate at a or b, or an order to a machine that has no part in the purge.
    EXPECT_FALSE(a.next(VacateJobCmd, 300));
    EXPECT_FALSE(b.next(VacateJobCmd, 300));
    EXPECT_FALSE(c.next(VacateJobCmd, 300));
    EXPECT_NE(std::string::npos, log.text().find("PURGE: All transactions to machine 127.0.0.2 are purged.\n"));
    ASSERT_TRUE(eventually([&] {
        return two.ss->activeTransactionCount() == 0 && one.ss->activeTransactionCount() == 0;
    }));
}

TEST(RejectNotices, TheRejectedNoticeNamesTheFirstMachineAndTheLimitHoldsThroughTheManager) {
    LogCapture log(D_ALWAYS);
    FakeCM cm;
    NetEndDaemon d;
    cm.serve(d);
    // With a limit of 1 the first rejection already reaches it, so one rejected status is enough
    // to bring the hold.
    d.setRejectLimit(1, true, QvNetProcess::SYSHOLD);
    StepRig rig(d, 910, Job::BATCH, {"127.0.0.3", "127.0.0.5"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    rig.step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_RESTART);
    d.updateJobStatus(rig.ss, Status::STATE_REJECTED, 1);
    d.updateJobStatus(rig.ss, Status::STATE_VACATED, 0);
    EXPECT_EQ(Step::STATE_IDLE, rig.step->state());
    auto hold = cm.peer.next(HoldCmd);
    ASSERT_TRUE(hold);
    auto rejected = cm.peer.next(JobRejectedCmd);
    ASSERT_TRUE(rejected);
    BodyReader r = rejected->reader();
    EXPECT_EQ("rig.910.0", r.readString());
    // Read just to move past it; the machine name follows this integer.
    r.readInt();
    EXPECT_EQ("127.0.0.5", r.readString());
    EXPECT_TRUE(r.ok() && r.atEnd());
    // The count is back at 0 once the limit has been acted on, although one rejection was
    // reported.
    EXPECT_EQ(0, rig.ss->getRejectCount());
}

TEST(VacateNotices, AHeldStepsVacatedNoticeCarriesHoldAndVacate) {
    FakeCM cm;
    NetEndDaemon d;
    cm.serve(d);
    StepRig rig(d, 920, Job::BATCH, {"127.0.0.2"}, Status::STATE_IDLE, Step::STATE_RUNNING);
    rig.step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_RESTART);
    // The hold flag has to be on the step before the vacate, because the notice sent from there
    // carries it.
    rig.step->setFlag(Step::FLAG_USER_HOLD);
    d.vacateStep(rig.ss, nullptr);
    auto got = cm.peer.next(JobVacatedCmd);
    ASSERT_TRUE(got);
    BodyReader r = got->reader();
    EXPECT_EQ("rig.920.0", r.readString());
    r.readInt();
    // The second integer is the one under test: 1 for this held step. The one before it is skipped
    // unchecked.
    EXPECT_EQ(1, r.readInt());
    EXPECT_TRUE(r.ok() && r.atEnd());
}
