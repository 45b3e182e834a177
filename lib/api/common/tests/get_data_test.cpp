// qvr_get_data on the objects the resource manager's queries return: each
// attribute number reads back what the object holds, in its own type, as a
// copy the caller frees; wrong objects and numbers fail with an explanation.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/common/QvrGetDataList.h"
#include "api/common/QvrQuery.h"
#include "config/MachineTable.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "job/JobSummary.h"
#include "job/tests/MemoryWire.h"
#include "sdo/ArrayElement.h"
#include "util/QvError.h"

namespace {

// Releases a model object the test made (reference counted).
template <class T>
struct Held {
    // One reference is held from construction to destruction under the same tag. The constructor
    // dereferences the pointer at once, so results of a dynamic_cast are asserted non-null before
    // they are wrapped.
    T* p;
    explicit Held(T* x) : p(x) { p->get_ref("test"); }
    ~Held() { p->rel_ref("test"); }
    T* operator->() const { return p; }
    // qvr_get_data takes a plain void pointer, so the static type is lost at this point and the
    // call has to tell from the object itself what it was given.
    void* object() const { return static_cast<void*>(p); }
};

int readInt(void* object, qvr_data_specification spec) {
    // A value no case expects, so a call that reports success without writing shows up, which a
    // start at 0 would hide.
    int v = -12345;
    QvError* err = nullptr;
    EXPECT_EQ(qvr_get_data(nullptr, object, spec, &v, &err), 0) << spec << ": " << (err ? err->message().data() : "");
    // err stays null on success, where delete does nothing. On failure the caller owns the error
    // object, and its message is read before this line.
    delete err;
    return v;
}

std::string readText(void* object, qvr_data_specification spec) {
    char* v = nullptr;
    QvError* err = nullptr;
    EXPECT_EQ(qvr_get_data(nullptr, object, spec, &v, &err), 0) << spec << ": " << (err ? err->message().data() : "");
    delete err;
    // Keeps a null result apart from an empty text, which several cases expect as "".
    if (v == nullptr) return "(null)";
    std::string s(v);
    // The text was allocated for the caller with malloc, so it goes back with free and not delete.
    free(v);
    return s;
}

std::vector<std::string> readList(void* object, qvr_data_specification spec) {
    char** v = nullptr;
    QvError* err = nullptr;
    EXPECT_EQ(qvr_get_data(nullptr, object, spec, &v, &err), 0) << spec << ": " << (err ? err->message().data() : "");
    delete err;
    std::vector<std::string> out;
    // A null result differs from an empty list, which is an array holding only the closing null
    // and gives an empty vector.
    if (v == nullptr) return {"(null)"};
    for (char** p = v; *p != nullptr; ++p) {
        out.push_back(*p);
        // Each name is an allocation of its own; the array that held them is freed after the loop.
        free(*p);
    }
    free(v);
    return out;
}

void* readObject(void* object, qvr_data_specification spec) {
    // Starts as a pointer that is neither null nor real, because null is a proper answer here: it
    // ends a walk over machines. The object returned stays with its owner and is not freed.
    void* v = reinterpret_cast<void*>(1);
    QvError* err = nullptr;
    EXPECT_EQ(qvr_get_data(nullptr, object, spec, &v, &err), 0) << spec << ": " << (err ? err->message().data() : "");
    delete err;
    return v;
}

// The call fails and its error object's text holds `why`.
void expectFailure(void* object, int spec, const std::string& why) {
    // The slot has room for an int or a pointer, whichever the attribute would write if the call
    // wrongly succeeded.
    int slot[4] = {0, 0, 0, 0};
    QvError* err = nullptr;
    // The number arrives as an int and is cast here so that cases can also pass numbers that name
    // no attribute, such as -1.
    EXPECT_NE(qvr_get_data(nullptr, object, static_cast<qvr_data_specification>(spec), slot, &err), 0) << spec;
    ASSERT_NE(err, nullptr) << spec;
    EXPECT_NE(err->message().find(why.c_str()), std::string::npos) << spec << ": " << err->message().data();
    delete err;
}

struct IntCase {
    qvr_data_specification spec;
    int expected;
};

TEST(GetData, JobSummaryReadsBackAfterTheWire) {
    JobSummary sent("alice");
    // The five counts all differ, so two that were swapped on the wire or in the lookup would
    // show.
    sent.set_running_count(1);
    sent.set_pending_count(2);
    sent.set_waiting_count(3);
    sent.set_held_count(4);
    sent.set_preempted_count(5);
    Element* got = modeltest::roundTrip(&sent);
    // Asserted before Held is built, since its constructor uses the pointer.
    ASSERT_NE(dynamic_cast<JobSummary*>(got), nullptr);
    Held<JobSummary> j(dynamic_cast<JobSummary*>(got));

    const IntCase cases[] = {{QVR_JobSummaryRunningCount, 1}, {QVR_JobSummaryPendingCount, 2},
                             {QVR_JobSummaryWaitingCount, 3}, {QVR_JobSummaryHeldCount, 4},
                             {QVR_JobSummaryPreemptedCount, 5}};
    for (const IntCase& c : cases) EXPECT_EQ(readInt(j.object(), c.spec), c.expected) << c.spec;
    EXPECT_EQ(readText(j.object(), QVR_JobSummaryName), "alice");
}

TEST(GetData, MachineReadsBackItsStates) {
    Held<QvMachineGroup> group(new QvMachineGroup("blue"));
    Held<QvMachine> m(new QvMachine("node1.example"));
    QvMachine::ScheddCounts c;
    c.running = 7;
    c.pending = 3;
    c.starting = 2;
    c.remove_pending = 1;
    c.idle = 9;
    // Equals 7 + 3 + 2 + 1 + 9, but it is set here by hand and read back as its own figure. The
    // state in c is left at its default, which the last case expects to read as running.
    c.total_jobs = 22;
    m->setScheddCounts(c);
    m->set_startd_state("Running");
    m->set_startd_running(6);
    m->set_schedd_runs_here(1);
    m->set_startd_runs_here(1);
    m->assign_machine_group(group.p);

    const IntCase cases[] = {{QVR_MachineScheddTotalJobs, 22},  {QVR_MachineStartdRunningJobs, 6},
                             {QVR_MachineScheddRunsHere, 1},    {QVR_MachineStartdRunsHere, 1},
                             {QVR_MachineScheddStepPending, 3}, {QVR_MachineScheddStepRemovePending, 1},
                             {QVR_MachineScheddStepStarting, 2}, {QVR_MachineScheddStepRunning, 7},
                             {QVR_MachineScheddState, QVR_JOB_MGR_RUNING}};
    for (const IntCase& k : cases) EXPECT_EQ(readInt(m.object(), k.spec), k.expected) << k.spec;
    EXPECT_EQ(readText(m.object(), QVR_MachineName), "node1.example");
    EXPECT_EQ(readText(m.object(), QVR_MachineStartdState), "Running");
    EXPECT_EQ(readText(m.object(), QVR_MachineMachineGroupName), "blue");

    // Taking the machine out of its group turns the group name into an empty text; it is neither
    // null nor a failure.
    m->assign_machine_group(nullptr);
    EXPECT_EQ(readText(m.object(), QVR_MachineMachineGroupName), "");
    // The number is a valid machine attribute, yet the call must fail and say so, because the
    // machine holds no such value.
    expectFailure(m.object(), QVR_MachineIsland, "keeps no island");
}

TEST(GetData, ScheddStatesMapToJobManagerStates) {
    // Six states have a counterpart in the interface; the two that shut down after draining or
    // flushing both read as unknown.
    const struct {
        ScheddState state;
        int expected;
    } cases[] = {{scheddRunning, QVR_JOB_MGR_RUNING},         {scheddDrained, QVR_JOB_MGR_DRAINED},
                 {scheddDraining, QVR_JOB_MGR_DRAINING},      {scheddFlushed, QVR_JOB_MGR_FLUSHED},
                 {scheddFlushing, QVR_JOB_MGR_FLUSHING},      {scheddDown, QVR_JOB_MGR_DOWN},
                 {scheddShudownWhenDrained, QVR_JOB_MGR_UNKNOWN}, {scheddShudownWhenFlushed, QVR_JOB_MGR_UNKNOWN}};
    // Pins the number itself, since a comparison by name alone would still pass if the enumeration
    // were renumbered.
    EXPECT_EQ(QVR_JOB_MGR_DOWN, 5);
    Held<QvMachine> m(new QvMachine("node2.example"));
    for (const auto& c : cases) {
        m->set_schedd_state(c.state);
        EXPECT_EQ(readInt(m.object(), QVR_MachineScheddState), c.expected) << c.state;
    }
}

// A reported member with the given daemons' states.
QvMachine* member(const char* name, ScheddState schedd, const char* startd, int tasks,
                  const QvMachine::ScheddCounts& steps) {
    auto* m = new QvMachine(name);
    // Marks the machine as having reported with both daemons up, so that the states set below
    // decide how it is counted.
    m->status_flags = MachineStatusBits::ACTIVE | MachineStatusBits::SCHEDD_UP | MachineStatusBits::STARTD_UP;
    m->set_schedd_runs_here(1);
    m->set_startd_runs_here(1);
    m->set_schedd_state(schedd);
    m->set_startd_state(startd);
    m->set_startd_running(tasks);
    QvMachine::ScheddCounts c = steps;
    // The counts carry a schedd state of their own, so it is set to match; otherwise
    // setScheddCounts would be handed the one in steps, which callers leave at its default.
    c.state = schedd;
    m->setScheddCounts(c);
    return m;
}

TEST(GetData, MachineGroupReadsBackItsFigures) {
    Held<QvMachineGroup> g(new QvMachineGroup("red"));
    QvMachine::ScheddCounts a;
    a.starting = 1;
    a.idle = 2;
    a.held = 3;
    a.pending = 4;
    a.remove_pending = 5;
    a.unexpanded = 6;
    a.removed = 7;
    a.completed = 8;
    // The figures from 1 to 9 add up to 45. With the 10 idle steps of b the group must report 55
    // steps in all and 2 + 10 = 12 idle.
    a.running = 9;
    a.total_jobs = 45;
    QvMachine::ScheddCounts b;
    b.idle = 10;
    b.total_jobs = 10;
    // Added to the group in an order other than the names'.
    Held<QvMachine> m3(member("r3.example", scheddDown, "Down", 0, {}));
    Held<QvMachine> m1(member("r1.example", scheddRunning, "Idle", 2, a));
    Held<QvMachine> m2(member("r2.example", scheddDrained, "Busy", 4, b));
    Held<QvMachine> m4(member("r4.example", scheddDraining, "Suspend", 1, {}));
    for (QvMachine* m : {m3.p, m1.p, m2.p, m4.p}) g->addMember(m);
    // Runs once all the members are in and before the figures are read, as it gathers the totals
    // from them.
    g->consolidate_machine_info();

    // Only r1 has an available schedd, as the others are drained, down and draining. For the
    // startds, Idle on r1 and Busy on r2 count as available, Suspend and Down do not, which gives
    // 2. Machines and work are separate figures: no startd is in state Running, yet 2 + 4 + 0 + 1
    // = 7 tasks run.
    const IntCase cases[] = {
        {QVR_MachineGroupScheddAvail, 1},
        {QVR_MachineGroupScheddDown, 1},
        {QVR_MachineGroupScheddDrained, 1},
        {QVR_MachineGroupScheddDraining, 1},
        {QVR_MachineGroupScheddRunning, 1},
        {QVR_MachineGroupScheddTotal, 4},
        {QVR_MachineGroupScheddTotalJobSteps, 55},
        {QVR_MachineGroupScheddStepStarting, 1},
        {QVR_MachineGroupScheddStepIdle, 12},
        {QVR_MachineGroupScheddStepHeld, 3},
        {QVR_MachineGroupScheddStepPending, 4},
        {QVR_MachineGroupScheddStepRemovePending, 5},
        {QVR_MachineGroupScheddStepUnexpanded, 6},
        {QVR_MachineGroupScheddStepRemoved, 7},
        {QVR_MachineGroupScheddStepCompleted, 8},
        {QVR_MachineGroupScheddRunningJobs, 9},
        {QVR_MachineGroupStartdAvail, 2},
        {QVR_MachineGroupStartdDown, 1},
        {QVR_MachineGroupStartdSuspend, 1},
        {QVR_MachineGroupStartdIdle, 1},
        {QVR_MachineGroupStartdRunning, 0},
        {QVR_MachineGroupStartdBusy, 1},
        {QVR_MachineGroupStartdTotal, 4},
        {QVR_MachineGroupStartdTotalRunningTasks, 7},
        {QVR_MachineGroupNumMachs, 4},
    };
    for (const IntCase& c : cases) EXPECT_EQ(readInt(g.object(), c.spec), c.expected) << c.spec;
    EXPECT_EQ(readText(g.object(), QVR_MachineGroupName), "red");
    // The names come out sorted, although r3 was added first.
    EXPECT_EQ(readText(g.object(), QVR_MachineGroupRange), "r1.example r2.example r3.example r4.example");
    EXPECT_EQ(readList(g.object(), QVR_MachineGroupExplicitlyDefinedMachines),
              (std::vector<std::string>{"r1.example", "r2.example", "r3.example", "r4.example"}));

    // The group stanza's settings, which the configuration does not have.
    const std::pair<int, const char*> unkept[] = {
        {QVR_MachineGroupFeatureList, "feature list"},
        {QVR_MachineGroupConfiguredClassList, "class list"},
        {QVR_MachineGroupMachineMode, "machine mode"},
        {QVR_MachineGroupMaxStarters, "maximum of starters"},
        {QVR_MachineGroupPoolList, "pool list"},
        {QVR_MachineGroupPoolListSize, "pool list"},
        {QVR_MachineGroupReservationPermitted, "reservation setting"},
        {QVR_MachineGroupPrestartedStarters, "prestarted starters"},
        {QVR_MachineGroupRegion, "region"},
        {QVR_MachineGroupMaxDstgStarters, "maximum of data staging starters"},
        {QVR_MachineGroupMachineSpeed, "machine speed"},
        {QVR_MachineGroupIsland, "island"},
    };
    // For the region the expected text is "red keeps no region": the failure names both the group
    // and the missing setting.
    for (const auto& [spec, what] : unkept) {
        std::string why = "red keeps no ";
        why += what;
        expectFailure(g.object(), spec, why);
    }

    // An empty group: no names, an empty text.
    Held<QvMachineGroup> empty(new QvMachineGroup("none"));
    EXPECT_EQ(readText(empty.object(), QVR_MachineGroupRange), "");
    // An empty vector here also proves that the call returned an array, since a null one would
    // read as "(null)".
    EXPECT_EQ(readList(empty.object(), QVR_MachineGroupExplicitlyDefinedMachines), std::vector<std::string>{});
}

// A machine of the process's table, as the resource manager keeps them.
QvMachine* tableMachine(const char* name, uint32_t flags, ScheddState schedd, const char* startd, int tasks,
                        int total_jobs) {
    // Takes the machine from the table shared by the whole process, and the test does not remove
    // it again. The cluster test expects exactly its five names, so another test that adds to this
    // table would change its lists and figures.
    QvMachine* m = QvMachine::get_machine(name);
    m->status_flags = flags;
    m->set_schedd_runs_here(1);
    m->set_startd_runs_here(1);
    m->set_schedd_state(schedd);
    m->set_startd_state(startd);
    m->set_startd_running(tasks);
    QvMachine::ScheddCounts c;
    c.total_jobs = total_jobs;
    c.state = schedd;
    m->setScheddCounts(c);
    return m;
}

TEST(GetData, ClusterReadsBackWhatTheQueryCarried) {
    using namespace MachineStatusBits;
    // A machine counts as reported by ACTIVE, and each daemon as up by its own bit. Leaving out
    // SCHEDD_UP therefore makes a schedd down even when its last state was running, as for c3.
    const uint32_t up = ACTIVE | SCHEDD_UP | STARTD_UP;
    tableMachine("c1.example", up, scheddRunning, "Idle", 3, 10);
    tableMachine("c2.example", up, scheddDrained, "Running", 2, 5);
    // Its schedd stopped reporting: down whatever state it last sent.
    tableMachine("c3.example", ACTIVE | STARTD_UP, scheddRunning, "Suspend", 0, 4);
    tableMachine("c4.example", 0, scheddRunning, "", 0, 0);  // never reported
    tableMachine("c5.example", up, scheddRunning, "Busy", 1, 1)->PowerFlags(PowerAutoS3);

    QvCluster sent("local");
    // Collects the figures from the machine table; without this step there would be nothing
    // gathered for the counts route to carry.
    sent.consolidate_machine_info();
    Element* got = modeltest::roundTrip(&sent, QvCluster::CountsRoute);
    ASSERT_NE(dynamic_cast<QvCluster*>(got), nullptr);
    Held<QvCluster> cl(dynamic_cast<QvCluster*>(got));

    // c4 never reported, so both totals are 4. The startds of c1, c2 and c5 are available and c3
    // is suspended, giving 3; the schedds of c1 and c5 are, giving 2. The queue holds 10 + 5 + 4 +
    // 1 = 20 steps, and 3 + 2 + 0 + 1 = 6 tasks run. Only c5 has a power flag set, hence one on
    // standby.
    const IntCase cases[] = {{QVR_ClusterStartdTotal, 4},     {QVR_ClusterStartdAvailable, 3},
                             {QVR_ClusterScheddTotal, 4},     {QVR_ClusterScheddAvailable, 2},
                             {QVR_ClusterJobStepsInQueue, 20}, {QVR_ClusterTasksRunning, 6},
                             {QVR_ClusterStartdStandbyTotal, 1}};
    for (const IntCase& c : cases) EXPECT_EQ(readInt(cl.object(), c.spec), c.expected) << c.spec;
    EXPECT_EQ(readList(cl.object(), QVR_ClusterMachineAbsentList), std::vector<std::string>{"c4.example"});
    std::vector<std::string> all = readList(cl.object(), QVR_ClusterMachineList);
    // Sorted so that the test does not depend on the order in which the table gives its machines.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"c1.example", "c2.example", "c3.example", "c4.example", "c5.example"}))
        << "every configured machine, reported or not";

    void* list = readObject(cl.object(), QVR_ClusterGetUnavailableMachineList);
    ASSERT_NE(list, nullptr);
    // Asking twice must give the same pointer, because the list keeps the position of the walk and
    // belongs to the cluster.
    EXPECT_EQ(readObject(cl.object(), QVR_ClusterGetUnavailableMachineList), list) << "one list per cluster";
    struct Row {
        std::string name;
        int schedd_state;
        std::string startd_state;
        int running;
    };
    // A machine is listed when either daemon is unavailable: c2 is here for its drained schedd
    // though its startd runs. c4 is not, as machines that never reported go to the absent list.
    // The schedd of c3 reads as down and not as the running state it last sent.
    const Row expected[] = {{"c2.example", QVR_JOB_MGR_DRAINED, "Running", 2},
                            {"c3.example", QVR_JOB_MGR_DOWN, "Suspend", 0}};
    for (int pass = 0; pass < 2; ++pass) {  // the first machine starts the walk again
        void* m = readObject(list, QVR_ClusterGetFirstUnavailableMachine);
        for (const Row& r : expected) {
            ASSERT_NE(m, nullptr) << r.name;
            EXPECT_EQ(readText(m, QVR_MachineName), r.name);
            EXPECT_EQ(readInt(m, QVR_MachineScheddState), r.schedd_state) << r.name;
            EXPECT_EQ(readText(m, QVR_MachineStartdState), r.startd_state);
            EXPECT_EQ(readInt(m, QVR_MachineStartdRunningJobs), r.running) << r.name;
            EXPECT_EQ(readInt(m, QVR_MachineScheddRunsHere), 1) << r.name;
            EXPECT_EQ(readInt(m, QVR_MachineStartdRunsHere), 1) << r.name;
            m = readObject(list, QVR_ClusterGetNextUnavailableMachine);
        }
        // Past the last machine the next one is null and not an error, which is how a caller knows
        // where to stop.
        EXPECT_EQ(m, nullptr);
    }

    // An answer without the states, or with fewer than its names need,
    // gives the names alone.
    for (bool shortFigures : {false, true}) {
        Held<QvCluster> partial(new QvCluster("partial"));
        // The names are copied from the consolidated cluster, so this list has the same two
        // machines, c2 and c3, in the same order.
        ASSERT_TRUE(partial->insert(QV_VarClusterUnavailableMachineList,
                                    sent.fetch(QV_VarClusterUnavailableMachineList)));
        if (shortFigures) {
            ASSERT_TRUE(partial->insert(QV_VarClusterUnavailableStartdStates,
                                        sent.fetch(QV_VarClusterUnavailableStartdStates)));
            SimpleVector<int> figures(0, 5);
            // The first four match c2's row: its state, 2 running tasks and a 1 for each daemon
            // that runs there. The fifth only begins c3's, so two machines would need eight. The
            // short list is then ignored as a whole, and c2 also reads back without figures.
            for (int f : {int(scheddDrained), 2, 1, 1, int(scheddDown)}) figures.insert(f);
            ASSERT_TRUE(partial->insert(QV_VarClusterUnavailableMachineFigures, ArrayElement::from(figures)));
        }
        void* plain = readObject(partial.object(), QVR_ClusterGetUnavailableMachineList);
        int walked = 0;
        for (void* m = readObject(plain, QVR_ClusterGetFirstUnavailableMachine); m != nullptr;
             m = readObject(plain, QVR_ClusterGetNextUnavailableMachine), ++walked) {
            // Guards the index into expected below, and ends a walk that would never reach null.
            ASSERT_LT(walked, 2);
            EXPECT_EQ(readText(m, QVR_MachineName), expected[walked].name);
            EXPECT_EQ(readText(m, QVR_MachineStartdState), "");
            // Reads 0 although c2's own figure was present in the short list, and the startd state
            // above is empty although those states were inserted.
            EXPECT_EQ(readInt(m, QVR_MachineScheddRunsHere), 0);
        }
        EXPECT_EQ(walked, 2) << shortFigures;
    }
}

TEST(GetData, WrongObjectsAndNumbersFailWithAnExplanation) {
    Held<JobSummary> j(new JobSummary("bob"));
    Held<QvMachine> m(new QvMachine("node3.example"));
    Held<QvMachineGroup> g(new QvMachineGroup("green"));
    Held<QvCluster> cl(new QvCluster("local"));
    Held<QvRegion> region(new QvRegion("east"));
    // This cluster never gathered any machines, and still gives a list object and not null.
    void* list = readObject(cl.object(), QVR_ClusterGetUnavailableMachineList);
    ASSERT_NE(list, nullptr);

    // The rows cover no object, an object of a kind that queries do not return, numbers that
    // belong to no attribute, and attributes that belong to another kind of object. The cluster
    // and its list of unavailable machines count as different kinds: the walk is refused on the
    // cluster and the totals on the list.
    const struct {
        void* object;
        int spec;
        const char* why;
    } cases[] = {
        {nullptr, QVR_JobSummaryName, "no object was given"},
        {region.object(), QVR_MachineName, "is not one a query returns"},
        {m.object(), 804, "804 is not an attribute number"},
        {m.object(), 870, "870 is not an attribute number"},
        {g.object(), 3933, "3933 is not an attribute number"},
        {g.object(), 3943, "3943 is not an attribute number"},
        {j.object(), 4006, "4006 is not an attribute number"},
        {cl.object(), 4106, "4106 is not an attribute number"},
        {cl.object(), -1, "-1 is not an attribute number"},
        {m.object(), QVR_JobSummaryName, "is one of a job summary; the object is a machine"},
        {j.object(), QVR_MachineName, "is one of a machine; the object is a job summary"},
        {g.object(), QVR_ClusterStartdTotal, "is one of a cluster; the object is a machine group"},
        {cl.object(), QVR_MachineGroupName, "is one of a machine group; the object is a cluster"},
        {cl.object(), QVR_ClusterGetFirstUnavailableMachine, "the object is a cluster"},
        {list, QVR_ClusterStartdTotal, "the object is a list of unavailable machines"},
    };
    for (const auto& c : cases) expectFailure(c.object, c.spec, c.why);

    QvError* err = nullptr;
    // Object and attribute match here, so the missing place for the result is the only reason to
    // fail.
    EXPECT_NE(qvr_get_data(nullptr, j.object(), QVR_JobSummaryRunningCount, nullptr, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->message().find("no place was given"), std::string::npos);
    delete err;
    // Without an error object the failure is the result alone.
    int v = 0;
    // The place for the error object may be null; the nonzero result is then all the caller
    // learns.
    EXPECT_NE(qvr_get_data(nullptr, m.object(), QVR_JobSummaryName, &v, nullptr), 0);
}

TEST(GetData, TextsAndListsAreTheCallersCopies) {
    Held<JobSummary> j(new JobSummary("carol"));
    char* first = nullptr;
    char* second = nullptr;
    ASSERT_EQ(qvr_get_data(nullptr, j.object(), QVR_JobSummaryName, &first, nullptr), 0);
    ASSERT_EQ(qvr_get_data(nullptr, j.object(), QVR_JobSummaryName, &second, nullptr), 0);
    EXPECT_NE(first, second);
    // Writing into one copy must change neither the other copy nor the name that the summary
    // itself holds, which the next two checks confirm.
    first[0] = 'X';
    EXPECT_STREQ(second, "carol");
    EXPECT_EQ(j->get_name(), "carol");
    free(first);
    free(second);

    Held<QvMachineGroup> g(new QvMachineGroup("copies"));
    Held<QvMachine> a(new QvMachine("k1.example"));
    // No consolidation follows: the list of member names is available as soon as the member is
    // added, unlike the gathered figures.
    g->addMember(a.p);
    char** list = nullptr;
    ASSERT_EQ(qvr_get_data(nullptr, g.object(), QVR_MachineGroupExplicitlyDefinedMachines, &list, nullptr), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "k1.example");
    // The closing null is how the caller finds the end, as no length is returned. One member
    // therefore takes two slots.
    EXPECT_EQ(list[1], nullptr);
    // The name goes first, since it can be reached only through the array.
    free(list[0]);
    free(list);
}

}  // namespace
