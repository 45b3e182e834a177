// Nodes, machine usages, statuses and usage records: lookups by machine name,
// references, the untagged forms, and what a peer may not send.
#include <gtest/gtest.h>

#include <string>

#include "job/MachineUsage.h"
#include "job/Node.h"
#include "job/QvClusterAttribute.h"
#include "job/Status.h"
#include "job/tests/MemoryWire.h"
#include "thread/tests/LogCapture.h"

namespace {

TEST(NodeMachineUsage, ANegativeCountFromAPeerIsRefused) {
    using modeltest::ints;
    // Tagged: type, attribute 35001 with an integer element of -3, end.
    modeltest::RawRecord tagged(ints({QV_NodeMachineUsageType, QV_VarNodeMachineUsageCount, QV_IntegerType, -3, 0}));
    Element* got = nullptr;
    // The decoder must report failure and also leave got null, so that no half-read object reaches
    // the caller.
    EXPECT_EQ(Element::route_decode(tagged.stream(), got), 0);
    EXPECT_EQ(got, nullptr);

    // The same count in range is taken.
    modeltest::RawRecord good(ints({QV_NodeMachineUsageType, QV_VarNodeMachineUsageCount, QV_IntegerType, 3, 0}));
    ASSERT_TRUE(Element::route_decode(good.stream(), got));
    NodeMachineUsage* u = dynamic_cast<NodeMachineUsage*>(got);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->count(), 3);
    Element::discard(u);

    // Untagged: the count comes first.
    NodeMachineUsage into;
    into.count(4);
    modeltest::RawRecord fast(ints({-1, 0, 0}));
    // The refused -1 must not get into the object: the 4 set before is still there afterwards.
    EXPECT_EQ(into.routeFastPath(fast.stream()), 0);
    EXPECT_EQ(into.count(), 4);
}

// What happens to a negative count depends on where it comes from. In a peer's record it makes
// decoding fail, while a direct call of the setter ends the process with a message that holds the
// text c>=0.
TEST(NodeMachineUsageDeathTest, ANegativeCountFromTheProgramIsAnError) {
    NodeMachineUsage u;
    EXPECT_DEATH(u.count(-1), "c>=0");
}

TEST(NodeMachineUsage, FastPathRoundTripAndCpuUsageReferences) {
    NodeMachineUsage u;
    u.count(2);
    u.addressVirtual("10.0.0.9");
    CpuUsage* a = new CpuUsage();
    // This reference belongs to the test. It keeps the object alive after the usage lets go of it,
    // so the count can still be read at the end.
    a->get_ref(nullptr);
    a->addCpu(3);
    a->mcm(1);
    // The list takes a reference of its own, which brings the count from 1 to 2, and it drops the
    // null entry, so its size is 1.
    u.cpuUsages({a, nullptr});
    EXPECT_EQ(a->display_ref(), 2);
    ASSERT_EQ(u.cpuUsages().size(), 1u);

    modeltest::MemoryWire w;
    ASSERT_TRUE(u.routeFastPath(*w.out));
    NodeMachineUsage back;
    // The untagged form has no attribute numbers to go by, so the reader must take the fields in
    // the order in which they were written. A slip would show in the nested cpu usage.
    ASSERT_TRUE(back.routeFastPath(w.reader()));
    EXPECT_EQ(back.count(), 2);
    EXPECT_EQ(back.addressVirtual(), "10.0.0.9");
    ASSERT_EQ(back.cpuUsages().size(), 1u);
    EXPECT_EQ(back.cpuUsages()[0]->mcm(), 1);
    EXPECT_EQ(back.cpuUsages()[0]->cpus()[0], 3);

    u.cpuUsages({a});  // the one it holds: its count stays
    EXPECT_EQ(a->display_ref(), 2);
    // An empty list releases what was held and leaves the test's own reference.
    u.cpuUsages({});
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref(nullptr);
}

TEST(Node, UsagesAreFoundByTheMachinesName) {
    Node node;
    QvMachine* m = QvMachine::get_machine("usage1.example");
    QvMachine* other = QvMachine::get_machine("usage2.example");
    UiLink<QvMachine>* link = nullptr;
    // addMachine leaves link at the machine's entry, and machineUsage(link) reads the usage from
    // there. Adding the machine again returns the same usage, so the 5 set on it is kept.
    NodeMachineUsage* u = node.addMachine(*m, link);
    ASSERT_NE(u, nullptr);
    u->count(5);
    EXPECT_EQ(node.machineUsage(link), u);
    EXPECT_EQ(node.addMachine(*m, link), u);  // once per machine
    EXPECT_EQ(node.machineCount(), 1);

    // The lookup goes by name and not by object. This is another QvMachine, in capitals and
    // without the domain, and it still finds the entry of usage1.example.
    QvMachine spelled("USAGE1");
    UiLink<QvMachine>* unused = nullptr;
    EXPECT_EQ(node.machineUsage(spelled, unused), u);
    EXPECT_EQ(node.machineUsage(*other, unused), nullptr);
    // A null link stands for no entry and gives null instead of being followed.
    UiLink<QvMachine>* none = nullptr;
    EXPECT_EQ(node.machineUsage(none), nullptr);

    UiLink<QvMachine>* walk = nullptr;
    EXPECT_EQ(node.getFirstMachine(walk), m);
    EXPECT_EQ(node.getNextMachine(walk), nullptr);
}

TEST(MachineUsage, DispatchUsagesAreReferencedAndTraced) {
    MachineUsage mu("usage1.example");
    DispatchUsage* d = new DispatchUsage();
    d->get_ref(nullptr);
    // The capture starts after the test's own get_ref, so the log holds one line, for the
    // reference that addDispatchUsage takes.
    LogCapture log(D_REFCOUNT | D_LOCK);
    mu.addDispatchUsage(d);
    char expected[160];
    // The trace holds the object's address, which is known at run time, so the expected text has
    // to be built here.
    snprintf(expected, sizeof expected,
             "void MachineUsage::addDispatchUsage(DispatchUsage*): DispatchUsage(%p) reference count incremented to "
             "2\n",
             static_cast<void*>(d));
    EXPECT_EQ(log.take(), expected);
    EXPECT_EQ(mu.dispatchUsages().size(), 1u);
    d->rel_ref(nullptr);  // the usage keeps it
    EXPECT_EQ(d->display_ref(), 1);
}

TEST(DispatchUsage, UpdateUsageRecordsEachEventAtItsTimeWithTheUsagesGiven) {
    DispatchUsage d;
    // The exact second can't be known beforehand, so clock readings on both sides bound the event
    // times.
    const time_t before = time(nullptr);
    // The call returns the time it recorded. Usages passed as null are recorded as empty ones, as
    // the comparison with Rusage() shows.
    const time_t started = d.update_usage(1, string("started"), nullptr, nullptr, false);
    Rusage starter, job;
    starter.usage().ru_stime = {3, 40};
    job.usage().ru_utime = {7, 80};
    const time_t preempted = d.update_usage(2, string("preempt_start"), &starter, &job, true);
    // A repeated event is a second record, not a change to the first.
    d.update_usage(2, string("preempt_start"), nullptr, nullptr, true);
    const time_t after = time(nullptr);
    ASSERT_EQ(d.eventCount(), 3);
    EXPECT_GE(started, before);
    EXPECT_LE(preempted, after);
    EXPECT_EQ(d.event(0)->time(), started);
    EXPECT_EQ(d.event(0)->event(), 1);
    EXPECT_EQ(d.event(0)->name(), "started");
    EXPECT_EQ(d.event(0)->stepRusage(), Rusage());
    EXPECT_EQ(d.event(1)->event(), 2);
    EXPECT_EQ(d.event(1)->time(), preempted);
    EXPECT_EQ(d.event(1)->starterRusage(), starter);
    EXPECT_EQ(d.event(1)->stepRusage(), job);
    EXPECT_EQ(d.event(2)->stepRusage(), Rusage());
    // The dispatch's own usages are not the event's.
    EXPECT_EQ(d.stepRusage(), Rusage());

    modeltest::MemoryWire w;
    ASSERT_TRUE(d.routeFastPath(*w.out));
    DispatchUsage back;
    ASSERT_TRUE(back.routeFastPath(w.reader()));
    ASSERT_EQ(back.eventCount(), 3);
    EXPECT_EQ(back.findEvent("started")->time(), started);
    EXPECT_EQ(back.event(1)->stepRusage(), job);
}

TEST(Status, FastPathCarriesEveryField) {
    Status s;
    // The state changes once, so previousState() must report the state it started in, STATE_IDLE,
    // after the trip.
    s.state(Status::STATE_SUSPENDED);
    s.exitStatus(137);
    s.startTime(4242);
    s.setMessage(Status::MSG_INFO, "one");
    s.setMessage(Status::MSG_ERROR, "two");
    // An INFO message after the ERROR must not lower the level: msgLevel() stays at MSG_ERROR,
    // while the texts keep the order in which they were given.
    s.setMessage(Status::MSG_INFO, "three");
    s.jobUsage().usage().ru_nvcsw = 17;
    DispatchUsage* d = new DispatchUsage();
    d->dispatchTime(99);
    s.dispatchUsage(d);
    s.setPowerConsumption(10.5);
    // The second reading moves the first one to the previous place: 11.5 is current and 10.5 is
    // previous.
    s.setPowerConsumption(11.5);
    s.setHostSmtState(1);

    modeltest::MemoryWire w;
    ASSERT_TRUE(s.routeFastPath(*w.out));
    Status back;
    ASSERT_TRUE(back.routeFastPath(w.reader()));
    EXPECT_EQ(back.state(), Status::STATE_SUSPENDED);
    EXPECT_EQ(back.previousState(), Status::STATE_IDLE);
    EXPECT_EQ(back.exitStatus(), 137);
    EXPECT_EQ(back.startTime(), 4242);
    EXPECT_EQ(back.msgLevel(), Status::MSG_ERROR);
    // The walk starts with the cursor at 0, the calls move it on, and a null result ends the loop.
    int cursor = 0;
    std::string all;
    for (const string* m = back.firstMessage(cursor); m != nullptr; m = back.nextMessage(cursor)) all += m->data();
    EXPECT_EQ(all, "onetwothree");
    EXPECT_EQ(back.jobUsage().usage().ru_nvcsw, 17);
    ASSERT_NE(back.dispatchUsage(), nullptr);
    EXPECT_EQ(back.dispatchUsage()->dispatchTime(), 99);
    EXPECT_EQ(back.getPowerConsumption(), 11.5);
    EXPECT_EQ(back.getPrevPowerConsumption(), 10.5);
    EXPECT_EQ(back.hostSmtState(), 1);
    EXPECT_FALSE(back.isTerminated());

    Status copy;
    // update() shares the dispatch usage instead of copying it. Both statuses point to one object
    // and each holds a reference, which makes 2.
    copy.update(back);
    EXPECT_EQ(copy.dispatchUsage(), back.dispatchUsage());
    EXPECT_EQ(back.dispatchUsage()->display_ref(), 2);
}

TEST(Status, TerminatedStates) {
    struct Case {
        Status::state_code state;
        bool terminated;
    };
    // STATE_REMOVE_PENDING must not count as terminated, although STATE_REMOVED does.
    const Case cases[] = {{Status::STATE_COMPLETED, true}, {Status::STATE_REMOVED, true},
                          {Status::STATE_REJECTED, true},  {Status::STATE_VACATED, true},
                          {Status::STATE_CANCELED, true},  {Status::STATE_RUNNING, false},
                          {Status::STATE_IDLE, false},     {Status::STATE_REMOVE_PENDING, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Status::stateName(c.state));
        Status s;
        s.state(c.state);
        EXPECT_EQ(s.isTerminated(), c.terminated);
    }
}

TEST(Rusage, AccumulatesAndCarriesMicrosecondsOver) {
    Rusage total;
    Rusage part;
    part.usage().ru_utime = {1, 700000};
    part.usage().ru_majflt = 2;
    total.accumUsage(part);
    // 1.7 seconds twice is 3.4. The microseconds add up to 1400000, of which 1000000 become one
    // more second, leaving 3 and 400000. ru_majflt is a plain sum, 2 + 2.
    total.accumUsage(part);
    EXPECT_EQ(total.usage().ru_utime.tv_sec, 3);
    EXPECT_EQ(total.usage().ru_utime.tv_usec, 400000);
    EXPECT_EQ(total.usage().ru_majflt, 4);
    Element* got = modeltest::roundTrip(&total);
    ASSERT_NE(got, nullptr);
    Rusage* back = dynamic_cast<Rusage*>(got);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(*back == total);
    Element::discard(back);
    total.clear();
    EXPECT_EQ(total.usage().ru_majflt, 0);
}

TEST(QvClusterAttribute, ReferencesTracedOnlyWithBothFlags) {
    QvClusterAttribute* a = new QvClusterAttribute();
    {
        // Without the third flag the reference is counted but not logged. The next get_ref reports
        // a count of 2, which shows that this one took effect.
        LogCapture log(D_ALWAYS | D_REFCOUNT);
        a->get_ref("one");
        EXPECT_EQ(log.take(), "");
    }
    LogCapture log(D_ALWAYS | D_REFCOUNT | 0x800000000ULL);
    a->get_ref(nullptr);
    a->rel_ref(nullptr);
    EXPECT_EQ(log.take(),
              "+REF(QVCLUSTERATTRIBUTE): count incremented to 2, label NULL.\n"
              "-REF(QVCLUSTERATTRIBUTE): count decremented to 1, label NULL.\n");
    EXPECT_EQ(a->sub_type(), QV_RkClusterAttributeType);
    EXPECT_EQ(a->matches(nullptr), 0);
    EXPECT_EQ(a->enableRoute(), 1);
    EXPECT_EQ(a->machines().locate, 1);
    // Gives back the first reference, the one labelled one, which is the 1 left in the last trace
    // line.
    a->rel_ref(nullptr);
}

}  // namespace
