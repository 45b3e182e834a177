// The event kinds for registered schedulers: every kind's class, object type
// and event type through its creation function, the machine events' host
// names, and the named fields coming back through the tagged form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/QvMachine.h"
#include "job/AddJobRmEvent.h"
#include "job/AllJobsRmEvent.h"
#include "job/AllMachinesRmEvent.h"
#include "job/DeleteJobRmEvent.h"
#include "job/JobIdChangeRmEvent.h"
#include "job/JobMgrDownRmEvent.h"
#include "job/JobMgrUpRmEvent.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/MachineConfigRmEvent.h"
#include "job/MachineDownRmEvent.h"
#include "job/MachineUpdateAdapterRmEvent.h"
#include "job/MachineUpdateRmEvent.h"
#include "job/ResourceManagerDownRmEvent.h"
#include "job/ResourceManagerUpRmEvent.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/UpdateStepRmEvent.h"
#include "config/SchedulerRegistration.h"
#include "job/tests/MemoryWire.h"
#include "sdo/TypeRegistry.h"

namespace {

// One row of expectations for an event kind. The type number serves twice: as the key under which
// the creator is installed and as the sub_type the made object must report.
struct Kind {
    const char* name;
    Context* (*create)();
    qvr_event_type event;
    int type;
    bool (*is)(Context*);
};

// Wraps the cast in a plain function, so that a row can hold the class check as a pointer. A null
// object gives false, so a creator that returned null would fail the check, not crash it.
template <class T>
bool isA(Context* c) {
    return dynamic_cast<T*>(c) != nullptr;
}

// InstalledKinds matches its saved creators to these rows by position. The type numbers have gaps
// (198 is followed by 203, 204 and 206), so a row's index cannot stand in for its type.
const Kind kinds[] = {
    {"AddJob", AddJobRmEvent::createNew, QVR_JOB_ADD_EVENT, 187, isA<AddJobRmEvent>},
    {"DeleteJob", DeleteJobRmEvent::createNew, QVR_JOB_DELETE_EVENT, 188, isA<DeleteJobRmEvent>},
    {"JobStateChange", JobStateChangeRmEvent::createNew, QVR_JOB_STEP_STATE_CHANGE_EVENT, 189,
     isA<JobStateChangeRmEvent>},
    {"MachineConfig", MachineConfigRmEvent::createNew, QVR_MACHINE_CONFIG_EVENT, 190, isA<MachineConfigRmEvent>},
    {"MachineUpdate", MachineUpdateRmEvent::createNew, QVR_MACHINE_UPDATE_EVENT, 191, isA<MachineUpdateRmEvent>},
    {"MachineDown", MachineDownRmEvent::createNew, QVR_MACHINE_DOWN_EVENT, 192, isA<MachineDownRmEvent>},
    {"ResourceManagerUp", ResourceManagerUpRmEvent::createNew, QVR_RESOURCE_MGR_UP_EVENT, 193,
     isA<ResourceManagerUpRmEvent>},
    {"ResourceManagerDown", ResourceManagerDownRmEvent::createNew, QVR_RESOURCE_MGR_DOWN_EVENT, 194,
     isA<ResourceManagerDownRmEvent>},
    {"JobMgrUp", JobMgrUpRmEvent::createNew, QVR_JOB_MGR_UP_EVENT, 195, isA<JobMgrUpRmEvent>},
    {"JobMgrDown", JobMgrDownRmEvent::createNew, QVR_JOB_MGR_DOWN_EVENT, 196, isA<JobMgrDownRmEvent>},
    {"AllJobs", AllJobsRmEvent::createNew, QVR_ALL_JOBS_EVENT, 197, isA<AllJobsRmEvent>},
    {"AllMachines", AllMachinesRmEvent::createNew, QVR_ALL_MACHINES_EVENT, 198, isA<AllMachinesRmEvent>},
    {"UpdateStep", UpdateStepRmEvent::createNew, QVR_JOB_STEP_UPDATE_EVENT, 203, isA<UpdateStepRmEvent>},
    {"JobIdChange", JobIdChangeRmEvent::createNew, QVR_JOB_ID_CHANGE_EVENT, 204, isA<JobIdChangeRmEvent>},
    {"MachineUpdateAdapter", MachineUpdateAdapterRmEvent::createNew, QVR_MACHINE_UPDATE_ADAPTER_EVENT, 206,
     isA<MachineUpdateAdapterRmEvent>},
};

// What a daemon does in its constructor: each kind's creator under its type.
struct InstalledKinds {
    // Keeps what install returns for each type, in table order, for the destructor to install
    // again. A test must hold this object for as long as it makes events by type number.
    InstalledKinds() {
        for (const Kind& k : kinds) saved.push_back(TypeRegistry::install(static_cast<QV_Type>(k.type), k.create));
    }
    // Entry i of saved belongs to kinds[i]. Putting the creators back keeps one test's registry
    // from leaking into the next, and lets the first test below install afresh for each kind.
    ~InstalledKinds() {
        for (size_t i = 0; i < saved.size(); ++i) TypeRegistry::install(static_cast<QV_Type>(kinds[i].type), saved[i]);
    }
    std::vector<TypeRegistry::Creator> saved;
};

// Passes an event through the tagged form and hands over the result. An element of another class
// is discarded here and null is returned, so the caller's null check covers both a failed decode
// and a wrong class. The returned pointer deletes the object directly, unlike the one from
// throughReceive, which releases a reference.
template <class T>
std::unique_ptr<T> roundTrip(T& sent) {
    Element* got = modeltest::roundTrip(&sent);
    T* back = dynamic_cast<T*>(got);
    if (back == nullptr && got != nullptr) Element::discard(got);
    return std::unique_ptr<T>(back);
}

// Copies the host names in the router's order, so that a comparison checks order and count as well
// as the names.
std::vector<std::string> names(const MachineRouter& r) {
    std::vector<std::string> out;
    for (int i = 0; i < r.hostCount(); ++i) out.emplace_back(r.hosts()[i].c_str());
    return out;
}

TEST(RmEventKinds, EachCreatorMakesItsClassWithItsTypes) {
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<Context> c(k.create());
        ASSERT_TRUE(k.is(c.get()));
        auto* e = dynamic_cast<RmEvent*>(c.get());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->eventType(), k.event);
        EXPECT_EQ(static_cast<int>(e->sub_type()), k.type);
        // A new event names no scheduler. In the delivery test an event left like this reaches
        // both registrations, while one with an id reaches that scheduler only.
        EXPECT_TRUE(e->schedulerId().empty());
        // Installed as the daemon installs it, the type makes the class.
        InstalledKinds installed;
        // The first object came straight from the row's function; this one is found by its number,
        // which is how a received event gets its class.
        std::unique_ptr<Context> made(TypeRegistry::create(static_cast<QV_Type>(k.type)));
        EXPECT_TRUE(k.is(made.get()));
    }
}

TEST(RmEventKinds, MachineEventsCollectHostNamesInOrder) {
    QvMachine a("node1.example"), b("node2.example");
    MachineConfigRmEvent config;
    MachineUpdateRmEvent update;
    MachineUpdateAdapterRmEvent adapter;
    config.machine(&a);
    // A null machine adds no host: the list compared below still holds node1.example alone.
    config.machine(nullptr);
    update.machine(&b);
    adapter.machine(&a);
    EXPECT_EQ(names(config.machines()), (std::vector<std::string>{"node1.example"}));
    EXPECT_EQ(names(update.machines()), (std::vector<std::string>{"node2.example"}));
    EXPECT_EQ(names(adapter.machines()), (std::vector<std::string>{"node1.example"}));

    AllMachinesRmEvent all;
    EXPECT_EQ(all.machines().hostCount(), 0);
    // Added as b, a, null: the expected names are node2 before node1, so the order is that of
    // adding, not sorted, and the null leaves no entry.
    for (QvMachine* m : {&b, &a, static_cast<QvMachine*>(nullptr)}) all.addMachine(m);
    EXPECT_EQ(names(all.machines()), (std::vector<std::string>{"node2.example", "node1.example"}));
}

TEST(RmEventKinds, NamedFieldsAndTheSchedulerIdTravel) {
    InstalledKinds installed;
    // The kinds with a machine name, held through their base class so that one loop can send them
    // all.
    const struct {
        const char* what;
        std::unique_ptr<RmEvent> sent;
    } named[] = {
        {"MachineDown", std::make_unique<MachineDownRmEvent>()},
        {"JobMgrUp", std::make_unique<JobMgrUpRmEvent>()},
        {"JobMgrDown", std::make_unique<JobMgrDownRmEvent>()},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.what);
        n.sent->schedulerId(string("sched-7"));
        // Just one of these three casts matches the object; the other two give null and set
        // nothing. The same pattern reads the name back below.
        if (auto* d = dynamic_cast<MachineDownRmEvent*>(n.sent.get())) d->machineName(string("node3.example"));
        if (auto* u = dynamic_cast<JobMgrUpRmEvent*>(n.sent.get())) u->machineName(string("node3.example"));
        if (auto* w = dynamic_cast<JobMgrDownRmEvent*>(n.sent.get())) w->machineName(string("node3.example"));
        // The template type is RmEvent here, so this accepts an event of whatever kind. The event
        // type comparison and the casts further down are what pin the kind.
        std::unique_ptr<RmEvent> back = roundTrip(*n.sent);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->eventType(), n.sent->eventType());
        EXPECT_EQ(back->schedulerId(), "sched-7");
        // Stays null if the object that came back is none of the three classes, and the assertion
        // then stops the test before the name is read. Otherwise it points into back, which lives
        // until the end of the pass.
        const string* name = nullptr;
        if (auto* d = dynamic_cast<MachineDownRmEvent*>(back.get())) name = &d->machineName();
        if (auto* u = dynamic_cast<JobMgrUpRmEvent*>(back.get())) name = &u->machineName();
        if (auto* w = dynamic_cast<JobMgrDownRmEvent*>(back.get())) name = &w->machineName();
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(*name, "node3.example");
    }

    DeleteJobRmEvent del;
    del.jobId(string("sched.example.12"));
    std::unique_ptr<DeleteJobRmEvent> del_back = roundTrip(del);
    ASSERT_NE(del_back, nullptr);
    EXPECT_EQ(del_back->jobId(), "sched.example.12");

    JobIdChangeRmEvent change;
    change.old_job_id = string("a.example.1");
    change.new_job_id = string("b.example.9");
    change.schedd_host = string("b.example");
    // Two old ids against one new id: the sets differ in size and content, so swapped or merged
    // sets would fail the comparisons.
    change.old_step_ids.insert(string("a.example.1.0"));
    change.old_step_ids.insert(string("a.example.1.1"));
    change.new_step_ids.insert(string("b.example.9.0"));
    std::unique_ptr<JobIdChangeRmEvent> change_back = roundTrip(change);
    ASSERT_NE(change_back, nullptr);
    EXPECT_EQ(change_back->old_job_id, "a.example.1");
    EXPECT_EQ(change_back->new_job_id, "b.example.9");
    EXPECT_EQ(change_back->schedd_host, "b.example");
    EXPECT_EQ(change_back->old_step_ids, change.old_step_ids);
    EXPECT_EQ(change_back->new_step_ids, change.new_step_ids);
}

// Sends the event as 203 carries it and reads it back through the factory.
template <class T>
std::unique_ptr<T, void (*)(T*)> throughReceive(RmEvent& sent, RmEvent::ReceiveResult* result = nullptr) {
    modeltest::MemoryWire w;
    // Serves as the empty result and as the source of the deleter for the successful return. A
    // received event is given up through rel_ref, not delete; an empty unique_ptr does not call
    // its deleter, so the null case needs no check there.
    auto none = std::unique_ptr<T, void (*)(T*)>(nullptr, [](T* e) { e->rel_ref(nullptr); });
    if (!sent.send(*w.out)) return none;
    RmEvent* got = nullptr;
    // No kind has type -1, so a receive that left the number unset would fail the comparison with
    // the sent type.
    int type = -1;
    RmEvent::ReceiveResult r = RmEvent::receive(w.reader(), got, type);
    // Stored before the null check, so that a caller also learns the outcome when no event was
    // made. After a failed send it is left untouched.
    if (result) *result = r;
    if (got == nullptr) return none;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(type, static_cast<int>(sent.sub_type()));
    T* back = dynamic_cast<T*>(got);
    // No smart pointer holds the event yet, so its reference has to be released by hand before the
    // empty result goes back.
    if (back == nullptr) {
        got->rel_ref(nullptr);
        return none;
    }
    return std::unique_ptr<T, void (*)(T*)>(back, none.get_deleter());
}

// Builds a job whose steps are added in the order given, which is the order stepIds is expected to
// read back. The tests pass the raw pointer on to an event.
Job* jobWithSteps(const char* id, std::initializer_list<const char*> steps) {
    Job* j = new Job();
    j->id(string(id));
    for (const char* sid : steps) {
        Step* s = new Step();
        s->id(string(sid));
        j->addStep(s);
    }
    return j;
}

// The cursor starts as null, is placed by getFirstJobStep and moved by getNextJobStep; a null step
// ends the walk, so a job without steps gives an empty vector.
std::vector<std::string> stepIds(Job* j) {
    std::vector<std::string> out;
    JobStep::cursor_t c = nullptr;
    for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c)) out.emplace_back(s->id().c_str());
    return out;
}

TEST(RmEventUntaggedForm, StartsWithObjectTypeEventTypeAndSchedulerId) {
    DeleteJobRmEvent del;
    del.schedulerId(string("s1"));
    del.jobId(string("j"));
    modeltest::MemoryWire w;
    ASSERT_TRUE(del.send(*w.out));
    // The returned stream is not needed, as the test looks at the raw bytes; throughReceive makes
    // the same call between sending and decoding.
    w.reader();
    // 188, event 1, "s1" (length 2, padded), then "j".
    std::string expected = modeltest::ints({188, 1, 2});
    // The explicit count of 4 keeps the two padding bytes: built from the literal alone, the
    // string would end at the first zero. The single letter "j" is likewise filled up with three
    // zeros after its length of 1.
    expected += std::string("s1\0\0", 4);
    expected += modeltest::ints({1});
    expected += std::string("j\0\0\0", 4);
    EXPECT_EQ(w.body(), expected);
}

TEST(RmEventUntaggedForm, EveryKindComesBackWithItsFields) {
    // receive makes each object from the type number at the front of the bytes, so the creators
    // must stay installed for all the blocks below.
    InstalledKinds installed;
    {
        AddJobRmEvent add;
        add.schedulerId(string("sched-1"));
        Job* j = jobWithSteps("h.example.4", {"h.example.4.0", "h.example.4.1"});
        add.job(j);
        auto back = throughReceive<AddJobRmEvent>(add);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->schedulerId(), "sched-1");
        ASSERT_NE(back->job(), nullptr);
        EXPECT_EQ(back->job()->id(), "h.example.4");
        EXPECT_EQ(stepIds(back->job()), (std::vector<std::string>{"h.example.4.0", "h.example.4.1"}));
    }
    {
        UpdateStepRmEvent upd;
        Step* st = new Step();
        st->id(string("h.example.5.0"));
        upd.step(st);
        auto back = throughReceive<UpdateStepRmEvent>(upd);
        ASSERT_NE(back, nullptr);
        ASSERT_NE(back->step(), nullptr);
        EXPECT_EQ(back->step()->id(), "h.example.5.0");
    }
    // Zero covers the empty list, which must still come back as an event; two gives h.example.0
    // and h.example.1, enough to check the order.
    for (int n : {0, 2}) {
        SCOPED_TRACE(n);
        AllJobsRmEvent all;
        for (int i = 0; i < n; ++i) {
            std::string id = "h.example." + std::to_string(i);
            std::string sid = id + ".0";
            all.addJob(jobWithSteps(id.c_str(), {sid.c_str()}));
        }
        auto back = throughReceive<AllJobsRmEvent>(all);
        ASSERT_NE(back, nullptr);
        // Fatal, because the walk below compares only the jobs it meets: a list that came back
        // short would otherwise end the loop without a failure.
        ASSERT_EQ(back->jobCount(), n);
        UiList<Job>::cursor_t c = nullptr;
        int i = 0;
        for (Job* j = back->jobs().next(c); j != nullptr; j = back->jobs().next(c), ++i)
            EXPECT_EQ(std::string(j->id().c_str()), "h.example." + std::to_string(i));
    }
    // Runs with and without usage, since has_usage must come back as sent in both cases and the
    // fields after the usage must still be read correctly.
    for (bool usage : {false, true}) {
        SCOPED_TRACE(usage);
        JobStateChangeRmEvent sc;
        sc.job_step_id = string("h.example.6.0");
        sc.job_step_state = QVR_STATE_REJECTED;
        sc.rejecting_machine = string("node4.example");
        sc.job_step_state_flags = QVR_JOB_STEP_REJECTED;
        sc.has_usage = usage;
        if (usage) {
            sc.job_step_usage.ru_utime.tv_sec = 12;
            sc.job_step_usage.ru_nivcsw = 99;
        }
        sc.completion_date = 1700000000;
        // A negative code shows that the sign survives the trip.
        sc.completion_code = -3;
        auto back = throughReceive<JobStateChangeRmEvent>(sc);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->job_step_id, "h.example.6.0");
        EXPECT_EQ(back->job_step_state, QVR_STATE_REJECTED);
        EXPECT_EQ(back->rejecting_machine, "node4.example");
        EXPECT_EQ(back->job_step_state_flags, static_cast<unsigned>(QVR_JOB_STEP_REJECTED));
        EXPECT_EQ(back->has_usage, usage);
        // In the pass without usage the test fills in none of its fields, so the received usage
        // must equal that of an event left as constructed.
        EXPECT_TRUE(back->job_step_usage == sc.job_step_usage);
        EXPECT_EQ(back->completion_date, 1700000000);
        EXPECT_EQ(back->completion_code, -3);
    }
    {
        JobIdChangeRmEvent ch;
        ch.old_job_id = string("a.1");
        ch.new_job_id = string("b.2");
        ch.schedd_host = string("b");
        ch.old_step_ids.insert(string("a.1.0"));
        ch.new_step_ids.insert(string("b.2.0"));
        auto back = throughReceive<JobIdChangeRmEvent>(ch);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->old_job_id, "a.1");
        EXPECT_EQ(back->new_job_id, "b.2");
        EXPECT_EQ(back->schedd_host, "b");
        EXPECT_EQ(back->old_step_ids, ch.old_step_ids);
        EXPECT_EQ(back->new_step_ids, ch.new_step_ids);
    }
    {
        DeleteJobRmEvent del;
        // The part from the @ on belongs to the id and must come back with it.
        del.jobId(string("h.example.7@h.example"));
        auto back = throughReceive<DeleteJobRmEvent>(del);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->jobId(), "h.example.7@h.example");
    }
    {
        MachineDownRmEvent down;
        down.machineName(string("n1"));
        JobMgrUpRmEvent up;
        up.machineName(string("n2"));
        JobMgrDownRmEvent mgr_down;
        mgr_down.machineName(string("n3"));
        auto b1 = throughReceive<MachineDownRmEvent>(down);
        auto b2 = throughReceive<JobMgrUpRmEvent>(up);
        auto b3 = throughReceive<JobMgrDownRmEvent>(mgr_down);
        ASSERT_TRUE(b1 && b2 && b3);
        EXPECT_EQ(b1->machineName(), "n1");
        EXPECT_EQ(b2->machineName(), "n2");
        EXPECT_EQ(b3->machineName(), "n3");
    }
    {
        // With no field of their own set here, these two are checked through the class:
        // throughReceive gives null for any other. Only the first is given a scheduler id to
        // compare.
        ResourceManagerUpRmEvent up;
        up.schedulerId(string("only-me"));
        ResourceManagerDownRmEvent down;
        auto b1 = throughReceive<ResourceManagerUpRmEvent>(up);
        auto b2 = throughReceive<ResourceManagerDownRmEvent>(down);
        ASSERT_TRUE(b1 && b2);
        EXPECT_EQ(b1->schedulerId(), "only-me");
    }
    {
        // A host without a machine record routes no machine; the form stays whole.
        QvMachine ghost("ghost.example");
        MachineConfigRmEvent config;
        config.machine(&ghost);
        MachineUpdateRmEvent update;
        update.machine(&ghost);
        MachineUpdateAdapterRmEvent adapter;
        adapter.machine(&ghost);
        AllMachinesRmEvent all;
        all.addMachine(&ghost);
        auto b1 = throughReceive<MachineConfigRmEvent>(config);
        auto b2 = throughReceive<MachineUpdateRmEvent>(update);
        auto b3 = throughReceive<MachineUpdateAdapterRmEvent>(adapter);
        auto b4 = throughReceive<AllMachinesRmEvent>(all);
        // A non-null result already says that the form was decoded and that the object has the
        // expected class; the machine list itself is looked at for the all-machines event alone.
        ASSERT_TRUE(b1 && b2 && b3 && b4);
        EXPECT_TRUE(b4->machines().machines().empty());
    }
}

TEST(RmEventUntaggedForm, WhatIsNotAnEventOfTheFactoryIsNotDecoded) {
    InstalledKinds installed;
    // The table of kinds has no row for 186. If the linker left this class out, the number could
    // be unknown to the registry and the second case would give NotMade instead of NotAnEvent.
    SchedulerRegistration reg;  // links its type in
    (void)reg;
    // The first int picks the class and the second must be that class's event type. For 188 that
    // is 1, so 188 followed by 0 is refused, while 188 followed by 1 passes that point and then
    // ends before the scheduler id.
    const struct {
        const char* what;
        std::string bytes;
        RmEvent::ReceiveResult expected;
    } cases[] = {
        {"type nobody makes", modeltest::ints({99991, 1, 0}), RmEvent::NotMade},
        {"a registration, not an event", modeltest::ints({186, 0, 0}), RmEvent::NotAnEvent},
        {"event type not the class's", modeltest::ints({188, 0, 0, 0}), RmEvent::Undecodable},
        {"cut short", modeltest::ints({188, 1}), RmEvent::Undecodable},
        {"nothing", std::string(), RmEvent::Undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        modeltest::RawRecord raw(c.bytes);
        RmEvent* got = nullptr;
        int type = 0;
        EXPECT_EQ(RmEvent::receive(raw.stream(), got, type), c.expected);
        // Each failure must leave the pointer null, so a caller has nothing to release whatever
        // the result was.
        EXPECT_EQ(got, nullptr);
    }
}

}  // namespace
