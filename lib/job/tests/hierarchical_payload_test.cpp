// Hierarchical payloads and scheduler events: labels, default delivery, the
// references they hold, and their wire form inside a communique.
#include <gtest/gtest.h>

#include "api/common/MigrateUpdateData.h"
#include "fwork/AllCommands.h"
#include "job/AddJobRmEvent.h"
#include "job/AllJobsRmEvent.h"
#include "job/HierJobCmd.h"
#include "job/HierMasterPort.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "job/JobStartOrder.h"
#include "job/Step.h"
#include "job/UpdateStepRmEvent.h"
#include "job/tests/MemoryWire.h"
#include "sdo/VectorRoute.h"
#include "thread/Semaphore.h"
#include "thread/tests/LogCapture.h"

using modeltest::MemoryWire;

namespace {

// Holds a job or step for a test: the test's own reference.
template <class T>
struct Held {
    // With this reference display_ref() starts at 1, so the counts expected below are one more
    // than what orders and events hold.
    Held() : p(new T()) { p->get_ref("test"); }
    ~Held() { p->rel_ref("test"); }
    T* p;
};

TEST(HierarchicalPayload, LabelsAndTypes) {
    HierJobCmd terminate(string("n1.1.0"), JobTerminateCmd, 0);
    // 270 has no command name, so its label falls back to UNKNOWN_COMMAND while the type stays
    // 150.
    HierJobCmd unknown(string("n1.1.0"), 270, 0);
    JobStartOrder order;
    HierMasterPort port;
    struct Case {
        HierarchicalData* d;
        const char* label;
        int type;
    };
    const Case cases[] = {
        {&terminate, "HierJobCmd(JobTerminateCmd)", 150},
        {&unknown, "HierJobCmd(UNKNOWN_COMMAND)", 150},
        {&order, "JobStartOrder", 149},
        {&port, "HierMasterPort", 151},
    };
    for (const Case& c : cases) {
        // The old text shows that hdataLabel replaces the string instead of appending to it. The
        // result is checked both as the return value and in the argument.
        string s("old");
        EXPECT_EQ(c.d->hdataLabel(s), c.label);
        EXPECT_EQ(s, c.label);
        EXPECT_EQ(c.d->sub_type(), c.type);
        EXPECT_EQ(c.d->get_oldest_qv_version(), 0);
    }
    // Without an argument the oldest version is 0, as the loop checked for an order; with one it
    // is the number given.
    JobStartOrder versioned(219);
    EXPECT_EQ(versioned.get_oldest_qv_version(), 219);
    MigrateUpdateData migrate;
    // A null argument is accepted here and answered with 0.
    EXPECT_EQ(migrate.processMigrateVerify(nullptr), 0);
}

TEST(HierarchicalPayload, DefaultDeliveryOnlyReleasesTheSemaphore) {
    HierarchicalCommunique hc(QV_XactSchedd, QV_XactStartd, 0);
    HierJobCmd cmd(string("n1.1.0"), KillJobCmd, 0);
    JobStartOrder order;
    HierMasterPort port;
    // The casts give the braced list one element type; without them the three pointer types differ
    // and the loop does not compile.
    for (HierarchicalData* d : {static_cast<HierarchicalData*>(&cmd), static_cast<HierarchicalData*>(&order),
                                static_cast<HierarchicalData*>(&port)}) {
        // The count starts at 0, so a value of 1 afterwards means that deliver posted once. A
        // delivery that did not post would leave its waiter blocked, and one that posted twice
        // would show as 2.
        Semaphore sem(0, 0);
        int status = HierarchicalData::HIC_OK;
        d->deliver(&sem, status, hc);
        EXPECT_EQ(sem.getValue(), 1);
        EXPECT_EQ(status, HierarchicalData::HIC_OK);
    }
}

TEST(HierarchicalPayload, JobStartOrderHoldsOneReferenceOnItsJob) {
    Held<Job> a, b;
    {
        JobStartOrder order;
        order.setJob(a.p);
        order.setJob(a.p);
        // One reference is the test's and one the order's. Setting the same job twice must not add
        // a third, which nothing would release.
        EXPECT_EQ(a.p->display_ref(), 2) << "the same job again keeps its count";
        order.setJob(b.p);
        EXPECT_EQ(a.p->display_ref(), 1) << "the replaced job is released";
        EXPECT_EQ(b.p->display_ref(), 2);
    }
    // The order has gone out of scope and its destructor gave back the reference on b; only the
    // test's is left.
    EXPECT_EQ(b.p->display_ref(), 1);
}

TEST(HierarchicalPayload, ReferenceTracesNameTheOperation) {
    auto* cmd = new HierJobCmd();
    // Capturing starts after the object is made, so the log holds just the two lines of the calls
    // below.
    LogCapture log(D_REFCOUNT);
    cmd->get_ref("caller");
    cmd->rel_ref("caller");
    char expect[512];
    // After the release to 0 the object may be gone, so the expected text uses only its address
    // and reads nothing through it.
    std::snprintf(expect, sizeof expect,
                  "+REF(HierarchicalData): virtual int HierarchicalData::get_ref(const char*): count incremented to "
                  "1, for %p.\n-REF(HierarchicalData): virtual int HierarchicalData::rel_ref(const char*): count "
                  "decremented to 0, for %p.\n",
                  static_cast<void*>(cmd), static_cast<void*>(cmd));
    EXPECT_EQ(log.take(), expect);
}

TEST(HierarchicalPayload, ErrorMachinesAndTheirTexts) {
    HierJobCmd cmd;
    cmd.addErrorMachine(string("n2"), HierarchicalData::HIC_COMM_ERROR);
    cmd.addErrorMachine(string("n3"), HierarchicalData::HIC_NOT_SEND);
    // Entries are counted from 0: index 1 is the second machine added, and index 2, one past the
    // end, gives -1.
    ASSERT_EQ(cmd.errorMachineCount(), 2);
    string m;
    EXPECT_EQ(cmd.getErrorMachine(1, m), 32);
    EXPECT_EQ(m, "n3");
    EXPECT_EQ(cmd.getErrorMachine(2, m), -1);
    // The codes are written as numbers to pin their values. Each known one is a single bit, so
    // several can be joined in one status; 3 is no single bit and gets the unknown text.
    const std::pair<int, const char*> texts[] = {
        {2, "HIC_OK"},
        {4, "HIC_COMM_ERROR"},
        {8, "HIC_STEP_NOT_FOUND"},
        {16, "HIC_STEP_TERMINATED"},
        {32, "HIC_NOT_SEND"},
        {64, "HIC_DELIVERY_TIMEOUT"},
        {128, "HIC_UNABLE_TO_START_STEP"},
        {256, "HIC_STEP_ALREADY_RUNNING"},
        {3, "HIC_UNKNOWN_ERROR"},
    };
    for (auto [code, text] : texts) EXPECT_STREQ(HierarchicalData::hicErrorString(code), text) << code;
}

TEST(RmEvents, EventsReleaseEveryReferenceTheyTook) {
    Held<Job> a, b, c;
    Held<Step> s, t;
    {
        // The events live in this inner block, so that the counts after it show what their
        // destructors released.
        AddJobRmEvent add;
        add.job(a.p);
        add.job(a.p);
        EXPECT_EQ(a.p->display_ref(), 2);
        add.job(b.p);
        // Replacing a by b gives back the event's one reference on a, although a was set twice.
        EXPECT_EQ(a.p->display_ref(), 1);
        EXPECT_EQ(add.eventType(), QVR_JOB_ADD_EVENT);
        EXPECT_EQ(add.sub_type(), QV_ResourceManagerAddJobEventType);
        EXPECT_TRUE(add.schedulerId().empty());

        UpdateStepRmEvent update;
        update.step(s.p);
        update.step(t.p);
        // Setting t again leaves it at 2: the test's reference and the event's.
        update.step(t.p);
        EXPECT_EQ(s.p->display_ref(), 1);
        EXPECT_EQ(t.p->display_ref(), 2);
        EXPECT_EQ(update.sub_type(), QV_ResourceManagerUpdateStepEventType);

        AllJobsRmEvent all;
        // The list adds one reference for each job. b reaches 3 from the test, add and all, while
        // a is at 2 because add let it go earlier.
        for (Job* j : {a.p, b.p, c.p}) all.addJob(j);
        EXPECT_EQ(all.jobCount(), 3);
        EXPECT_EQ(a.p->display_ref(), 2);
        EXPECT_EQ(b.p->display_ref(), 3);
        EXPECT_EQ(c.p->display_ref(), 2);
        EXPECT_EQ(all.sub_type(), QV_ResourceManagerAllJobsEventType);
    }
    for (Job* j : {a.p, b.p, c.p}) EXPECT_EQ(j->display_ref(), 1);
    for (Step* st : {s.p, t.p}) EXPECT_EQ(st->display_ref(), 1);
}

// Under AddressSanitizer a job the event forgot to release shows as a leak.
TEST(RmEvents, AnEventThatIsTheLastHolderFreesItsJob) {
    auto* add = new AddJobRmEvent();
    // These jobs start without a reference, so the event is their only holder. The second call
    // must free the first job, and deleting the event must free the second.
    add->job(new Job());
    add->job(new Job());
    delete add;
    auto* all = new AllJobsRmEvent();
    // Here both jobs stay in the list until the event is deleted, and its destructor has to
    // release each of them.
    all->addJob(new Job());
    all->addJob(new Job());
    delete all;
    auto* update = new UpdateStepRmEvent();
    update->step(new Step());
    delete update;
}

TEST(HierarchicalWire, ACommuniqueAndItsPayloadComeBackAsSent) {
    HierarchicalCommunique hc(QV_XactSchedd, QV_XactStartd, 5);
    hc.originator(string("sched"));
    hc.scheddHost(string("sched.example"));
    // The payload is not deleted by the test: it is handed to hc below and read again at the end,
    // while hc still exists.
    auto* cmd = new HierJobCmd(string("sched.4.0"), VacateJobCmd, 12345);
    cmd->failNodes().insert(string("n9"));
    cmd->signal(9, 1);
    // 1 << 40 does not fit in 32 bits, so a value cut short on the way would show.
    cmd->resource(2, int64_t(1) << 40);
    hc.data(cmd);

    // The originator's own view (level -1) never travels: header and payload.
    MemoryWire w;
    ASSERT_TRUE(hc.routeHeader(*w.out) && hc.routePayload(*w.out));
    // The receiver starts with other transactions and flag 0, so the values checked below can only
    // come from the wire.
    HierarchicalCommunique got(QV_XactIgnore, QV_XactIgnore, 0);
    QvStream& in = w.reader();
    // The parts must be read in the order they were written, the header before the payload.
    ASSERT_TRUE(got.routeHeader(in) && got.routePayload(in));
    EXPECT_EQ(got.source(), QV_XactSchedd);
    EXPECT_EQ(got.destination(), QV_XactStartd);
    EXPECT_EQ(got.flag(), 5);
    EXPECT_EQ(got.originator(), "sched");
    EXPECT_EQ(got.reportHost(), "sched.example");
    // The receiver was never told the payload's class; the cast shows that decoding made a
    // HierJobCmd by itself.
    auto* back = dynamic_cast<HierJobCmd*>(got.data());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->stepId(), "sched.4.0");
    EXPECT_EQ(back->command(), VacateJobCmd);
    EXPECT_EQ(back->dispatchTime(), 12345);
    ASSERT_EQ(back->failNodes().size(), 1);
    EXPECT_EQ(back->failNodes()[0], "n9");
    EXPECT_EQ(back->signal(), 9);
    EXPECT_EQ(back->signalFlag(), 1);
    EXPECT_EQ(back->resourceValue(), int64_t(1) << 40);
    // The id made by the sender travels along, so both ends know the command under the same one.
    EXPECT_EQ(back->id(), cmd->id());
}

TEST(HierarchicalWire, ADaemonsOwnClassIsWhatDecodes) {
    // Mine adds nothing to its base; only its dynamic type tells that the allocation function was
    // used.
    struct Mine : HierJobCmd {};
    // The function pointer is static and so shared by every test in the process. It is set back to
    // null at the end, so that later decodes do not make a Mine.
    HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new Mine(); };
    HierarchicalCommunique hc(QV_XactSchedd, QV_XactStartd, 0);
    hc.addDestination(string("n1"));
    hc.data(new HierJobCmd(string("s"), KillJobCmd, 0));
    MemoryWire w;
    ASSERT_TRUE(hc.routePayload(*w.out));
    HierarchicalCommunique got(QV_XactIgnore, QV_XactIgnore, 0);
    ASSERT_TRUE(got.routePayload(w.reader()));
    EXPECT_NE(dynamic_cast<Mine*>(got.data()), nullptr);
    HierJobCmd::_allocFcn = nullptr;
}

TEST(HierarchicalWire, ATreeNoNodeCouldServeIsRefused) {
    struct Case {
        const char* name;
        int fanout;
        int level;
        int destinations;
    };
    // Each row spoils one value and keeps the other two usable, so a refusal can be put down to
    // that value alone.
    const Case cases[] = {
        {"fan-out 0", 0, 0, 2},
        {"negative level", 2, -1, 2},
        {"no destinations", 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryWire w;
        int fanout = c.fanout, level = c.level;
        Vector<string> dest(0, 5);
        for (int i = 0; i < c.destinations; ++i) dest.insert(string("n"));
        // The tree is written field by field as fan-out, level and destinations, which lets the
        // test send values without building a communique around them.
        ASSERT_TRUE(w.out->route(fanout) && w.out->route(level) && route_vector(*w.out, dest));
        HierarchicalCommunique got(QV_XactIgnore, QV_XactIgnore, 0);
        EXPECT_FALSE(got.routeTree(w.reader()));
    }
}

TEST(HierarchicalWire, APayloadOfAnotherTypeIsRefused) {
    Job* job = new Job();
    MemoryWire w;
    Element* e = job;
    ASSERT_TRUE(w.out->route(e));
    // The wire holds the encoded bytes, so the job can go before they are read.
    delete job;
    HierarchicalCommunique got(QV_XactIgnore, QV_XactIgnore, 0);
    EXPECT_FALSE(got.routePayload(w.reader()));
    // A refused payload must not be left behind in the communique: data() stays null.
    EXPECT_EQ(got.data(), nullptr);
}

}  // namespace
