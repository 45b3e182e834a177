// The road of a serial step: the central manager's start order, the one
// communique to the startd that plays its machine, that startd's READY and
// RUNNING reports, and the step running with the central manager told.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../Fixtures.h"
#include "../TransactionExchange.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineStreamQueue.h"
#include "job/HierarchicalCommunique.h"
#include "job/StepVars.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/StatusUpdateInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Runs an RkDaemon inside the test while Peer objects on loopback addresses stand for the central
// manager and the startds. A test points the startd port kept in HierarchicalCommunique at its
// peers, inserts a job, and moves the step on with start orders, status reports or direct calls.
// The outcome is read from two sides: the records the peers took in and the state the step holds.
// The port setting is static and outlives the daemon, so a test saves it first and puts it back
// once the daemon's block has ended.
constexpr const char* CmHost = "127.0.0.1";
constexpr const char* StartdHost = "127.0.0.5";

// A startd's report of the step on its machine; the schedd's answer.
int report(const char* startd, const std::string& id, time_t dispatched, Status::state_code state,
           time_t start = 0) {
    return exchange<StatusUpdateInboundTransaction>(startd, 238, [&](QvStream& c) {
        string sid(id.c_str());
        // The record carries the dispatch time as an int, so time_t is narrowed here; the times
        // used below, such as 1700000500, stay under the 32-bit limit of 2147483647.
        int dispatch = static_cast<int>(dispatched), oldest = 238, acct = 0;
        c.route(sid);
        c.route(dispatch);
        c.route(oldest);
        c.route(acct);
        Status s;
        s.state(state);
        s.startTime(start);
        s.routeFastPath(c);
        c.endofrecord(TRUE);
    });
}

}  // namespace

TEST(Road, ASerialStepRunsOnItsStartd) {
    LogCapture log(D_ALWAYS);
    Peer cm;
    const int cmPort = cm.listenTcp(CmHost);
    // Whatever command from 0 to 240 the daemon sends the manager gets a 1, so that no unrelated
    // transaction waits on a missing answer; the test then picks out JobStartedCmd alone.
    for (int c = 0; c <= 240; ++c) cm.on(c, [](Exchange& x) { x.answer(1); });
    Peer startd;
    const int startdPort = startd.listenTcp(StartdHost);
    ASSERT_GT(startdPort, 0);
    startd.on(HierarchicalMessageCmd, [](Exchange& x) { x.answer(1); });
    startd.on(InitiateExecCmd, [](Exchange& x) { x.answer(1); });
    const int savedPort = HierarchicalCommunique::daemonPort(QV_XactStartd);
    HierarchicalCommunique::daemonPort(QV_XactStartd, startdPort);
    {
        RkDaemon d;
        d.setNegotiatorQueue(new MachineStreamQueue("cm", cmPort, AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine(CmHost));
        d.startdPort(startdPort);
        d.numberOfNetworks(1);
        RkJob* job = makeJob(601, 1);
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        RkStep* step = stepOf(job, 0);
        addMachine(step, StartdHost, Status::STATE_IDLE)->setVersion(238);
        ASSERT_EQ(0, d.insertJob(job, 0));
        const std::string id = "host.601.0";

        // The central manager sends the start order with the step's dispatch.
        step->dispatched(1700000300);
        EXPECT_EQ(1, startOrder(CmHost, id, step, JobStartCmd))
            << log.text();
        EXPECT_EQ(Step::STATE_PENDING, step->state());
        auto order = startd.next(HierarchicalMessageCmd);
        ASSERT_TRUE(order) << log.text();
        // The route word holds the command number in its low bits below the 0x24000000 part, so
        // both are checked in one comparison.
        EXPECT_EQ(0x24000000u | HierarchicalMessageCmd, order->route);

        // Both reports carry the dispatch time that was set before the start order, so they speak
        // of the same dispatch of the step.
        EXPECT_EQ(1, report(StartdHost, id, step->dispatched(), Status::STATE_READY));
        EXPECT_EQ(1, report(StartdHost, id, step->dispatched(), Status::STATE_RUNNING));
        EXPECT_EQ(Step::STATE_RUNNING, step->state());
        auto started = cm.next(JobStartedCmd);
        ASSERT_TRUE(started);
        EXPECT_EQ(id, started->reader().readString());
        job->rel_ref("test");
    }
    HierarchicalCommunique::daemonPort(QV_XactStartd, savedPort);
}

// A startd reports the step's start time once its starter has it; its
// reports before that carry 0 and later ones may carry another time. The step
// keeps the first start time reported, while each report is taken whole for
// the machine.
TEST(Road, TheStepKeepsTheStartTimeItsStartdReports) {
    LogCapture log(D_ALWAYS);
    Peer cm;
    const int cmPort = cm.listenTcp(CmHost);
    for (int c = 0; c <= 240; ++c) cm.on(c, [](Exchange& x) { x.answer(1); });
    Peer startd;
    const int startdPort = startd.listenTcp(StartdHost);
    ASSERT_GT(startdPort, 0);
    startd.on(HierarchicalMessageCmd, [](Exchange& x) { x.answer(1); });
    startd.on(InitiateExecCmd, [](Exchange& x) { x.answer(1); });
    const int savedPort = HierarchicalCommunique::daemonPort(QV_XactStartd);
    HierarchicalCommunique::daemonPort(QV_XactStartd, startdPort);
    {
        RkDaemon d;
        d.setNegotiatorQueue(new MachineStreamQueue("cm", cmPort, AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine(CmHost));
        d.startdPort(startdPort);
        d.numberOfNetworks(1);
        RkJob* job = makeJob(602, 1);
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        RkStep* step = stepOf(job, 0);
        QvMachine* m = addMachine(step, StartdHost, Status::STATE_IDLE);
        m->setVersion(238);
        ASSERT_EQ(0, d.insertJob(job, 0));
        const std::string id = "host.602.0";
        // Set before the order goes out, because the reports below read it back from the step and
        // send it along.
        step->dispatched(1700000500);
        ASSERT_EQ(1, startOrder(CmHost, id, step, JobStartCmd)) << log.text();
        ASSERT_TRUE(startd.next(HierarchicalMessageCmd)) << log.text();

        const time_t started = 1700000520;
        const struct {
            Status::state_code state;
            // reported goes out in the report; kept is what step->started() must then give. The
            // rows run 0 to 0, 1700000520 to 1700000520, and 1700000600 to 1700000520 still.
            time_t reported, kept;
        } reports[] = {
            {Status::STATE_READY, 0, 0},
            {Status::STATE_RUNNING, started, started},
            {Status::STATE_RUNNING, started + 80, started},
        };
        for (const auto& r : reports) {
            SCOPED_TRACE(r.reported);
            EXPECT_EQ(1, report(StartdHost, id, step->dispatched(), r.state, r.reported)) << log.text();
            EXPECT_EQ(r.kept, step->started());
            // The report was taken: the machine's status is the one reported.
            Status* st = step->machineStatus(*m);
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(r.state, st->state());
            // Here the step and its machine part ways: after the third report the machine's status
            // holds 1700000600 while the step stays at 1700000520.
            EXPECT_EQ(r.reported, st->startTime());
        }
        EXPECT_EQ(Step::STATE_RUNNING, step->state());
        job->rel_ref("test");
    }
    HierarchicalCommunique::daemonPort(QV_XactStartd, savedPort);
}

namespace {
// Takes what came in for the command until nothing more does.
int drain(Peer& p, int command, int quiet_ms) {
    // quiet_ms is the wait for one record and starts afresh after each one taken, so the whole
    // call can last longer than that. With nothing arriving it returns 0 after a single wait.
    int n = 0;
    while (p.next(command, quiet_ms)) ++n;
    return n;
}
}  // namespace

TEST(Road, TheMasterPortGoesToEveryMachineOnceAllAreReady) {
    for (Job::step_type type : {Job::BATCH, Job::INTERACTIVE}) {
        SCOPED_TRACE(type == Job::BATCH ? "batch" : "interactive");
        LogCapture log(D_ALWAYS);
        const char* hosts[] = {"127.0.0.6", "127.0.0.7"};
        Peer first, second;
        const int port = first.listenTcp(hosts[0]);
        ASSERT_GT(port, 0);
        // The startd port is one setting for the whole process, so the second peer has to listen
        // on the very port the first one got, on its own address.
        ASSERT_EQ(port, second.listenTcp(hosts[1], port));
        for (Peer* p : {&first, &second}) {
            p->on(HierarchicalMessageCmd, [](Exchange& x) { x.answer(1); });
            p->on(InitiateExecCmd, [](Exchange& x) { x.answer(1); });
        }
        const int savedPort = HierarchicalCommunique::daemonPort(QV_XactStartd);
        HierarchicalCommunique::daemonPort(QV_XactStartd, port);
        {
            RkDaemon d;
            d.startdPort(port);
            d.numberOfNetworks(1);
            const int number = type == Job::BATCH ? 611 : 612;
            RkJob* job = makeJob(number, 1, type);
            job->schedulerId(string(RkDaemon::OwnSchedulerId));
            RkStep* step = stepOf(job, 0);
            step->mode(Step::PARALLEL);
            // The flag is OR-ed in, so flags already set on the step stay.
            step->getStepVars().flags(step->getStepVars().flags() | StepVars::STEPVARS_FLAG_MPICHJOB);
            for (int i = 1; i >= 0; --i) addMachine(step, hosts[i], Status::STATE_PENDING);
            // No start order is sent in this test; the step is put into the pending state by hand,
            // with both machines pending too.
            step->insertState(Step::STATE_PENDING);
            step->dispatched(1700000400);
            ASSERT_EQ(0, d.insertJob(job, 0));
            // findStep hands back a reference under the name "test", which is given back by
            // rel_stepRef before the job's own is released.
            ScheddStep* ss = d.findStep(step->id(), "test");
            ss->createMachineList();
            ss->masterPort(4711);
            const std::string id = step->id().c_str();
            EXPECT_EQ(1, report(hosts[0], id, 1700000400, Status::STATE_READY));
            // One machine ready: nothing yet.
            EXPECT_EQ(0, drain(first, HierarchicalMessageCmd, 300) + drain(second, HierarchicalMessageCmd, 1));
            ss->Lock("test");
            // The second machine becomes ready by a direct write instead of a report, so the call
            // that follows is the one under test. The write and the call share one hold of the
            // step's lock, and no other holder of it can see the state in between.
            step->machineStatus(*QvMachine::get_machine(hosts[1]))->state(Status::STATE_READY);
            d.tryToSendMasterPort(ss);
            ss->UnLock("test");
            // For the batch job 20000 ms is a generous limit for a record that must come. For the
            // interactive job nothing may come, so the wait is spent in full and kept to 300 ms.
            const int wait = type == Job::BATCH ? 20000 : 300;
            EXPECT_EQ(type == Job::BATCH ? 1 : 0, first.next(HierarchicalMessageCmd, wait) ? 1 : 0);
            ss->rel_stepRef("test");
            job->rel_ref("test");
        }
        HierarchicalCommunique::daemonPort(QV_XactStartd, savedPort);
    }
}
