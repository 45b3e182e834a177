// The start order of a step and the master port: what they carry by the
// oldest peer version, and what a failed or successful fan-out does.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "fwork/TransAction.h"
#include "job/Task.h"
#include "job/UpdateStepRmEvent.h"
#include "job/tests/MemoryWire.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddJobStartOrder.h"
#include "schedd/ScheddMasterPort.h"
#include "schedd/ScheddStep.h"
#include "thread/Thread.h"

using namespace scheddtest;

namespace {

// Holds copies of the texts, so an entry stays valid after the step, the machine and the message
// it was made from are gone.
struct Reject {
    std::string step, machine, message;
};

// Records what the code under test asks of the daemon instead of carrying it out. The three lists
// tell the outcomes apart: a reject for a known failed machine, a vacate when no failed machine is
// known, and an event after success.
struct OrderDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~OrderDaemon() override { stopBackgroundWork(); }
    std::vector<Reject> rejects;
    std::vector<std::string> vacated;
    std::vector<std::string> events;
    // Only the record is made and the step is left as it is, so one test can run reportFailure
    // again on the same step and compare the growing list.
    void forceReject(ScheddStep* ss, QvMachine* m, string& message) override {
        rejects.push_back({ss->ssid().c_str(), m->name().c_str(), message.c_str()});
    }
    // The list belongs to this method once it is called. The ids are copied out first and the list
    // is deleted here, because the caller hands it over and does not get it back.
    int startForceVacatesThread(Vector<string>* ids) override {
        for (int i = 0; i < ids->size(); ++i) vacated.push_back((*ids)[i].c_str());
        delete ids;
        return 0;
    }
    // Takes over one reference to the event and must release it, otherwise the event would keep
    // its step referenced and the count check in the success test would fail. An event of another
    // type, or one without a step, is recorded as "?" so that it shows up as a mismatch instead of
    // a null access.
    void doQueueSchedulerEvent(RmEvent* e) override {
        UpdateStepRmEvent* u = dynamic_cast<UpdateStepRmEvent*>(e);
        events.push_back(u != nullptr && u->step() != nullptr ? u->step()->id().c_str() : "?");
        e->rel_ref("test");
    }
};

// A job of two steps in the daemon's trees; step 1 runs on the named
// machines, each at the given protocol version.
struct Started {
    // The destructor body releases the job before any member is destroyed, so the daemon is still
    // alive while its job is let go.
    OrderDaemon d;
    // The fixture holds one reference to the job and gives it back in the destructor. The step
    // below is a plain pointer into the job and is not released separately.
    RkJob* job;
    RkStep* step;
    std::vector<ScheddMachine*> machines;
    Started(int number, const std::vector<std::pair<std::string, int>>& on) {
        job = makeJob(number, 2);
        step = stepOf(job, 1);
        for (auto& [name, version] : on) {
            ScheddMachine* m = addMachine(step, name.c_str(), Status::STATE_RUNNING);
            // A version of -1 means that no version is set on the machine at all, which gives the
            // tests a peer of unknown version.
            if (version != -1) m->setVersion(version);
            machines.push_back(m);
        }
        // Must follow the loop: the step's oldest version is worked out from its machines, so a
        // version set later would not be counted. An order built from the step then depends on
        // this value.
        step->updateOldestQVVersion();
        EXPECT_EQ(d.insertJob(job, 0), 0);
    }
    ~Started() { job->rel_ref("test"); }
    // The index follows the list given to the constructor, so statusOn(0) is the status of the
    // first named machine.
    Status::state_code statusOn(int i) { return step->machineStatus(*machines[i])->state(); }
};

// Walks the steps with the job's own cursor and keeps their order. An empty result means a job
// without steps.
std::vector<std::string> stepIdsOf(Job* j) {
    std::vector<std::string> ids;
    JobStep::cursor_t c = nullptr;
    for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c)) ids.push_back(s->id().c_str());
    return ids;
}

}  // namespace

// The limit is an oldest version of 220. With 219 the order carries the job object and an empty
// buffer; from 220 on it carries a filled buffer and no job object. A machine without a version
// makes the whole order use the old form, even though the other one is at 230.
TEST(JobStartOrder, OldPeersGetTheJobObjectNewOnesTheTrimmedJobBuffer) {
    struct Case {
        int version;  // of the second machine; the first is at 230
        bool buffer;
    } cases[] = {{219, false}, {-1, false}, {220, true}, {238, true}};
    // Each case gets its own job number and machine names, so the -1 case meets a machine on which
    // no earlier case has set a version.
    int n = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        const std::string a = "so-a-" + std::to_string(n), b = "so-b-" + std::to_string(n);
        Started s(n++, {{a, 230}, {b, k.version}});
        ScheddJobStartOrder* o = new ScheddJobStartOrder(s.step, 0);
        o->get_ref("test");
        // The lower of the two versions counts, in either direction: 219 beside 230 gives 219,
        // while 238 beside 230 gives 230. An unknown version is not skipped but makes the result
        // -1.
        EXPECT_EQ(o->get_oldest_qv_version(), k.version == -1 ? -1 : std::min(230, k.version));
        EXPECT_EQ(o->stepId(), s.step->id());
        if (!k.buffer) {
            EXPECT_EQ(o->getJob(), s.job);
            EXPECT_EQ(o->jobBuffer().length(), 0);
        } else {
            EXPECT_EQ(o->getJob(), nullptr);
            ASSERT_GT(o->jobBuffer().length(), 0);
            datum d;
            d.dsize = o->jobBuffer().length();
            // The stream reads from a datum, so the buffer is copied into memory that this test
            // owns. The inner block ends the stream before that memory is freed.
            d.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(d.dsize)));
            std::memcpy(d.dptr, o->jobBuffer().data(), static_cast<size_t>(d.dsize));
            {
                QvStream in(&d, XDR_DECODE);
                // The route word and the version have to be on the stream before the decode reads
                // from it. The task test further down decodes the same kind of buffer with the
                // same word.
                in.routeFlag(0xa40000e3);
                in.setCommonVersion(k.version);
                // Starting from null makes route_decode create the object, which this test then
                // has to discard. Compare decodeOnto, which passes in an existing job to be
                // filled.
                Element* e = nullptr;
                ASSERT_TRUE(Element::route_decode(in, e));
                Job* j = dynamic_cast<Job*>(e);
                ASSERT_NE(j, nullptr);
                // The job was made with two steps, so finding a single id shows that the buffer
                // holds the ordered step and leaves its sibling out.
                EXPECT_EQ(stepIdsOf(j), std::vector<std::string>{s.step->id().c_str()});
                Element::discard(e);
            }
            std::free(d.dptr);
        }
        // The order holds one step reference until it goes.
        const int refs = s.step->display_ref();
        o->rel_ref("test");
        EXPECT_EQ(s.step->display_ref(), refs - 1);
    }
}

namespace {
// A scale-across step with one cluster of that name and its start order; the
// order's encoding as bytes (without the record mark).
struct ScaleAcross {
    // The order is released in the destructor body, before this member goes, so the step it refers
    // to and the daemon are still there at that moment.
    Started s;
    // Goes into the step's cluster list in the constructor. The pointer is kept so that tests can
    // attach maps afterwards; the fixture itself does not delete it.
    RkClusterAttribute* a = new RkClusterAttribute();
    ScheddJobStartOrder* o;
    ScaleAcross(int number, const char* machine, int version, const char* cluster)
        : s(number, {{machine, version}}) {
        s.step->getStepVars().flags(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
        RkStep::ClusterCursor cur = nullptr;
        s.step->makeStepClusters().insert_first(*new QvMCluster(cluster), a, cur);
        // Built before a test sets the cluster name or a map. Later changes still show in the
        // bytes, so the order looks both up while encoding and not here.
        o = new ScheddJobStartOrder(s.step, 0);
        o->get_ref("test");
    }
    ~ScaleAcross() { o->rel_ref("test"); }
    std::string bytes() {
        // Each call encodes the order again onto a new wire, which lets a test compare the bytes
        // before and after one change.
        modeltest::MemoryWire w;
        EXPECT_TRUE(o->encode(*w.out));
        // Called for its effect on the wire: the result is dropped and the datum is read only
        // afterwards.
        w.reader();
        return std::string(w.d.dptr + 4, static_cast<size_t>(w.d.dsize - 4));
    }
};
}  // namespace

// Maps are strictly an addition at the end: whatever the base encoding holds stays the same byte
// for byte, and each map follows it behind its own number, 111004 for clusterJobMap and 111005 for
// clusterCredMap.
TEST(JobStartOrder, ScaleAcrossMapsFollowTheBaseOnlyForANamedClusterWithMaps) {
    ScaleAcross sa(120, "so-sa", 200, "east");
    RkClusterAttribute* a = sa.a;
    ScheddJobStartOrder* o = sa.o;
    auto bytes = [&] { return sa.bytes(); };
    const std::string base = bytes();
    o->setClusterName(string("east"));
    // Naming a cluster is not enough by itself. As long as its attribute has neither map, no
    // number and no empty placeholder is written.
    EXPECT_EQ(bytes(), base);  // neither map
    a->clusterJobMap(new Context());
    const std::string jobMap = bytes();
    ASSERT_GT(jobMap.size(), base.size());
    EXPECT_EQ(jobMap.compare(0, base.size(), base), 0);
    EXPECT_EQ(jobMap.substr(base.size(), 4), modeltest::ints({111004}));
    a->clusterCredMap(new Context());
    const std::string both = bytes();
    // The search starts four bytes before the point where the encoding with one map ended, so a
    // chance match in the bytes before that cannot pass for the second map's number.
    EXPECT_NE(both.find(modeltest::ints({111005}), jobMap.size() - 4), std::string::npos);
    o->setClusterName(string(""));
    EXPECT_EQ(bytes(), base);
}

namespace {
// The counted buffer at p (XDR length, bytes, padding); advances p.
std::string countedAt(const std::string& wire, size_t& p) {
    // Too few bytes for the length, or for the bytes it announces, gives an empty string. A buffer
    // of length zero looks the same, so the callers assert that the result is not empty.
    if (p + 4 > wire.size()) return std::string();
    uint32_t n = 0;
    std::memcpy(&n, wire.data() + p, 4);
    // XDR integers travel in network byte order. The memcpy before it allows any alignment of p.
    n = ntohl(n);
    p += 4;
    if (p + n > wire.size()) return std::string();
    std::string out = wire.substr(p, n);
    // Steps over the padding to the next multiple of four. A length of 5 moves p by (5 + 3) / 4 *
    // 4 = 8, so p then stands on the next field's first byte.
    p += (n + 3) / 4 * 4;
    return out;
}

// The buffer decoded onto job as a startd decodes it onto its order's job.
bool decodeOnto(const std::string& buffer, Job* job, RouteFlag_t route) {
    datum d;
    // The extra byte keeps the request above zero for an empty buffer, for which malloc could
    // otherwise return null.
    d.dptr = static_cast<char*>(std::malloc(buffer.size() + 1));
    std::memcpy(d.dptr, buffer.data(), buffer.size());
    d.dsize = static_cast<int>(buffer.size());
    bool ok;
    {
        // The stream lives only in this block because it reads from d.dptr, which is freed right
        // after it.
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(route);
        Element* target = job;
        // Success needs both parts: the decode has to work, and target must still be the given
        // job. A decoder that put a new object in its place would leave the caller's job unfilled.
        ok = Element::route_decode(in, target) != 0 && target == job;
    }
    std::free(d.dptr);
    return ok;
}
}  // namespace

// With the peer at 238 the tail of the encoding is 111004, length, job bytes, then 111005, length,
// job bytes, with nothing after them. Each buffer can be decoded alone, without the order around
// it.
TEST(JobStartOrder, ScaleAcrossMapsGoAsCountedBuffersThatDecodeOntoTheJob) {
    ScaleAcross sa(121, "so-sb", 238, "west");
    RkClusterAttribute* a = sa.a;
    Job* jobMap = new Job();
    jobMap->id(string("west.8"));
    jobMap->name(string("mapped"));
    a->clusterJobMap(jobMap);
    Job* credMap = new Job();
    credMap->id(string("west.9"));
    a->clusterCredMap(credMap);
    auto bytes = [&] { return sa.bytes(); };
    // Both maps are already attached here, but no cluster name is set, so these bytes still lack
    // them and their length marks where the tail will start.
    const std::string base = bytes();
    sa.o->setClusterName(string("west"));
    const std::string wire = bytes();
    ASSERT_GT(wire.size(), base.size());
    size_t p = base.size();
    ASSERT_EQ(wire.substr(p, 4), modeltest::ints({111004}));
    p += 4;
    const std::string jobBuffer = countedAt(wire, p);
    ASSERT_FALSE(jobBuffer.empty());
    ASSERT_EQ(wire.substr(p, 4), modeltest::ints({111005}));
    p += 4;
    const std::string credBuffer = countedAt(wire, p);
    ASSERT_FALSE(credBuffer.empty());
    EXPECT_EQ(wire.size(), p) << "nothing follows the two buffers";

    Job onto;
    // The map buffers are decoded with route flag 0, unlike the trimmed job buffer, which is
    // decoded with the startd's route word.
    ASSERT_TRUE(decodeOnto(jobBuffer, &onto, 0));
    EXPECT_STREQ("west.8", onto.id().c_str());
    EXPECT_STREQ("mapped", onto.name().c_str());
    // Decoding onto the job already filled from the first buffer replaces its id, so "west.9" can
    // only come from the second one.
    ASSERT_TRUE(decodeOnto(credBuffer, &onto, 0));
    EXPECT_STREQ("west.9", onto.id().c_str());
}

// so-f0 is both the first failure recorded and the machine passed to reportFailure. It keeps its
// status and carries the single reject, while the other known failures go from running to idle.
TEST(JobStartOrder, FailedDestinationsResetToIdleAndTheFirstRejectsTheStep) {
    Started s(130, {{"so-f0", 230}, {"so-f1", 230}, {"so-f2", 230}});
    ScheddJobStartOrder* o = new ScheddJobStartOrder(s.step, 0);
    o->get_ref("test");
    o->addErrorMachine(string("so-f0"), HierarchicalData::HIC_UNABLE_TO_START_STEP);
    o->addErrorMachine(string("so-f1"), HierarchicalData::HIC_COMM_ERROR);
    // An unknown name in the middle of the list has to be passed over without ending the walk,
    // since so-f2 behind it must still be reset.
    o->addErrorMachine(string("so-unknown-1"), HierarchicalData::HIC_COMM_ERROR);
    o->addErrorMachine(string("so-f2"), HierarchicalData::HIC_COMM_ERROR);
    o->reportFailure(s.machines[0]);
    EXPECT_EQ(s.statusOn(0), Status::STATE_RUNNING);
    EXPECT_EQ(s.statusOn(1), Status::STATE_IDLE);
    EXPECT_EQ(s.statusOn(2), Status::STATE_IDLE);
    ASSERT_EQ(s.d.rejects.size(), 1u);
    EXPECT_EQ(s.d.rejects[0].step, s.step->id().c_str());
    EXPECT_EQ(s.d.rejects[0].machine, "so-f0");
    // The text carries the error code recorded for so-f0, not the communication error that the
    // later entries share.
    EXPECT_EQ(s.d.rejects[0].message, std::string("Hierarchical Job Start error (") +
                                          HierarchicalData::hicErrorString(HierarchicalData::HIC_UNABLE_TO_START_STEP) +
                                          ") for Job (" + s.step->id().c_str() + ") on (so-f0).\n");
    EXPECT_TRUE(s.d.vacated.empty());
    o->rel_ref("test");
}

// Uses one order for two outcomes. A failed machine that belongs to the step leads to a reject on
// it; when the list holds only names the step does not have, there is nothing to reject on and the
// step is vacated.
TEST(JobStartOrder, OneFailedDestinationRejectsAndAnUnknownOneVacates) {
    Started s(140, {{"so-g0", 230}, {"so-g1", 230}});
    ScheddJobStartOrder* o = new ScheddJobStartOrder(s.step, 0);
    o->get_ref("test");
    o->addErrorMachine(string("so-g1"), HierarchicalData::HIC_COMM_ERROR);
    o->reportFailure(nullptr);
    EXPECT_EQ(s.statusOn(0), Status::STATE_RUNNING);
    EXPECT_EQ(s.statusOn(1), Status::STATE_RUNNING);
    ASSERT_EQ(s.d.rejects.size(), 1u);
    EXPECT_EQ(s.d.rejects[0].machine, "so-g1");
    // Without this so-g1 would still be in the list and would be rejected a second time, hiding
    // the vacate path.
    o->clearErrorMachines();
    o->addErrorMachine(string("so-nowhere"), HierarchicalData::HIC_COMM_ERROR);
    o->reportFailure(nullptr);
    // This is still the reject from the first half; the unknown machine added none.
    EXPECT_EQ(s.d.rejects.size(), 1u);
    EXPECT_EQ(s.d.vacated, std::vector<std::string>{s.step->id().c_str()});
    // A step the daemon does not know: nothing happens.
    ScheddJobStartOrder* stray = new ScheddJobStartOrder(0);
    stray->get_ref("test");
    stray->setStepId(string("host.999.0"));
    // The machine name is one that exists, so only the missing step can be what stops the report.
    stray->addErrorMachine(string("so-g0"), HierarchicalData::HIC_COMM_ERROR);
    stray->reportFailure(nullptr);
    EXPECT_EQ(s.d.rejects.size(), 1u);
    stray->rel_ref("test");
    o->rel_ref("test");
}

TEST(JobStartOrder, SuccessQueuesTheStepUpdateEvent) {
    Started s(150, {{"so-ok", 230}});
    ScheddJobStartOrder* o = new ScheddJobStartOrder(s.step, 0);
    o->get_ref("test");
    // Read after the order has taken its own step reference, so the comparison below sees only
    // what the queued event takes and gives back.
    const int refs = s.step->display_ref();
    o->reportSuccess();
    EXPECT_EQ(s.d.events, std::vector<std::string>{s.step->id().c_str()});
    EXPECT_EQ(s.step->display_ref(), refs);  // the event let its step go
    // Called directly on the step, this queues the same kind of event as the order's success did,
    // hence the same id twice in the list.
    s.step->updateScheduler();
    EXPECT_EQ(s.d.events, (std::vector<std::string>{s.step->id().c_str(), s.step->id().c_str()}));
    o->rel_ref("test");
}

TEST(MasterPort, SkipsNotSentAndUnknownNodesAndRejectsOnce) {
    // The codes are bit flags. In the second case the not-sent bit outweighs the communication
    // error next to it, so nobody is rejected. In the third, the unknown mp-gone and the unsent
    // mp-0 are passed over, mp-1 is rejected, and the later error on mp-0 adds no second reject.
    struct Case {
        std::vector<std::pair<std::string, int>> failed;
        std::string rejectedOn;  // empty: no reject
    } cases[] = {
        {{{"mp-0", HierarchicalData::HIC_NOT_SEND}}, ""},
        {{{"mp-0", HierarchicalData::HIC_NOT_SEND | HierarchicalData::HIC_COMM_ERROR},
          {"mp-1", HierarchicalData::HIC_NOT_SEND}},
         ""},
        {{{"mp-gone", HierarchicalData::HIC_COMM_ERROR},
          {"mp-0", HierarchicalData::HIC_NOT_SEND},
          {"mp-1", HierarchicalData::HIC_DELIVERY_TIMEOUT},
          {"mp-0", HierarchicalData::HIC_COMM_ERROR}},
         "mp-1"},
    };
    int n = 160;
    for (const Case& k : cases) {
        Started s(n++, {{"mp-0", 230}, {"mp-1", 230}});
        ScheddMasterPort* p = new ScheddMasterPort();
        p->get_ref("test");
        // The port is given the id and not the step itself, so the reject recorded below shows
        // that the step was found through its id.
        p->stepId(s.step->id());
        for (auto& [name, code] : k.failed) p->addErrorMachine(string(name.c_str()), code);
        p->reportFailure(nullptr);
        if (k.rejectedOn.empty()) {
            EXPECT_TRUE(s.d.rejects.empty());
        } else {
            ASSERT_EQ(s.d.rejects.size(), 1u);
            EXPECT_EQ(s.d.rejects[0].machine, k.rejectedOn);
            EXPECT_NE(s.d.rejects[0].message.find("Sending Master Port Hierarchically for Job ("), std::string::npos);
        }
        p->rel_ref("test");
    }
}

namespace {
// The tasks of the step's first node as (kind, executable, arguments,
// resources, instances "id/state/machine/cpus/mcm").
std::vector<std::string> tasksOf(Step* s) {
    // Turns the tasks into text so that the sent and the received step can be compared as a whole
    // and a mismatch prints readably. The work task below contains "ConsumableCpus=2", and its
    // first instance on the 238 machine reads "1/3/so-ta-238/2,3,/0".
    std::vector<std::string> out;
    UiLink<Node>* link = nullptr;
    // A null step and a step without nodes both give an empty list, so callers may pass the result
    // of a failed search.
    Node* n = s != nullptr ? s->getFirstNode(link) : nullptr;
    if (n == nullptr) return out;
    for (Task* t : n->tasks()) {
        std::string line = std::to_string(t->taskType());
        line += " ";
        line += t->executable.c_str();
        line += " [";
        line += t->arguments.c_str();
        line += "]";
        for (int r = 0; r < t->resourceReqCount(); ++r) {
            line += " ";
            line += t->resourceName(r).c_str();
            line += "=";
            line += std::to_string(t->resourceAmount(r));
        }
        for (TaskInstance* ti : t->instances()) {
            line += " ";
            line += std::to_string(ti->id());
            line += "/";
            line += std::to_string(ti->state());
            line += "/";
            line += ti->machineName().c_str();
            line += "/";
            for (int c : ti->cpuUsage().cpus()) {
                line += std::to_string(c);
                line += ",";
            }
            line += "/";
            line += std::to_string(ti->cpuUsage().mcm());
        }
        out.push_back(line);
    }
    return out;
}
}  // namespace

TEST(JobStartOrder, TheStepsTasksAndInstancesReachTheStartdInBothJobForms) {
    // 238: the trimmed job buffer the startd decodes onto a new job with its
    // own route word; 219: the job object inside the order itself.
    const int versions[] = {238, 219};
    int number = 140;
    for (int version : versions) {
        SCOPED_TRACE(version);
        const std::string ma = "so-ta-" + std::to_string(version), mb = "so-tb-" + std::to_string(version);
        Started s(number++, {{ma, version}, {mb, version}});
        Node* n = new Node();
        Task* master = new Task(Task::MASTER);
        master->executable = "/bin/master";
        master->arguments = "-v";
        TaskInstance* m0 = new TaskInstance(0);
        m0->machineName(string(ma.c_str()));
        master->addInstance(m0);
        n->addTask(master);
        Task* work = new Task(Task::OTHER);
        work->executable = "/bin/work";
        work->arguments = "a b";
        work->addResourceReq(string("ConsumableCpus"), 2);
        // 3 << 33 is 25769803776, which needs more than 32 bits. Cut to 32 bits it would become 0,
        // so a narrowed amount cannot go unnoticed.
        work->addResourceReq(string("ConsumableMemory"), int64_t{3} << 33);
        for (int i = 1; i <= 3; ++i) {
            TaskInstance* ti = new TaskInstance(i);
            ti->state(3);
            ti->machineName(string((i < 3 ? ma : mb).c_str()));
            // Instances 1 to 3 get the cpu pairs 2,3 then 4,5 then 6,7 and the mcm values 0 to 2.
            // No two are alike, so a swapped or repeated instance shows in the text.
            ti->cpuUsage().addCpu(i * 2);
            ti->cpuUsage().addCpu(i * 2 + 1);
            ti->cpuUsage().mcm(i - 1);
            work->addInstance(ti);
        }
        n->addTask(work);
        s.step->addNode(n);
        const std::vector<std::string> sent = tasksOf(s.step);
        // Guards the comparisons below, which would also succeed if both sides were empty.
        ASSERT_EQ(sent.size(), 2u);

        // The order has its job buffer ready as soon as it is constructed, so the node and its
        // tasks must be on the step before this line.
        ScheddJobStartOrder* o = new ScheddJobStartOrder(s.step, 0);
        o->get_ref("test");
        if (version >= 220) {
            ASSERT_GT(o->jobBuffer().length(), 0);
            Job* onto = new Job();
            onto->get_ref("test");
            ASSERT_TRUE(decodeOnto(std::string(o->jobBuffer().data(), static_cast<size_t>(o->jobBuffer().length())),
                                   onto, 0xA40000E3));
            JobStep::cursor_t c = nullptr;
            EXPECT_EQ(tasksOf(onto->getFirstJobStep(c)), sent);
            onto->rel_ref("test");
        } else {
            modeltest::MemoryWire w(0xA40000E3);
            // In the old form the job is part of the order, so the whole order goes over the wire
            // and is decoded onto an empty JobStartOrder.
            ASSERT_TRUE(o->route(*w.out));
            JobStartOrder* back = new JobStartOrder();
            back->get_ref("test");
            Element* into = back;
            ASSERT_TRUE(Element::route_decode(w.reader(), into));
            ASSERT_NE(back->getJob(), nullptr);
            // The object form brings the whole job, so the step is searched by id instead of
            // taking the first one. If it is missing, got stays null, tasksOf returns an empty
            // list and the comparison fails.
            Step* got = nullptr;
            JobStep::cursor_t c = nullptr;
            for (Step* st = back->getJob()->getFirstJobStep(c); st != nullptr; st = back->getJob()->getNextJobStep(c))
                if (st->id() == s.step->id()) got = st;
            EXPECT_EQ(tasksOf(got), sent);
            back->rel_ref("test");
        }
        o->rel_ref("test");
    }
}

namespace {
// A start order's filter that keeps the master task back, as the startds do
// below the root of the tree.
struct NoMasterTask : TransAction {
    NoMasterTask() : TransAction(1) {}
    void do_command() override {}
    // Returns 0 to keep an element back and 1 to let it pass. Anything that is not a task fails
    // the cast and passes.
    int enableRoute(Element* e) override {
        Task* t = dynamic_cast<Task*>(e);
        return t != nullptr && t->taskType() == Task::MASTER ? 0 : 1;
    }
};
}  // namespace

TEST(JobStartOrder, TheRunningTransactionMayLeaveATaskOut) {
    struct Case {
        bool filtered;
        std::vector<Task::_task_type> sent, got;
    } cases[] = {
        {false, {Task::OTHER, Task::MASTER}, {Task::OTHER, Task::MASTER}},
        {true, {Task::OTHER, Task::MASTER}, {Task::OTHER}},
        // A node left with no task to send writes no task entry.
        {true, {Task::MASTER}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.filtered);
        Node* n = new Node();
        n->get_ref("test");
        for (Task::_task_type type : k.sent) n->addTask(new Task(type));
        modeltest::MemoryWire w;
        NoMasterTask tx;
        Thread* self = Thread::getThread();
        ASSERT_NE(self, nullptr);
        // The filter is found through the current thread's transaction pointer, so the test swaps
        // it for the one call to route and keeps the old value.
        TransAction* previous = self->transaction;
        if (k.filtered) self->transaction = &tx;
        const bool ok = n->route(*w.out);
        // Put back before the result is asserted: ASSERT_TRUE leaves the function on failure, and
        // the thread would then still point at tx, which is gone by that time.
        self->transaction = previous;
        ASSERT_TRUE(ok);
        QvStream& in = w.reader();
        if (k.got.empty()) {
            // Looks for the field's number in the raw bytes, because an entry with zero tasks and
            // no entry at all would decode to the same empty node.
            EXPECT_EQ(w.body().find(modeltest::ints({QV_VarNodeTasks})), std::string::npos);
        }
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e));
        Node* back = dynamic_cast<Node*>(e);
        ASSERT_NE(back, nullptr);
        std::vector<Task::_task_type> got;
        for (Task* t : back->tasks()) got.push_back(t->taskType());
        EXPECT_EQ(got, k.got);
        Element::discard(e);
        n->rel_ref("test");
    }
}
