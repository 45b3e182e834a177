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
#include "job/UpdateStepRmEvent.h"
#include "job/tests/MemoryWire.h"
#include "sdo/TypeRegistry.h"

namespace {

struct Kind {
    const char* name;
    Context* (*create)();
    qvr_event_type event;
    int type;
    bool (*is)(Context*);
};

template <class T>
bool isA(Context* c) {
    return dynamic_cast<T*>(c) != nullptr;
}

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
    InstalledKinds() {
        for (const Kind& k : kinds) saved.push_back(TypeRegistry::install(static_cast<QV_Type>(k.type), k.create));
    }
    ~InstalledKinds() {
        for (size_t i = 0; i < saved.size(); ++i) TypeRegistry::install(static_cast<QV_Type>(kinds[i].type), saved[i]);
    }
    std::vector<TypeRegistry::Creator> saved;
};

template <class T>
std::unique_ptr<T> roundTrip(T& sent) {
    Element* got = modeltest::roundTrip(&sent);
    T* back = dynamic_cast<T*>(got);
    if (back == nullptr && got != nullptr) Element::discard(got);
    return std::unique_ptr<T>(back);
}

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
        EXPECT_TRUE(e->schedulerId().empty());
        // Installed as the daemon installs it, the type makes the class.
        InstalledKinds installed;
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
    config.machine(nullptr);
    update.machine(&b);
    adapter.machine(&a);
    EXPECT_EQ(names(config.machines()), (std::vector<std::string>{"node1.example"}));
    EXPECT_EQ(names(update.machines()), (std::vector<std::string>{"node2.example"}));
    EXPECT_EQ(names(adapter.machines()), (std::vector<std::string>{"node1.example"}));

    AllMachinesRmEvent all;
    EXPECT_EQ(all.machines().hostCount(), 0);
    for (QvMachine* m : {&b, &a, static_cast<QvMachine*>(nullptr)}) all.addMachine(m);
    EXPECT_EQ(names(all.machines()), (std::vector<std::string>{"node2.example", "node1.example"}));
}

TEST(RmEventKinds, NamedFieldsAndTheSchedulerIdTravel) {
    InstalledKinds installed;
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
        if (auto* d = dynamic_cast<MachineDownRmEvent*>(n.sent.get())) d->machineName(string("node3.example"));
        if (auto* u = dynamic_cast<JobMgrUpRmEvent*>(n.sent.get())) u->machineName(string("node3.example"));
        if (auto* w = dynamic_cast<JobMgrDownRmEvent*>(n.sent.get())) w->machineName(string("node3.example"));
        std::unique_ptr<RmEvent> back = roundTrip(*n.sent);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->eventType(), n.sent->eventType());
        EXPECT_EQ(back->schedulerId(), "sched-7");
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

}  // namespace
