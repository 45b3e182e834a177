// A step's local partial network tables on a fixture node (two ethernet
// adapters, a multilink adapter, and an aggregate of two switch adapters on
// MCMs 0 and 1): the entries each task instance and endpoint fills, the
// adapter each network type selects, the MCM rule, full adapters, windows of
// steps being preempted, and the step's network needs on the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "SysFixture.h"
#include "config/QvAdapterUsage.h"
#include "config/QvMcm.h"
#include "config/QvNetworkReq.h"
#include "config/QvSwitchAdapter.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "job/StatusFile.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "job/tests/MemoryWire.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdNetworkManager.h"
#include "startd/StartdStep.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// The network id shared by the fixture's switch adapters, usages and tables. A usage that names
// another id, such as 8, finds no aggregate to serve it.
constexpr uint64_t Nwid = 7;

// An aggregate that keeps the MCM of every request it is asked.
struct RecordingAggregate : QvAggregateAdapter {
    explicit RecordingAggregate(const char* n) : QvAggregateAdapter(n) {}
    int allocateResources(const QvNetworkReq& req, QvAdapterUsage& usage) override {
        // Recorded before the base class is called, so requests that fail are kept as well.
        mcms.push_back(req._mcm_id);
        return QvAggregateAdapter::allocateResources(req, usage);
    }
    std::vector<int> mcms;
};

// Builds a switch adapter in good state whose free windows are exactly the given ids. The caller
// gets a raw pointer and hands it to an aggregate or a machine.
QvSwitchAdapter* switchAdapter(const char* name, int logical_id, std::vector<int> windows) {
    auto* a = new QvSwitchAdapter(name);
    a->setInterfaceName(string(name));
    VnsdDescription d;
    d.network_id = Nwid;
    d.logical_id = logical_id;
    d.driver = "mlx4_0";
    d.windows = windows;
    d.state = ADAPTER_STATUS_GOOD;
    a->apply(d);
    return a;
}

// Builds an adapter without windows. Its fixed address is what the tests expect to find in the
// entries it fills.
QvAdapter* plain(const char* name) {
    auto* a = new QvAdapter(name);
    a->setInterfaceName(string(name));
    a->setInterfaceAddress(string("127.0.0.9"));
    return a;
}

// The fixture node; which adapters it has is up to the test.
struct FixtureNode {
    // By default each switch adapter has 8 windows, so the aggregate offers 16. With ethernet
    // false, eth0 and eth1 are left out but ml0 and the aggregate stay.
    explicit FixtureNode(std::vector<int> windows = {0, 1, 2, 3, 4, 5, 6, 7}, bool ethernet = true) {
        Startd::registerTopology();
        fx.deviceMcm("ib0", 0);
        fx.deviceMcm("ib1", 1);
        m = new StartdMachine("nm-node");
        // This reference keeps the machine alive for the whole test; the destructor gives it back
        // under the same label.
        m->get_ref("test");
        for (int id : {0, 1}) {
            auto* mcm = new QvMcm(id, m);
            BitArray cpus;
            // MCM 0 gets CPUs 0 to 3 and MCM 1 gets CPUs 4 to 7. A CPU such as 40 therefore
            // belongs to neither.
            for (int c = 4 * id; c < 4 * id + 4; ++c) cpus.set(c);
            mcm->cpus(cpus);
            m->mcmManager()->mcms().push_back(mcm);
        }
        if (ethernet) {
            m->addAdapter(plain("eth0"));
            m->addAdapter(plain("eth1"));
        }
        m->addAdapter(plain("ml0"));
        // The logical ids 1 and 2 are how the tests tell from a table entry whether ib0 or ib1
        // supplied its window.
        ib0 = switchAdapter("ib0", 1, windows);
        ib1 = switchAdapter("ib1", 2, windows);
        agg = new RecordingAggregate("agg0");
        // The two switch adapters are added to the aggregate only, not to the machine's own list,
        // so the tests reach their windows through agg0.
        agg->managedAdapters().add(ib0);
        agg->managedAdapters().add(ib1);
        m->addAdapter(agg);
        // The manager works on this machine while the pointer is set. The last test clears it to
        // go through the local machine instead.
        manager.machine = m;
    }
    ~FixtureNode() { m->rel_ref("test"); }

    SysFixture fx;
    StartdMachine* m = nullptr;
    QvSwitchAdapter* ib0 = nullptr;
    QvSwitchAdapter* ib1 = nullptr;
    RecordingAggregate* agg = nullptr;
    StartdNetworkManager manager;
};

// A step with one node whose task has instances of the given ids, each on
// the given CPUs.
struct NetStep {
    // With master_only the ids and CPUs are ignored and the node holds nothing but a master task.
    // Otherwise a master task is added after the ordinary one, to show that it gets no entries.
    // The usage starts as a US request on the switch network with 4096 bytes of adapter memory;
    // tests change what they need before the build.
    explicit NetStep(std::vector<int> ids, int endpoints = 1, std::vector<int> cpus = {}, bool master_only = false) {
        step.endpoints(endpoints);
        auto* node = new Node;
        if (master_only) {
            auto* master = new Task(Task::MASTER);
            master->addInstance(new TaskInstance(0));
            node->addTask(master);
        } else {
            auto* task = new Task(Task::OTHER);
            for (int id : ids) {
                auto* ti = new TaskInstance(id);
                // Every instance gets the same CPUs, so all of them lead to the same MCM.
                for (int c : cpus) ti->cpuUsage().addCpu(c);
                task->addInstance(ti);
            }
            node->addTask(task);
            auto* master = new Task(Task::MASTER);
            // The id 99 lies far from those the tests use, so an entry filled for the master would
            // stand out in the list of task ids.
            master->addInstance(new TaskInstance(99));
            node->addTask(master);
        }
        ContextList<Node>::cursor_t c = nullptr;
        step.nodes().insert_last(node, c);
        usage.setNetworkId(Nwid);
        usage.setSubsystem(QvNetworkUsage::US);
        usage.setProtocols(string("MPI"));
        usage.setAdapterMemory(4096);
        usage.setNetworkType(QvNetworkUsage::SWITCH_NETWORK);
    }
    // Drops the references taken in withTables, under the same label.
    ~NetStep() {
        for (QvSwitchTable* t : tables) t->rel_ref("test");
    }
    // Makes n tables numbered from 0, one for each protocol instance. They are appended, so a
    // second call on the same step would add tables with repeated ids. The returned reference is
    // to the member vector and lasts as long as the step object.
    std::vector<QvSwitchTable*>& withTables(int n) {
        for (int i = 0; i < n; ++i) {
            auto* t = new QvSwitchTableIB;
            t->get_ref("test");
            t->networkId = Nwid;
            t->tableId = i;
            t->instance = i;
            tables.push_back(t);
        }
        return tables;
    }
    StartdStep step;
    QvNetworkUsage usage;
    std::vector<QvSwitchTable*> tables;
};

// Keeps the order of the entries, so the comparisons check their positions as well as their ids.
std::vector<int> taskIds(QvSwitchTable* t) {
    std::vector<int> ids;
    for (const QvSwitchTableEntry& e : t->entries()) ids.push_back(e.task_id);
    return ids;
}

TEST(LocalPartialTables, EmptyTablesAndAMasterOnlyStep) {
    FixtureNode n;
    NetStep none({3});
    // With no tables there is nothing to fill, which counts as success. Both adapters must still
    // have all their windows, 8 + 8 = 16.
    EXPECT_TRUE(n.manager.buildLocalPartialNetworkTables(&none.step, &none.usage, none.tables));
    EXPECT_EQ(n.ib0->windowIds().availableCount() + n.ib1->windowIds().availableCount(), 16) << "nothing taken";
    NetStep master({}, 1, {}, true);
    // Windows are free here, yet the build fails: a master task fills no entry, and a table
    // without any is not a success.
    EXPECT_FALSE(n.manager.buildLocalPartialNetworkTables(&master.step, &master.usage, master.withTables(1)));
    EXPECT_EQ(master.tables[0]->tasksUpdated(), 0);
}

TEST(LocalPartialTables, EndpointsAndInstancesFillTheirEntries) {
    // Here instances means the number of tables, not of task instances; each case has one task
    // instance. The entry ids start at task * endpoints, with one for each endpoint: task 3 with 2
    // endpoints gives 6 and 7, and task 1 with 3 gives 3, 4 and 5.
    const struct {
        int endpoints, instances, task;
        std::vector<int> entries;
    } cases[] = {
        {2, 1, 3, {6, 7}},
        {2, 2, 3, {6, 7}},
        {1, 2, 0, {0}},
        {3, 1, 1, {3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.endpoints << " endpoints, " << c.instances << " instances");
        FixtureNode n;
        NetStep s({c.task}, c.endpoints);
        ASSERT_TRUE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(c.instances)));
        // Declared outside the table loop so that a window handed out again for a second table is
        // caught. The adapter's name is part of the key because ib0 and ib1 both number their
        // windows from 0.
        std::set<std::pair<std::string, int>> windows;
        for (QvSwitchTable* t : s.tables) {
            EXPECT_EQ(taskIds(t), c.entries);
            EXPECT_EQ(t->tasksUpdated(), static_cast<int>(c.entries.size()));
            for (const QvSwitchTableEntry& e : t->entries()) {
                const std::string on = e.logical_id == 1 ? "ib0" : "ib1";
                EXPECT_TRUE(windows.insert({on, e.adapter_window}).second) << "one allocation per entry and table";
                EXPECT_EQ(e.used_memory, 4096u);
                EXPECT_EQ(std::string(e.device_driver.data()), "mlx4_0");
                EXPECT_EQ(e.preempted_resource, 0);
            }
        }
        // For two tables of two entries this is 4 windows, and the adapters' used memory must then
        // be 4 * 4096 = 16384 bytes.
        const int taken = 16 - n.ib0->windowIds().availableCount() - n.ib1->windowIds().availableCount();
        EXPECT_EQ(taken, c.instances * static_cast<int>(c.entries.size()));
        EXPECT_EQ(n.ib0->usedMemory() + n.ib1->usedMemory(), 4096u * static_cast<uint64_t>(taken));
    }
}

// Each case asks for an IP network of one type and checks the result, the log, the first entry's
// address and that no switch window was used.
TEST(LocalPartialTables, NetworkTypeSelectsTheAdapter) {
    enum Machine { FULL, NO_ETH, SWITCH_NAMED_ETH };
    const struct {
        const char* what;
        int type;
        Machine machine;
        bool ok;
        const char* address;  // of the first entry when filled
        const char* logged;   // null: nothing at all
    } cases[] = {
        {"ethernet", QvNetworkUsage::ETHERNET_NETWORK, FULL, true, "127.0.0.9", nullptr},
        {"multilink", QvNetworkUsage::MULTILINK_NETWORK, FULL, true, "127.0.0.9", nullptr},
        {"ethernet without eth", QvNetworkUsage::ETHERNET_NETWORK, NO_ETH, false, nullptr, nullptr},
        {"only switch adapters named eth", QvNetworkUsage::ETHERNET_NETWORK, SWITCH_NAMED_ETH, false, nullptr, nullptr},
        {"default without the machine's interface", QvNetworkUsage::DEFAULT_NETWORK, FULL, false, nullptr,
         "No adapter was found on this machine having the interface name nm-node.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only FULL has eth0 and eth1. In the other cases ml0 is still present, so their failure
        // also shows that a multilink adapter does not serve an ethernet request.
        FixtureNode n({0, 1, 2, 3}, c.machine == FULL);
        // A name that begins with eth is not enough: this one is a switch adapter and must not be
        // chosen for ethernet.
        if (c.machine == SWITCH_NAMED_ETH) n.m->addAdapter(switchAdapter("eth9", 5, {0, 1}));
        NetStep s({0, 1});
        s.usage.setNetworkType(c.type);
        s.usage.setSubsystem(QvNetworkUsage::IP);
        // Capture starts after the setup, so the text compared below comes from the build alone.
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(1)), c.ok);
        const std::string text = log.take();
        if (c.logged != nullptr) EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        else EXPECT_EQ(text, "");
        if (c.ok) {
            ASSERT_EQ(s.tables[0]->tasksUpdated(), 2);
            EXPECT_EQ(std::string(s.tables[0]->entries()[0].interface_address.data()), c.address);
            EXPECT_EQ(s.tables[0]->entries()[0].adapter_window, -1) << "a plain adapter has no windows";
        } else {
            EXPECT_EQ(s.tables[0]->tasksUpdated(), 0) << "nothing written";
        }
        // Each switch adapter was built with the four windows 0 to 3, so 4 means that ib0 is
        // untouched.
        EXPECT_EQ(n.ib0->windowIds().availableCount(), 4) << "no switch window for an IP network";
    }
}

TEST(LocalPartialTables, DefaultNetworkUsesTheMachinesOwnInterface) {
    FixtureNode n;
    // The adapter has the machine's own name, nm-node, as its interface name. That is the match
    // the default network looks for, and without it the same request fails with a logged message.
    n.m->addAdapter(plain("nm-node"));
    NetStep s({0});
    s.usage.setNetworkType(QvNetworkUsage::DEFAULT_NETWORK);
    EXPECT_TRUE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(1)));
    EXPECT_EQ(s.tables[0]->tasksUpdated(), 1);
}

// Under MCM_SNI_REQ the CPUs of a task decide the MCM in its request; -1 stands for no particular
// one. CPUs 5 and 6 lie on MCM 1, so ib1 supplies the windows. CPUs 1 and 5 lie on both, and MCM 0
// is asked for. With MCM_SNI_PREF the request stays at -1 even for CPU 5.
TEST(LocalPartialTables, SwitchAffinityAsksForTheTasksMcm) {
    const struct {
        const char* what;
        Step::AffinityOption_t option;
        std::vector<int> cpus;
        int asked;             // the request's MCM
        std::set<int> taken;   // logical ids the windows came from
    } cases[] = {
        {"CPUs on no known MCM", Step::MCM_SNI_REQ, {40}, -1, {1}},
        {"no CPUs", Step::MCM_SNI_REQ, {}, -1, {1}},
        {"CPUs on MCM 1", Step::MCM_SNI_REQ, {5, 6}, 1, {2}},
        {"CPUs on MCMs 0 and 1: the first", Step::MCM_SNI_REQ, {1, 5}, 0, {1}},
        {"preferred only", Step::MCM_SNI_PREF, {5}, -1, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two windows per adapter just cover the two entries of this step. All of them can then
        // come from one adapter, which is why each expected set holds a single logical id.
        FixtureNode n({0, 1});
        NetStep s({0, 1}, 1, c.cpus);
        s.step.mcmAffinityOption(c.option);
        ASSERT_TRUE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(1)));
        for (int asked : n.agg->mcms) EXPECT_EQ(asked, c.asked);
        std::set<int> from;
        for (const QvSwitchTableEntry& e : s.tables[0]->entries()) from.insert(e.logical_id);
        EXPECT_EQ(from, c.taken);
    }
    // MCM 1's member full: nothing else is taken for a task bound to MCM 1.
    FixtureNode n({0});
    // Each adapter has one window and both instances run on CPU 5. The first can take the window
    // of ib1; the second finds none there and must fail rather than fall back to ib0.
    NetStep s({0, 1}, 1, {5});
    s.step.mcmAffinityOption(Step::MCM_SNI_REQ);
    EXPECT_FALSE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(1)));
    EXPECT_EQ(n.ib0->windowIds().availableCount(), 1) << "the other MCM's member is left alone";
}

TEST(LocalPartialTables, FullAggregateAndUnknownNetworks) {
    {
        FixtureNode n({0, 1});
        NetStep s({0, 1, 2}, 2);  // 6 entries, 4 windows
        // Allocation goes entry by entry and is not undone on failure: the four windows are gone
        // although entries five and six could not be served. Code that calls the build must expect
        // this after a false result.
        EXPECT_FALSE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(1)));
        EXPECT_EQ(n.ib0->windowIds().availableCount() + n.ib1->windowIds().availableCount(), 0)
            << "the caller rejects the step; windows taken stay taken";
    }
    {
        FixtureNode n;
        NetStep s({0});
        s.usage.setNetworkId(8);  // no aggregate of that network
        EXPECT_FALSE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(2)));
    }
    // These are the values just below and just above the valid range. The context id is checked
    // before any allocation, so ib0 still has its 8 windows.
    for (int context : {-1, 1024}) {
        FixtureNode n;
        NetStep s({0});
        s.usage.setContextId(context);
        LogCapture log(D_ALWAYS);
        EXPECT_FALSE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(1))) << context;
        EXPECT_NE(log.take().find("is outside 0 to 1023"), std::string::npos);
        EXPECT_EQ(n.ib0->windowIds().availableCount(), 8) << "nothing taken";
    }
    FixtureNode n;
    NetStep s({0});
    // The highest valid context id, to fix the upper bound as inclusive.
    s.usage.setContextId(1023);
    EXPECT_TRUE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(1)));
}

// Follows windows through preemption: a full aggregate refuses a step, marking one adapter's
// windows lets another step share them, and a shared window becomes free only after two releases.
// Each stage depends on the state the one before it left behind.
TEST(LocalPartialTables, PreemptedWindowsGoToThePreemptingStep) {
    FixtureNode n({0, 1});
    // Two instances with two endpoints make four entries, as many as the two adapters have windows
    // together.
    NetStep running({0, 1}, 2);  // takes all four windows
    ASSERT_TRUE(n.manager.buildLocalPartialNetworkTables(&running.step, &running.usage, running.withTables(1)));
    NetStep next({0});
    // Windows in use are not handed out until they are marked as preempted, so this plain request
    // fails.
    EXPECT_FALSE(n.manager.buildLocalPartialNetworkTables(&next.step, &next.usage, next.withTables(1)));

    // The running step is being preempted: its windows on ib1 are offered.
    string msg;
    EXPECT_EQ(n.ib1->preemptSwitchTable(running.tables[0], msg), 0);
    // The table holds windows on both adapters, two on each. The call on ib1 marks only its own
    // two.
    EXPECT_EQ(n.ib1->windowIds().preemptedCount(), 2);
    EXPECT_EQ(n.ib0->windowIds().preemptedCount(), 0) << "only the table's windows on that adapter";
    NetStep preempting({0, 1});
    ASSERT_TRUE(n.manager.buildLocalPartialNetworkTables(&preempting.step, &preempting.usage, preempting.withTables(1)));
    for (const QvSwitchTableEntry& e : preempting.tables[0]->entries()) {
        // The flag tells an entry that reuses a preempted window from one that got a free window,
        // where it is 0. Logical id 2 shows that both came from ib1, the only adapter with marks.
        EXPECT_EQ(e.preempted_resource, 1);
        EXPECT_EQ(e.logical_id, 2);
    }
    NetStep more({0});
    // Both marks on ib1 were used up by the step before, so nothing is left to offer although the
    // running step has not ended.
    EXPECT_FALSE(n.manager.buildLocalPartialNetworkTables(&more.step, &more.usage, more.withTables(1)))
        << "each preempted window goes once";

    // A handed-over window is free only when both steps gave it back.
    const int shared = preempting.tables[0]->entries()[0].adapter_window;
    // Two steps hold this window now. The first release drops one hold only, and the window must
    // not go to a third step yet.
    n.ib1->releaseWindow(shared, 4096);  // the preempted step ends
    EXPECT_EQ(n.ib1->windowIds().availableCount(), 0) << "the preempting step still holds it";
    n.ib1->releaseWindow(shared, 4096);
    EXPECT_EQ(n.ib1->windowIds().availableCount(), 1);

    // Marks left when the build is over are forgotten on every adapter.
    EXPECT_EQ(n.ib0->preemptSwitchTable(running.tables[0], msg), 0);
    // This adapter is put in the machine's own list, outside the aggregate, so the clearing has to
    // cover both places. Its window is taken first because preemption concerns windows in use.
    auto* loose = switchAdapter("ib7", 7, {0});
    loose->windowIds().take();
    loose->windowIds().markPreempted(0);
    n.m->addAdapter(loose);
    n.manager.clearPreemptedResources();
    EXPECT_EQ(n.ib0->windowIds().preemptedCount(), 0) << "an aggregate's members";
    EXPECT_EQ(loose->windowIds().preemptedCount(), 0) << "an adapter of the machine's list";
    // Clearing drops the marks, not the holds: the windows of ib0 are still in use by the running
    // step, so none becomes available.
    EXPECT_EQ(n.ib0->windowIds().availableCount(), 0) << "the windows stay with their step";
}

TEST(LocalPartialTables, ReleasedWindowsAndMemoryComeBack) {
    FixtureNode n({0});
    NetStep s({0});
    ASSERT_TRUE(n.manager.buildLocalPartialNetworkTables(&s.step, &s.usage, s.withTables(1)));
    // A copy of the entry keeps the window number and the memory size needed to give both back.
    const QvSwitchTableEntry e = s.tables[0]->entries()[0];
    QvSwitchAdapter* on = e.logical_id == 1 ? n.ib0 : n.ib1;
    EXPECT_EQ(on->usedMemory(), 4096u);
    // The window and its memory are released together, with the size the entry recorded, so the
    // adapter's total returns to exactly 0.
    on->releaseWindow(e.adapter_window, e.used_memory);
    EXPECT_EQ(on->usedMemory(), 0u);
    EXPECT_EQ(on->windowIds().availableCount(), 1);
}

// The step as a start order carries it, read back by a framework decoder.
Step* roundTrip(Step& s) { return dynamic_cast<Step*>(modeltest::roundTrip(&s)); }

// The two usages differ in most fields, so a mixed-up order or a field read into the wrong place
// shows in the checks.
TEST(StepNetworkNeeds, TravelWithTheStep) {
    Step s;
    s.endpoints(2);
    s.mcmAffinityOption(Step::MCM_SNI_REQ);
    for (int i = 0; i < 2; ++i) {
        auto* u = new QvNetworkUsage;
        // This id needs more than 32 bits. Cut to 32 bits it would come back as 7, and the check
        // would fail.
        u->setNetworkId(i == 0 ? 0x100000007ULL : 3);
        u->savedNetworkId(i == 0 ? 0x100000007ULL : 0);
        u->setSubsystem(i == 0 ? QvNetworkUsage::US : QvNetworkUsage::IP);
        u->setContextId(i);
        u->setProtocols(string(i == 0 ? "MPI" : "LAPI"));
        u->setInstances(2 - i);
        u->setNetworkType(i == 0 ? QvNetworkUsage::SWITCH_NETWORK : QvNetworkUsage::ETHERNET_NETWORK);
        u->setAdapterMemory(8192);
        u->collectiveGroups(4);
        u->collectiveGroupsSpec(QvNetworkUsage::GRPS_SPEC);
        u->immediateSendBuffers(2);
        s.addNetworkUsage(u);
    }
    auto* node = new Node;
    auto* task = new Task;
    for (int id : {4, 5}) task->addInstance(new TaskInstance(id));
    node->addTask(task);
    ContextList<Node>::cursor_t c = nullptr;
    s.nodes().insert_last(node, c);

    Step* got = roundTrip(s);
    ASSERT_NE(got, nullptr);
    // The decoded step is held by this reference while it is examined and let go at the end of the
    // test.
    got->get_ref("test");
    EXPECT_EQ(got->endpoints(), 2);
    EXPECT_EQ(got->mcmAffinityOption(), Step::MCM_SNI_REQ);
    ASSERT_EQ(got->networkUsages().size(), 2u);
    const QvNetworkUsage* u = got->networkUsages()[0];
    EXPECT_EQ(u->networkId(), 0x100000007ULL);
    EXPECT_EQ(u->savedNetworkId(), 0x100000007ULL);
    EXPECT_EQ(u->subsystem(), QvNetworkUsage::US);
    EXPECT_EQ(std::string(u->protocols().data()), "MPI");
    EXPECT_EQ(u->instances(), 2);
    EXPECT_EQ(u->adapterMemory(), 8192);
    EXPECT_EQ(u->collectiveGroups(), 4);
    EXPECT_EQ(u->collectiveGroupsSpec(), QvNetworkUsage::GRPS_SPEC);
    EXPECT_EQ(u->immediateSendBuffers(), 2);
    // This was never set on the sending side, so it checks that the default survives although a
    // buffer count was given.
    EXPECT_EQ(u->immediateSendBuffersSpec(), QvNetworkUsage::BUFF_NOT_SPEC);
    EXPECT_EQ(got->networkUsages()[1]->contextId(), 1);
    EXPECT_EQ(got->networkUsages()[1]->getNetworkType(), QvNetworkUsage::ETHERNET_NETWORK);
    ContextList<Node>::cursor_t gc = nullptr;
    Node* gn = got->nodes().next(gc);
    ASSERT_NE(gn, nullptr);
    ASSERT_EQ(gn->tasks().size(), 1u);
    ASSERT_EQ(gn->tasks()[0]->instances().size(), 2u);
    EXPECT_EQ(gn->tasks()[0]->instances()[1]->id(), 5);
    got->rel_ref("test");
}

// Setting endpoints to 1 and the affinity to MCM_NOT_SET must give the same bytes as never setting
// them. The second half checks that out-of-range values do not come through a round trip.
TEST(StepNetworkNeeds, AStepWithoutThemKeepsItsForm) {
    Step plain_step, with_defaults;
    with_defaults.endpoints(1);
    with_defaults.mcmAffinityOption(Step::MCM_NOT_SET);
    modeltest::MemoryWire a, b;
    ASSERT_TRUE(plain_step.route(*a.out));
    ASSERT_TRUE(with_defaults.route(*b.out));
    a.reader();
    b.reader();
    EXPECT_EQ(a.body(), b.body());
    // Equal bodies alone would not show that the fields are left out, as both could carry them. So
    // the encoded number of each variable is searched for as well.
    for (int number : {QV_VarStepNetworkUsages, QV_VarStepEndpoints, QV_VarStepMcmAffinityOption})
        EXPECT_EQ(a.body().find(modeltest::ints({number})), std::string::npos) << number;

    // What a peer may not send: endpoints that overflow entry indexes, an
    // affinity of no kind, instances beyond a 16-bit count.
    const struct {
        // Each case has one value out of range and the others valid, so a refusal can only come
        // from the named field. For instances, 65536 is one more than a 16-bit count can hold.
        const char* what;
        int endpoints, affinity, instances;
    } bad[] = {{"endpoints", Step::MaxEndpoints + 1, Step::MCM_SNI_REQ, 1},
               {"negative endpoints", -1, Step::MCM_SNI_REQ, 1},
               {"affinity", 2, 9, 1},
               {"instances", 2, Step::MCM_SNI_REQ, 65536}};
    for (const auto& k : bad) {
        SCOPED_TRACE(k.what);
        Step s;
        s.endpoints(k.endpoints);
        s.mcmAffinityOption(static_cast<Step::AffinityOption_t>(k.affinity));
        auto* u = new QvNetworkUsage;
        u->setInstances(k.instances);
        s.addNetworkUsage(u);
        Step* got = roundTrip(s);
        // A step that does come back is taken and released here, so it is not leaked when the
        // check below fails.
        if (got != nullptr) {
            got->get_ref("test");
            got->rel_ref("test");
        }
        EXPECT_EQ(got, nullptr);
    }
}

}  // namespace

namespace {

// A step that keeps its rejections instead of sending them.
struct RejectingStep : StartdStep {
    // Keeps the code and the text of each call, so the test can check both and see that there was
    // only one.
    void rejectJob(int code, const string& message) override { rejected.push_back({code, message.data()}); }
    std::vector<std::pair<int, std::string>> rejected;
};

TEST(StepNetworkNeeds, AContextIdOutsideTheCountersRejectsTheStep) {
    const struct {
        // A single bad id is enough: in {1024, 0} the second usage is valid, yet the whole step is
        // rejected. The pair 0 and 1023 covers both ends of the valid range.
        std::vector<int> contexts;
        bool outside;
    } cases[] = {{{0, 1023}, false}, {{1024, 0}, true}, {{-1}, true}, {{2000}, true}};
    for (const auto& c : cases) {
        RejectingStep s;
        for (int context : c.contexts) {
            auto* u = new QvNetworkUsage;
            u->setContextId(context);
            u->setNetworkId(Nwid);
            s.addNetworkUsage(u);
        }
        LogCapture log(D_ALWAYS);
        s.buildLocalNetworks();
        const std::string text = log.take();
        if (c.outside) {
            EXPECT_EQ(s.localNetworkTables().size(), 0) << "no table numbered";
            ASSERT_EQ(s.rejected.size(), 1u);
            EXPECT_EQ(s.rejected[0].first, 27);
            EXPECT_EQ(s.rejected[0].second, "") << "an empty message";
            EXPECT_NE(text.find("is outside 0 to 1023"), std::string::npos) << text;
        } else {
            // For valid ids only the absence of this message is checked; whether the step is
            // rejected for another reason is left open.
            EXPECT_EQ(text.find("is outside 0 to 1023"), std::string::npos) << text;
        }
    }
}

}  // namespace

namespace {

// The step's own local build, filled through the daemon's network manager;
// the start decision and the rejection are recorded.
struct BuildingStep : StartdStep {
    // Start and rejection go into the same list, so comparing it shows which one happened, how
    // often and in what order.
    int startJobRequest() override {
        calls.push_back("start");
        return 0;
    }
    void rejectJob(int code, const string& message) override {
        calls.push_back("reject(" + std::to_string(code) + "," + message.data() + ")");
    }
    std::vector<std::string> calls;
};

// Two instances with two endpoints give 4 entries per table, and two protocol instances give two
// tables, so 8 windows are needed. With 8 windows per adapter the step starts and 8 of 16 are
// taken. With 2 per adapter only 4 exist; all are taken before the build fails, and the step is
// rejected with code 27 and an empty message.
TEST(StepNetworkNeeds, TheLocalBuildTakesItsWindowsFromTheNodesAggregate) {
    const struct {
        const char* what;
        std::vector<int> windows;
        std::vector<std::string> calls;
        int tables, taken;
    } cases[] = {
        {"windows for every entry", {0, 1, 2, 3, 4, 5, 6, 7}, {"start"}, 2, 8},
        {"a full aggregate", {0, 1}, {"reject(27,)"}, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureNode n(c.windows);
        n.manager.machine = nullptr;  // the daemon's own manager and machine
        // The local machine is global state. It is set for each case and reset at the end of the
        // loop body, before the fixture's destructor releases the machine it points to.
        StartdMachine::setLocal(n.m);
        Startd startd{1};
        startd.shutting_down = 1;
        Job job;
        job.get_ref("test");
        auto* s = new BuildingStep;
        s->id(string("nm-host.3.0"));
        job.addStep(s);
        s->endpoints(2);
        s->oldestQVVersion(219);
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array and
        // start fresh for each case.
        char tmpl[] = "/tmp/qvnm_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        auto* f = new StatusFile(string("nm-host.3.0"), string(tmpl));
        ASSERT_EQ(f->create(), StatusFile::STATUS_FILE_OK);
        s->statusFile(f);
        auto* node = new Node;
        auto* task = new Task;
        for (int id : {0, 1}) task->addInstance(new TaskInstance(id));
        node->addTask(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        auto* u = new QvNetworkUsage;
        // With id 0 the step names no network. The tables must then carry the id of the aggregate
        // that served them, which is checked below.
        u->setNetworkId(0);  // every aggregate of the node
        u->setInstances(2);
        u->setSubsystem(QvNetworkUsage::US);
        u->setProtocols(string("MPI"));
        s->addNetworkUsage(u);

        s->buildLocalNetworks();
        EXPECT_EQ(s->calls, c.calls);
        EXPECT_EQ(s->localNetworkTables().size(), c.tables);
        // Both adapters start with the same number of windows, so twice that number less what is
        // still free gives the windows taken: 16 - 8 = 8 in the first case and 4 - 0 = 4 in the
        // second.
        EXPECT_EQ(2 * static_cast<int>(c.windows.size()) - n.ib0->windowIds().availableCount() -
                      n.ib1->windowIds().availableCount(),
                  c.taken);
        // Tables are compared only when the step started, since a rejected step may leave them
        // partly filled. Tasks 0 and 1 with two endpoints each give the entries 0 to 3 in both
        // tables.
        if (c.calls[0] == "start")
            for (int i = 0; i < s->localNetworkTables().size(); ++i) {
                QvSwitchTable* t = s->localNetworkTables().getSwitchTable(i);
                EXPECT_EQ(t->networkId, Nwid) << "the aggregate's network";
                EXPECT_EQ(taskIds(t), (std::vector<int>{0, 1, 2, 3}));
            }
        StartdMachine::setLocal(nullptr);
        std::filesystem::remove_all(tmpl);
    }
}

}  // namespace
