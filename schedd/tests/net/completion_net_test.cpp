// A step's completion against peers playing the central manager and the
// startds of its machines on 127.0.0.2-5: the complete order of a parallel
// step, the 10 with the completion code, the 17 with the dispatch time, the
// 8 of a removed step and the fair-share data.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "../Fixtures.h"
#include "FairShare/FairShare.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "job/Credential.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;

namespace {

// Runs a daemon in the test process against five listening peers, one as the central manager and
// four as startds, and checks the messages that leave when a step ends. The fixture points the
// daemon at the peers, and NetRig builds a job with one step on four machines. A test sets machine
// states by hand, calls the daemon with the step's lock held, and then reads what each peer
// received. Since the peers answer 1 to the commands they are set up for, the outcome depends on
// the states the test chose.
constexpr time_t Dispatched = 0x0A1B2C3D;

bool holds(const std::vector<unsigned char>& body, const std::string& text) {
    return std::search(body.begin(), body.end(), text.begin(), text.end()) != body.end();
}

// Looks for v as four bytes, high byte first, at any offset in the body. Dispatched, for example,
// is searched for as 0A 1B 2C 3D; its four different bytes make a chance match unlikely and would
// expose a swapped byte order.
bool holdsInt(const std::vector<unsigned char>& body, uint32_t v) {
    const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return std::search(body.begin(), body.end(), be, be + 4) != body.end();
}

// Four startds on four loopback addresses that share one port, because the daemon is given a
// single startd port for all machines.
struct Startds {
    std::vector<std::unique_ptr<Peer>> peers;
    int port = 0;
    Startds() {
        for (int i = 2; i <= 5; ++i) {
            auto p = std::make_unique<Peer>();
            const std::string addr = "127.0.0." + std::to_string(i);
            port = p->listenTcp(addr.c_str(), port);
            for (int c = -1; c <= 240; ++c) p->on(c, [](Exchange& x) { x.answer(1); });
            peers.push_back(std::move(p));
        }
    }
    // The peer on that address (127.0.0.2 to 5).
    Peer& of(const std::string& address) { return *peers[static_cast<size_t>(address.back() - '2')]; }
};

struct CM {
    Peer peer;
    int port;
    CM() : port(peer.listenTcp("127.0.0.1")) {
        for (int c = -1; c <= 240; ++c) peer.on(c, [](Exchange& x) { x.answer(1); });
    }
};

// Owns one reference on the job and one on the ScheddStep, both under the name "test". The four
// machines are added whatever the mode, so a serial step has four statuses too.
struct NetRig {
    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
    NetRig(const char* id, Step::parallel_mode mode) {
        job = new RkJob();
        job->get_ref("test");
        job->id(string(id));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        Credential* c = new Credential();
        c->userName(string("dave"));
        job->credential(*c);
        step = new RkStep();
        step->id(string((std::string(id) + ".0").c_str()));
        step->mode(mode);
        job->addStep(step);
        // Added from 5 down to 2, so the list order differs from the address order. Tests
        // therefore take names from getQvMachine(i) and never assume that index 0 is 127.0.0.2.
        for (int i = 5; i >= 2; --i)
            addMachine(step, ("127.0.0." + std::to_string(i)).c_str(), Status::STATE_RUNNING);
        step->insertState(Step::STATE_RUNNING);
        step->dispatched(Dispatched);
        step->started(1);
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
        ss->createMachineList();
        ss->scheddJob(new ScheddJob(job));
    }
    ~NetRig() {
        // The step's reference goes first, while the job that holds the step is still referenced.
        ss->rel_stepRef("test");
        job->rel_ref("test");
    }
    Status* status(int i) { return step->machineStatus(*ss->getQvMachine(i)); }
};

class CompletionNet : public testing::Test {
protected:
    void SetUp() override {
        HierarchicalCommunique::daemonPort(QV_XactStartd, startds.port);
        // The fan-out is static and outlives the test, so the old value is kept here for TearDown
        // to put back.
        fanout = HierarchicalCommunique::global_fanout.load();
        HierarchicalCommunique::global_fanout = 8;
        d.setNegotiatorQueue(new MachineStreamQueue("cm", cm.port, AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine("127.0.0.1"));
        FairShare::isOn = false;
    }
    void TearDown() override {
        HierarchicalCommunique::global_fanout = fanout;
        FairShare::isOn = false;
    }
    // Members are destroyed in reverse order, so the daemon goes before the peers it talks to.
    Startds startds;
    CM cm;
    RkDaemon d;
    int fanout = 2;
};

}  // namespace

TEST_F(CompletionNet, AParallelStepsCompleteOrderThenThe10AndThe17) {
    NetRig r("cn.1", Step::PARALLEL);
    // One machine of four is done and three still run, which is why the step must stop at
    // COMPLETE_PENDING and not go on to COMPLETED.
    r.status(0)->state(Status::STATE_COMPLETED);
    r.status(0)->exitStatus(0x300);
    r.ss->Lock("test");
    d.handleCompletion(r.ss);
    r.ss->UnLock("test");
    EXPECT_EQ(Step::STATE_COMPLETE_PENDING, r.step->state());
    // One complete order, to the machines still running: it reaches the
    // first of them, the root of their tree, with the others in its list.
    {
        auto got = startds.of(r.ss->getQvMachine(1)->name().data()).next(-1);
        ASSERT_TRUE(got);
        // The order is recognised by its command number inside the body, not by the command that
        // next() is asked for.
        EXPECT_TRUE(holdsInt(got->body, CompleteJobCmd));
        EXPECT_TRUE(holds(got->body, "cn.1.0"));
        for (int i = 2; i < 4; ++i) EXPECT_TRUE(holds(got->body, r.ss->getQvMachine(i)->name().data())) << i;
        // The machine that already completed must not be ordered to complete again.
        EXPECT_FALSE(holds(got->body, r.ss->getQvMachine(0)->name().data()));
    }
    // The remaining machines are completed by hand, in place of reports from their startds, so the
    // next sendCompleteOrders finds none running and can finish the step.
    for (int i = 1; i < 4; ++i) r.status(i)->state(Status::STATE_COMPLETED);
    r.ss->Lock("test");
    d.sendCompleteOrders(r.ss);
    r.ss->UnLock("test");
    EXPECT_EQ(Step::STATE_COMPLETED, r.step->state());
    auto ten = cm.peer.next(JobCompletedCmd);
    ASSERT_TRUE(ten);
    BodyReader b = ten->reader();
    EXPECT_EQ("cn.1.0", b.readString());
    EXPECT_EQ(static_cast<int>(Dispatched), b.readInt());
    // The value set on machine 0 before the first completion must survive the pending phase and
    // reach the central manager.
    EXPECT_EQ(0x300, b.readInt());
    // The 17 goes to every startd of the step with the ended dispatch's
    // time: the root (the first machine) gets it with the others in its list.
    {
        Peer& root = startds.of(r.ss->getQvMachine(0)->name().data());
        bool seen = false;
        // Other messages may reach this startd before the 17, so up to three are read until one
        // holds both the command and the dispatch time.
        for (int k = 0; k < 3 && !seen; ++k) {
            auto got = root.next(-1);
            ASSERT_TRUE(got);
            seen = holdsInt(got->body, RmStartdFilesTx) && holdsInt(got->body, static_cast<uint32_t>(Dispatched));
            if (seen) {
                for (int i = 1; i < 4; ++i) EXPECT_TRUE(holds(got->body, r.ss->getQvMachine(i)->name().data())) << i;
            }
        }
        EXPECT_TRUE(seen);
    }
    // Fair share is off in this test. The short limit keeps the expected silence from costing a
    // long wait.
    EXPECT_FALSE(cm.peer.next(SendFairShareDataCmd, 300));
}

TEST_F(CompletionNet, ARemovedStepSends8AndFairShareSends153) {
    // Must be set in the test body, since SetUp has already switched it off; TearDown clears it
    // again.
    FairShare::isOn = true;
    NetRig r("cn.2", Step::SERIAL);
    for (int i = 0; i < 4; ++i) r.status(i)->state(Status::STATE_REMOVED);
    r.ss->Lock("test");
    d.completeStep(r.ss, Step::STATE_REMOVED);
    r.ss->UnLock("test");
    auto eight = cm.peer.next(JobRemovedCmd);
    ASSERT_TRUE(eight);
    EXPECT_EQ("cn.2.0", eight->reader().readString());
    EXPECT_TRUE(cm.peer.next(SendFairShareDataCmd));
}
