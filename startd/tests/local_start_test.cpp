// The local start of a step against its communique's delivery time-out: a
// start that ends after the node stopped waiting neither writes the status
// word nor releases the semaphore into freed memory; its outcome is logged
// and dropped. Run under AddressSanitizer this is the use-after-free check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/MachineTable.h"
#include "config/QvRunpolicy.h"
#include "fwork/HostResolver.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "job/Node.h"
#include "sdo/stream/QvStream.h"
#include "startd/LocalJobStartTransaction.h"
#include "startd/StartdJobStartOrder.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// Holds the start until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
    void wait() {
        std::unique_lock<std::mutex> lk(m);
        reached = true;
        cv.notify_all();
        cv.wait(lk, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool waitReached(int ms) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return reached; });
    }
};

StartdJobStartOrder* orderFor(const char* step_id) {
    auto* job = new Job;
    job->id(string("host.5"));
    auto* s = new StartdStep(0);
    s->id(string(step_id));
    job->addStep(s);
    auto* o = new StartdJobStartOrder(219);
    o->setJob(job);
    o->setStepId(string(step_id));
    return o;
}

// The order carries its job whole before version 220, then as an encoded
// buffer.
void setOrderJob(StartdJobStartOrder* o, Job* job, int version) {
    if (version < 220) {
        o->setJob(job);
        return;
    }
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        out.routeFlag(0xA40000E3);
        out.setCommonVersion(version);
        Element* e = job;
        ASSERT_TRUE(out.route(e));
        out.xdrbuf_flush();
    }
    o->jobBuffer(d.dptr, d.dsize);
    std::free(d.dptr);
}

}  // namespace

TEST(LocalStart, AStartThatOutlivesTheDeliveryTimeOutDropsItsOutcome) {
    Thread::init_origin_thread();
    StartdStep::install();
    LogCapture cap(D_ALWAYS);
    const int saved_timeout = HierarchicalCommunique::delivery_timeout_ms.load();
    HierarchicalCommunique::delivery_timeout_ms = 50;
    Gate gate;
    LocalJobStartTransaction::beforePlacement = [&gate] { gate.wait(); };

    auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(nullptr);
    hc->addDestination(string("nodeL"));
    hc->data(orderFor("host.5.0"));
    // The node waits 50 ms for its delivery, then reports and lets go.
    std::thread node([hc] { hc->process(); });
    ASSERT_TRUE(gate.waitReached(30000));
    node.join();
    EXPECT_EQ(1, hc->failedMachines().size());
    EXPECT_EQ(HierarchicalData::HIC_DELIVERY_TIMEOUT, hc->failedCodes()[0]);
    hc->rel_ref(nullptr);
    // The start goes on now and ends after its delivery was given up.
    gate.release();
    bool dropped = false;
    for (int i = 0; i < 600 && !dropped; ++i) {
        dropped = cap.text().find("ended after the delivery of its order timed out") != std::string::npos;
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(dropped) << cap.text();
    LocalJobStartTransaction::beforePlacement = nullptr;
    HierarchicalCommunique::delivery_timeout_ms = saved_timeout;
}

TEST(LocalStart, AStartWithinTheTimeOutWritesItsOutcome) {
    Thread::init_origin_thread();
    StartdStep::install();
    auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(nullptr);
    hc->addDestination(string("nodeL"));
    hc->data(orderFor("host.6.0"));
    hc->process();
    // Without a startd object the acceptance cannot run: 128.
    ASSERT_EQ(1, hc->failedMachines().size());
    EXPECT_EQ(HierarchicalData::HIC_UNABLE_TO_START_STEP, hc->failedCodes()[0]);
    hc->rel_ref(nullptr);
}

TEST(LocalStart, AnUnreadableScaleAcrossBufferFailsTheDecode) {
    Thread::init_origin_thread();
    StartdJobStartOrder* o = orderFor("host.7.0");
    o->get_ref(nullptr);
    struct Case {
        const char* what;
        bool with_buffer;
    } cases[] = {{"no buffer at all", false}, {"a buffer that is no object", true}};
    for (auto spec : {StartdJobStartOrder::QV_VarJobStartOrderJobMap, StartdJobStartOrder::QV_VarJobStartOrderCredMap})
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            datum d;
            {
                QvStream out(&d, XDR_ENCODE);
                if (k.with_buffer) {
                    char junk[] = {0x7f, 0x7f, 0x7f, 0x7f, 1, 2, 3, 4};
                    datum j;
                    j.dptr = static_cast<char*>(std::malloc(sizeof junk));
                    std::memcpy(j.dptr, junk, sizeof junk);
                    j.dsize = sizeof junk;
                    out.route(&j);
                    std::free(j.dptr);
                }
                out.xdrbuf_flush();
            }
            {
                QvStream in(&d, XDR_DECODE);
                EXPECT_EQ(0, o->decode(spec, in));
            }
            std::free(d.dptr);
        }
    o->rel_ref(nullptr);
}

// The schedd's job holds its copy of this machine; taking in a start order,
// by the job object (below 220) or the job buffer, leaves the startd's own
// record as the startd made it.
TEST(LocalStart, TheJobsCopyOfThisMachineLeavesTheLocalRecordAlone) {
    Thread::init_origin_thread();
    StartdStep::install();
    auto* local = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("ls-node"));
    MachineTable::add(local);
    StartdMachine::setLocal(local);
    for (int version : {219, 238}) {
        SCOPED_TRACE(version);
        const std::string id = "ls-host.1." + std::to_string(version);
        auto* job = new Job;
        job->get_ref("test");
        job->id(string(("ls-host.1." + std::to_string(version)).c_str()));
        auto* s = new StartdStep(0);
        s->id(string(id.c_str()));
        job->addStep(s);
        UiLink<QvMachine>* c = nullptr;
        s->machineStatus().insert_first(*local, new Status(), c);

        // What the schedd knows of the machine goes into the order...
        local->set_startd_state("Busy");
        local->set_cpus(2);
        datum wire;
        {
            auto* sent = new StartdJobStartOrder(version);
            sent->get_ref("test");
            sent->setStepId(string(id.c_str()));
            setOrderJob(sent, job, version);
            QvStream out(&wire, XDR_ENCODE);
            Element* e = sent;
            ASSERT_TRUE(out.route(e));
            out.xdrbuf_flush();
            sent->rel_ref("test");
        }
        // ...and the startd's own values are others by the time it arrives.
        local->set_startd_state("Idle");
        local->set_cpus(8);
        auto* got = new StartdJobStartOrder(0);
        {
            QvStream in(&wire, XDR_DECODE);
            Element* e = got;
            ASSERT_TRUE(Element::route_decode(in, e));
        }
        std::free(wire.dptr);
        auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        hc->get_ref(nullptr);
        hc->addDestination(string("ls-node"));
        hc->data(got);
        hc->process();
        hc->rel_ref(nullptr);
        EXPECT_EQ(local->startd_state(), "Idle");
        EXPECT_EQ(local->cpus(), 8);
        job->rel_ref("test");
    }
    StartdMachine::setLocal(nullptr);
}

// The start rebuilds the step from a trimmed copy of the job, which holds
// this machine's own record. While other steps read that record (a status
// reads its SMT state, the starter table its run policy), the rebuild must
// not write it: the run policy stays the very object the startd made, with
// what it counts, and the SMT state stays the startd's own.
TEST(LocalStart, RebuildingTheStepLeavesTheLocalRecordsObjectsInPlace) {
    Thread::init_origin_thread();
    StartdStep::install();
    HostResolver::setLocalName("ls-own");
    auto* local = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("ls-own"));
    MachineTable::add(local);
    StartdMachine::setLocal(local);
    // Held here as well, so that a policy replaced under the record can
    // still be looked at.
    auto* policy = new QvRunpolicy;
    policy->get_ref("test");
    policy->set_max_starters(3);
    local->setCurrentRunpolicy(policy);
    local->set_smt_state(1);
    for (int version : {219, 238}) {
        SCOPED_TRACE(version);
        const std::string id = "ls-own-host.2." + std::to_string(version);
        policy->set_starters_inuse(2);
        auto* job = new Job;
        job->get_ref("test");
        job->id(string(id.substr(0, id.rfind('.')).c_str()));
        auto* s = new StartdStep(0);
        s->id(string(id.c_str()));
        job->addStep(s);
        UiLink<QvMachine>* c = nullptr;
        s->machineStatus().insert_first(*local, new Status(), c);
        auto* n = new Node;
        n->name(string("ls-own"));
        n->setInitiatorCount(1);
        UiLink<QvMachine>* link = nullptr;
        n->addMachine(*local, link);
        s->addNode(n);
        auto* o = new StartdJobStartOrder(version);
        o->get_ref("test");
        o->setStepId(string(id.c_str()));
        setOrderJob(o, job, version);
        auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        hc->get_ref(nullptr);
        hc->addDestination(string("ls-own"));
        hc->data(o);
        hc->process();
        hc->rel_ref(nullptr);
        o->rel_ref("test");
        job->rel_ref("test");
        EXPECT_EQ(policy, local->getCurrentRunpolicy());
        EXPECT_EQ(2, policy->starters_inuse());
        EXPECT_EQ(3, policy->max_starters());
        EXPECT_EQ(1, local->smt_state());
    }
    policy->rel_ref("test");
    StartdMachine::setLocal(nullptr);
    HostResolver::setLocalName(nullptr);
}

// From version 220 a start order's master task goes to the top of the tree
// of startds only (a communique made here, level -1, is below no one's top);
// older orders carry every task everywhere.
TEST(LocalStart, TheMasterTaskTravelsOnlyToTheTopOfTheTree) {
    const struct {
        int version;
        int master_routed;
    } cases[] = {{219, 1}, {238, 0}};
    Task master(Task::MASTER), other(Task::OTHER);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto* o = new StartdJobStartOrder(c.version);
        o->get_ref("test");
        auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        hc->get_ref(nullptr);
        auto* t = new LocalJobStartTransaction(nullptr, nullptr, *hc, o);
        t->get_ref(nullptr);
        EXPECT_EQ(t->enableRoute(&master), c.master_routed);
        EXPECT_EQ(t->enableRoute(&other), 1);
        t->rel_ref(nullptr);
        hc->rel_ref(nullptr);
        o->rel_ref("test");
    }
}
