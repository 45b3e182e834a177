// A step's network tables on the node's adapters, in process against a
// fixture node with the loader stand-in: which adapters a table belongs to,
// the traversal and its functors, the load of a complete table, the kind of
// a new table, the step's adapter type, the wait for a preemption state,
// the windows a free gives back and a consume takes, and the end-point
// check of the acceptance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FunctorKind.h"
#include "SysFixture.h"
#include "config/QvAdapterEvents.h"
#include "config/QvMachineGroupInstance.h"
#include "config/QvSwitchAdapter.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StepSwitchTableFunctor.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

constexpr int Switch = 0, Ethernet = 1, Multilink = 2, Default = 3;

// The calls the plain adapters of a test got, in order.
struct Calls {
    std::mutex m;
    std::vector<std::string> v;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        v.push_back(s);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        out.swap(v);
        return out;
    }
};
Calls calls;

std::string tableId(QvSwitchTable* t) {
    string s;
    t->id(s);
    return s.data();
}

// A plain adapter that says what it was asked; a disable of the table named
// fail_disable fails.
class RecAdapter : public QvAdapter {
public:
    explicit RecAdapter(const char* name) : QvAdapter(name) { setInterfaceName(string(name)); }
    std::string fail_disable;
    int rec(const char* op, QvSwitchTable* t, int rc = 0) {
        calls.add(std::string(op) + " " + adapterName().data() + " " + tableId(t));
        return rc;
    }
    int loadSwitchTable(Step&, QvSwitchTable* t, string&) override { return rec("load", t); }
    int unloadSwitchTable(Step&, QvSwitchTable* t, string&) override { return rec("unload", t); }
    int freeSwitchTable(QvSwitchTable* t, string&) override { return rec("free", t); }
    int preemptSwitchTable(QvSwitchTable* t, string&) override { return rec("preempt", t); }
    int consumeSwitchTable(QvSwitchTable* t, string&) override { return rec("consume", t); }
    int actSwitchTable(QvSwitchTable& t, CSS_ACTION a) override {
        const char* op = a == CSS_ENABLE ? "enable" : a == CSS_DISABLE ? "disable" : "check";
        return rec(op, &t, a == CSS_DISABLE && fail_disable == tableId(&t) ? 1 : 0);
    }
};

std::string description(int nwid, int logical, int ktb_type, const char* driver, const char* windows) {
    return "network_id " + std::to_string(nwid) + "\nlogical_id " + std::to_string(logical) + "\nktb_type " +
           std::to_string(ktb_type) + "\ndriver " + driver + "\nsaved_nwid 99\nwindow_size 4096 65536\nmemory "
           "1048576\nwindows " + windows + "\nstate READY\n";
}

// A node "tnode" with eth0 and eth1, ml0, an adapter on the machine's own
// interface name, an aggregate of ib0 (network 7, logical id 3, InfiniBand,
// mlx4) and ib1 (network 7, logical id 4), and hf0 (network 9, logical id 5,
// host fabric interface); the loader's directory.
struct Node {
    Node() {
        calls.take();
        fx.write("var/run/quarv/ktb/.keep", "");
        for (const char* i : {"ib0", "ib1", "hf0"}) fx.write(std::string("sys/class/net/") + i + "/operstate", "up\n");
        fx.write("var/run/quarv/vnsd/ib0", description(7, 3, 32, "mlx4_0", "0 1 2 3"));
        fx.write("var/run/quarv/vnsd/ib1", description(7, 4, 32, "ib_ipath", "0 1 2 3"));
        fx.write("var/run/quarv/vnsd/hf0", description(9, 5, 1, "hfi1", "0 1"));
        m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("tnode"));
        m->get_ref("test");
        StartdMachine::setLocal(m);
        auto* gi = new QvMachineGroupInstance;
        gi->set_name(string("frame1.1"));
        m->set_machine_group_instance(gi);
        eth0 = new RecAdapter("eth0");
        eth1 = new RecAdapter("eth1");
        m->addAdapter(eth0);
        m->addAdapter(eth1);
        m->addAdapter(new RecAdapter("ml0"));
        m->addAdapter(new RecAdapter("tnode"));
        ib0 = new QvSwitchAdapter("ib0");
        ib1 = new QvSwitchAdapter("ib1");
        hf0 = new QvSwitchAdapter("hf0");
        auto* agg = new QvAggregateAdapter("agg0");
        agg->managedAdapters().add(ib0);
        agg->managedAdapters().add(ib1);
        m->addAdapter(agg);
        m->addAdapter(hf0);
        string msg;
        for (QvSwitchAdapter* a : {ib0, ib1, hf0}) EXPECT_EQ(a->record_status(msg), 0) << msg.data();
        startd.shutting_down = 1;
        step.id(string("tnode.4.0"));
        step.oldestQVVersion(238);
    }
    ~Node() {
        step.clearNetworkTableList(false);
        QvAdapterEvents::flush();
        StartdMachine::setLocal(nullptr);
        m->set_machine_group_instance(nullptr);
        m->rel_ref("test");
    }
    // A local table of the step: tasks 0 and 1 on (logical id, window).
    QvSwitchTable* table(int type, int ctx, uint64_t nwid, std::vector<std::pair<int, int>> at = {{3, 0}, {3, 1}}) {
        QvSwitchTable* t = new QvSwitchTableIB;
        t->networkType = type;
        t->contextId = ctx;
        t->networkId = nwid;
        t->jobStepId = step.id();
        t->jobKey = 4;
        t->isUserSpace = true;
        t->protocol = "mpi";
        int task = 0;
        for (auto [logical, window] : at) {
            QvSwitchTableEntry e;
            e.task_id = task++;
            e.logical_id = logical;
            e.adapter_window = window;
            t->addEntry(e);
        }
        return t;
    }
    void add(QvSwitchTable* t) {
        step.localNetworkTables().insertNetworkTable(t);
        step.switchTableCount(step.localNetworkTables().size());
    }
    std::vector<std::string> journal() {
        std::ifstream in(fx.path("var/run/quarv/ktb/journal"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) {
            // The call, the adapter and the windows say enough here.
            std::string call = l.substr(0, l.find(" step="));
            const size_t e = l.find(" entries=");
            if (e != std::string::npos) call += l.substr(e, l.find(" rc=") - e);
            out.push_back(call);
        }
        std::filesystem::remove(fx.path("var/run/quarv/ktb/journal"));
        return out;
    }

    SysFixture fx;
    Startd startd{1};
    StartdMachine* m = nullptr;
    RecAdapter* eth0 = nullptr;
    RecAdapter* eth1 = nullptr;
    QvSwitchAdapter* ib0 = nullptr;
    QvSwitchAdapter* ib1 = nullptr;
    QvSwitchAdapter* hf0 = nullptr;
    StartdStep step;
};

using V = std::vector<std::string>;

TEST(SwitchTableTraversal, SelectsTheAdaptersByNetworkTypeAndLoadsOnTheFirstOnly) {
    const struct {
        const char* what;
        int type;
        V traversed;  // the plain adapters' calls for an unload
        V loaded;
        V journal;  // the loader's, for an unload and then a load
    } cases[] = {
        {"ethernet", Ethernet, V{"unload eth0 (2,0)", "unload eth1 (2,0)"}, V{"load eth0 (2,0)"}, V{}},
        {"multilink", Multilink, V{"unload ml0 (2,0)"}, V{"load ml0 (2,0)"}, V{}},
        {"default", Default, V{"unload tnode (2,0)"}, V{"load tnode (2,0)"}, V{}},
        {"switch", Switch, V{}, V{},
         V{"unload adapter=ib0 window=0,1", "unload adapter=ib1 window=2", "load adapter=ib0 window=0,1 entries=3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        n.add(n.table(c.type, 2, 7, {{3, 0}, {3, 1}, {4, 2}}));
        UnloadSWT unload("test: Unload Switch Table");
        EXPECT_EQ(n.step.traverseSwitchTables(unload), nullptr);
        EXPECT_EQ(unload.rc, 0);
        EXPECT_EQ(calls.take(), c.traversed);
        QvSwitchTable* complete = n.table(c.type, 2, 7, {{3, 0}, {3, 1}, {4, 2}});
        complete->get_ref("test");
        string msg;
        n.step.localNetworkTables().writeLock();
        EXPECT_EQ(n.step.loadSwitchTable(complete, msg), 0) << msg.data();
        n.step.localNetworkTables().unlock();
        EXPECT_EQ(calls.take(), c.loaded);
        EXPECT_EQ(n.journal(), c.journal);
        EXPECT_TRUE(complete->isLoaded());
        EXPECT_EQ(n.step.areNetworkTablesLoaded(), 1);
        complete->rel_ref("test");
    }
}

TEST(SwitchTableTraversal, EveryFunctorReachesEachAdapterOfAnEthernetTable) {
    Node n;
    n.add(n.table(Ethernet, 1, 7));
    EnableSWT enable("e");
    DisableSWT disable("d");
    CheckForDisableSWT check("c");
    FreeSWT free_resources("f");
    PreemptSWT preempt("p");
    ConsumeSWT consume("k");
    for (StepSwitchTableFunctor* f : std::vector<StepSwitchTableFunctor*>{&enable, &disable, &check, &free_resources,
                                                                         &preempt, &consume})
        EXPECT_EQ(n.step.traverseSwitchTables(*f), nullptr) << functorKind(*f);
    EXPECT_EQ(calls.take(), (V{"enable eth0 (1,0)", "enable eth1 (1,0)", "disable eth0 (1,0)", "disable eth1 (1,0)",
                               "check eth0 (1,0)", "check eth1 (1,0)", "free eth0 (1,0)", "free eth1 (1,0)",
                               "preempt eth0 (1,0)", "preempt eth1 (1,0)", "consume eth0 (1,0)", "consume eth1 (1,0)"}));
}

TEST(SwitchTableTraversal, ASwitchTableWithoutALocalAdapterLoadsWithNothingAndStaysNotLoaded) {
    const struct {
        const char* what;
        uint64_t nwid;
        int logical;
    } cases[] = {{"no adapter on its network", 8, 3}, {"logical ids of no adapter", 7, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        n.add(n.table(Switch, 0, c.nwid, {{c.logical, 0}}));
        QvSwitchTable* complete = n.table(Switch, 0, c.nwid, {{c.logical, 0}});
        complete->get_ref("test");
        string msg;
        n.step.localNetworkTables().writeLock();
        EXPECT_EQ(n.step.loadSwitchTable(complete, msg), 0);
        n.step.localNetworkTables().unlock();
        EXPECT_FALSE(complete->isLoaded());
        EXPECT_EQ(n.step.areNetworkTablesLoaded(), 0);
        UnloadSWT unload("u");
        n.step.traverseSwitchTables(unload);
        EXPECT_EQ(n.journal(), V{}) << "no adapter is called";
        complete->rel_ref("test");
    }
}

TEST(SwitchTableTraversal, ARefusedLoadGivesTenWithTheLoadersReasonAndATableOfNoLocalMatchFails) {
    Node n;
    n.fx.write("var/run/quarv/ktb/faults", "refuse_load ib0 windows are in use by the runtime\n");
    n.add(n.table(Switch, 0, 7));
    QvSwitchTable* complete = n.table(Switch, 0, 7);
    QvSwitchTable* stranger = n.table(Switch, 5, 7);
    complete->get_ref("test");
    stranger->get_ref("test");
    LogCapture log(D_ALWAYS);
    string msg;
    n.step.localNetworkTables().writeLock();
    EXPECT_EQ(n.step.loadSwitchTable(complete, msg), 10);
    EXPECT_EQ(std::string(msg.data()), "windows are in use by the runtime");
    string other;
    EXPECT_EQ(n.step.loadSwitchTable(stranger, other), 10);
    n.step.localNetworkTables().unlock();
    EXPECT_NE(std::string(other.data()).find("(5,0) matches no network table of this node"), std::string::npos)
        << other.data();
    EXPECT_NE(log.text().find("Load switch table failed for step tnode.4.0, reason windows are in use by the "
                              "runtime.\n"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(complete->isLoaded());
    EXPECT_EQ(n.journal(), V{"load adapter=ib0 window=0,1 entries=2"});
    complete->rel_ref("test");
    stranger->rel_ref("test");
}

TEST(SwitchTableTraversal, LoadStopsTheTraversalOnlyWhenTheAdapterRequiresAllTables) {
    Node n;
    n.fx.write("var/run/quarv/ktb/faults", "refuse_load * refused\n");
    // Two switch tables: the first refusal stops there.
    n.add(n.table(Switch, 0, 7));
    n.add(n.table(Switch, 1, 7));
    LoadSWT load("l");
    EXPECT_EQ(n.step.traverseSwitchTables(load), n.ib0);
    EXPECT_EQ(load._status, 1);
    EXPECT_EQ(load.allSwitchTablesRequired, 1);
    EXPECT_EQ(n.journal().size(), 1u);
    // A plain adapter does not require them: the traversal goes on.
    struct Refusing : RecAdapter {
        Refusing() : RecAdapter("eth9") {}
        int loadSwitchTable(Step&, QvSwitchTable* t, string&) override { return rec("load", t, 3); }
    } refusing;
    QvSwitchTable* t = n.table(Ethernet, 2, 7);
    t->get_ref("test");
    LoadSWT plain("p");
    EXPECT_EQ(plain(&refusing, &n.step, t), 1);
    EXPECT_EQ(plain._status, 3);
    EXPECT_EQ(plain.allSwitchTablesRequired, 0);
    EXPECT_EQ(plain.seen_protocols.size(), 1);
    EXPECT_EQ(plain.protocol_successfully_loaded[0], 0);
    EXPECT_EQ(plain(n.eth0, &n.step, t), 1);
    EXPECT_EQ(plain.seen_protocols.size(), 1) << "one entry per protocol";
    EXPECT_EQ(plain.protocol_successfully_loaded[0], 1);
    t->rel_ref("test");
}

TEST(SwitchTableTraversal, AnMlx4DriverGivesTheTableTheSavedNetworkId) {
    const struct {
        const char* what;
        std::vector<std::pair<int, int>> at;
        uint64_t saved;
    } cases[] = {{"mlx4_0 on ib0", {{3, 0}}, 99}, {"another driver on ib1", {{4, 0}}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        n.add(n.table(Switch, 0, 7, c.at));
        QvSwitchTable* complete = n.table(Switch, 0, 7, c.at);
        complete->get_ref("test");
        LogCapture log(D_FULLDEBUG);
        string msg;
        n.step.localNetworkTables().writeLock();
        EXPECT_EQ(n.step.loadSwitchTable(complete, msg), 0) << msg.data();
        n.step.localNetworkTables().unlock();
        EXPECT_EQ(complete->savedNwid, c.saved);
        EXPECT_EQ(log.text().find(": nwid = 7, saved nwid = 99.\n") != std::string::npos, c.saved != 0)
            << log.text();
        complete->rel_ref("test");
    }
}

TEST(SwitchTableTraversal, NewTablesTakeTheKindOfTheirNetwork) {
    const struct {
        int version;
        uint64_t nwid;
        bool us;
        const char* kind;
        int sized;
    } cases[] = {
        {219, 7, true, "QvSwitchTable", 0},    {220, 9, true, "QvSwitchTableHFI", 6}, {220, 9, false, "QvSwitchTableIP", 6},
        {220, 7, true, "QvSwitchTableIB", 6},  {220, 7, false, "QvSwitchTableIP", 6}, {220, 8, true, "QvSwitchTableIP", 6},
    };
    Node n;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.nwid) + (c.us ? " US" : " IP"));
        n.step.oldestQVVersion(c.version);
        QvSwitchTable* t = n.step.createNewSwitchTable(6, c.nwid, c.us);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->type_name(), c.kind);
        EXPECT_EQ(t->totalTasks(), c.sized);
        delete t;
    }
    EXPECT_EQ(n.step.getAdapterType(7), 32);
    EXPECT_EQ(n.step.getAdapterType(9), 1);
    EXPECT_EQ(n.step.getAdapterType(8), -1);
}

TEST(SwitchTableTraversal, DisableStopsAtItsFirstFailureAndEnableGoesOn) {
    Node n;
    for (int ctx = 0; ctx < 3; ++ctx) n.add(n.table(Ethernet, ctx, 7));
    n.eth0->fail_disable = "(0,0)";
    DisableSWT disable("d");
    EXPECT_EQ(n.step.traverseSwitchTables(disable), n.eth0);
    EXPECT_EQ(calls.take(), V{"disable eth0 (0,0)"}) << "the other two tables are untouched";
    struct FailingEnable : RecAdapter {
        FailingEnable() : RecAdapter("eth7") {}
        int actSwitchTable(QvSwitchTable& t, CSS_ACTION) override { return rec("enable", &t, 2); }
    } failing;
    QvSwitchTable* t = n.table(Ethernet, 4, 7);
    t->get_ref("test");
    LogCapture log(D_ALWAYS);
    EnableSWT enable("resume here");
    EXPECT_EQ(enable(&failing, &n.step, t), 1);
    EXPECT_EQ(enable(n.eth0, &n.step, t), 1);
    EXPECT_EQ(enable.rc, 2) << "a later success keeps the failure";
    EXPECT_NE(log.text().find("resume here enable FAILED for tnode.4.0 on adapter eth7.\n"), std::string::npos);
    t->rel_ref("test");
}

// A switch adapter that answers scripted preemption states.
struct ScriptedAdapter : QvSwitchAdapter {
    ScriptedAdapter() : QvSwitchAdapter("ibx") {}
    std::vector<int> states;
    int asked = 0;
    int actSwitchTable(QvSwitchTable&, CSS_ACTION) override {
        ++asked;
        return states.empty() ? 2 : states[std::min<size_t>(asked - 1, states.size() - 1)];
    }
};

std::vector<long> sleeps;
void recordSleep(long usec) { sleeps.push_back(usec); }
int timeoutSeconds = 60;
int testTimeout() { return timeoutSeconds; }

TEST(SwitchTableTraversal, PreemptStateWaitsHalfASecondThenDoublesUpToEight) {
    StartdStep::preemptStateSleep = recordSleep;
    StartdStep::preemptStateTimeout = testTimeout;
    const struct {
        const char* what;
        bool user_space;
        int request;
        std::vector<int> states;
        int timeout;
        int rc;
        int asked;
        std::vector<long> waits;
    } cases[] = {
        {"IP table", false, 6, {2}, 60, 0, 0, {}},
        {"preempted while preempting", true, 6, {3}, 60, 0, 1, {}},
        {"running while resuming", true, 7, {0}, 60, 0, 1, {}},
        {"resumed while resuming", true, 7, {1}, 60, 0, 1, {}},
        {"time-out of 0 s", true, 6, {2}, 0, -2, 1, {500000}},
        {"preempted while resuming waits", true, 7, {3, 3, 0}, 60, 0, 3, {500000, 1000000}},
        {"failure state 4", true, 6, {2, 4}, 60, -1, 2, {500000}},
        {"failure state 6", true, 7, {6}, 60, -1, 1, {}},
        {"the waits", true, 6, {2, 2, 2, 2, 2, 2, 2, 3}, 60, 0, 8,
         {500000, 1000000, 2000000, 4000000, 8000000, 8000000, 8000000}},
        {"beyond the limit", true, 6, {2}, 10, -2, 5, {500000, 1000000, 2000000, 4000000, 8000000}},
    };
    Node n;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sleeps.clear();
        timeoutSeconds = c.timeout;
        ScriptedAdapter a;
        a.states = c.states;
        QvSwitchTable* t = n.table(Switch, 0, 7);
        t->get_ref("test");
        t->isUserSpace = c.user_space;
        EXPECT_EQ(n.step.queryPreemptState(&a, t, c.request), c.rc);
        EXPECT_EQ(a.asked, c.asked);
        EXPECT_EQ(sleeps, c.waits);
        t->rel_ref("test");
    }
    StartdStep::preemptStateSleep = [](long) {};
    timeoutSeconds = 60;
}

TEST(SwitchTableTraversal, ClearingKeepsTheLocalTablesOnlyForAMigration) {
    Node n;
    n.add(n.table(Switch, 0, 7));
    n.add(n.table(Switch, 1, 7));
    auto* kept = new QvSwitchTableList;
    n.step.addChildSaveTables(kept);
    kept->insertNetworkTable(n.table(Switch, 2, 7));
    n.step.networkTables().insertNetworkTable(n.table(Switch, 3, 7));
    n.step.clearNetworkTableList(true);
    EXPECT_EQ(n.step.localNetworkTables().size(), 2);
    EXPECT_EQ(n.step.switchTableCount(), 0);
    EXPECT_EQ(n.step.networkTables().size(), 0);
    EXPECT_EQ(kept->size(), 0) << "the list itself stays";
    UnloadSWT unload("u");
    EXPECT_EQ(n.step.traverseSwitchTables(unload), nullptr);
    EXPECT_EQ(n.journal(), V{}) << "a traversal sees no table until the count is set again";
    n.step.clearNetworkTableList(false);
    EXPECT_EQ(n.step.localNetworkTables().size(), 0);
    EXPECT_EQ(n.step.check_adapter_windows(), -1);
}

TEST(SwitchTableTraversal, CountOfTablesFromTheUsagesAndNothingToUnloadWithoutThem) {
    Node n;
    EXPECT_EQ(n.step.countNTBLs(), 0);
    LogCapture log(D_DAEMON);
    n.step.unloadSwitchTables();
    n.step.releaseAdapterResources();
    EXPECT_EQ(log.text().find("Unloading network tables"), std::string::npos);
    EXPECT_EQ(log.text().find("Freeing adapter resources"), std::string::npos);
    EXPECT_EQ(n.journal(), V{});
    EXPECT_EQ(calls.take(), V{});
    auto* named = new QvNetworkUsage;
    named->setNetworkId(7);
    named->setInstances(2);
    auto* any = new QvNetworkUsage;
    any->setNetworkId(0);
    any->setInstances(3);
    n.step.addNetworkUsage(named);
    n.step.addNetworkUsage(any);
    n.step.numberOfNetworks(2);
    EXPECT_EQ(n.step.countNTBLs(), 2 + 3 * 2);
}

TEST(SwitchTableTraversal, AdapterTypeKeepsTheLastMatchAndLooksAgainWhileNoneMatched) {
    Node n;
    EXPECT_EQ(n.step.adapterType(), -1);
    EXPECT_EQ(n.step.stepAdapter(), nullptr);
    n.add(n.table(Switch, 0, 7, {{3, 0}, {4, 1}}));
    EXPECT_EQ(n.step.adapterType(), 32);
    EXPECT_EQ(n.step.stepAdapter(), n.ib1) << "the last match wins";
    n.add(n.table(Switch, 1, 9, {{5, 0}}));
    EXPECT_EQ(n.step.adapterType(), 32) << "kept once found";
}

TEST(SwitchTableTraversal, FreeGivesTheWindowsBackAndConsumeTakesThem) {
    Node n;
    n.add(n.table(Switch, 0, 7, {{3, 0}, {3, 1}}));
    ASSERT_EQ(n.ib0->windowIds().takeId(0), 1);
    ASSERT_EQ(n.ib0->windowIds().takeId(1), 1);
    n.step.releaseAdapterResources();
    EXPECT_EQ(n.ib0->windowIds().availableCount(), 4);
    // A restarted step consumes its windows again: no other step gets them.
    ConsumeSWT consume("c");
    EXPECT_EQ(n.step.traverseSwitchTables(consume), nullptr);
    EXPECT_EQ(consume.rc, 0);
    EXPECT_EQ(n.ib0->windowIds().availableCount(), 2);
    EXPECT_EQ(n.ib0->windowIds().takeId(1), 0);
    EXPECT_EQ(n.journal(), (V{"free adapter=ib0 window=0,1", "consume adapter=ib0 window=0,1"}));
}

TEST(SwitchTableTraversal, AFailedUnloadMarksTheWindowsBadAndTellsTheDaemonOnTheLayersThread) {
    Node n;
    n.fx.write("var/run/quarv/ktb/faults", "fail_unload ib0\n");
    n.startd.swtblErrorReported = 1;  // no action, mail or drain here
    n.add(n.table(Switch, 0, 7, {{3, 0}, {4, 1}}));
    ASSERT_EQ(n.ib0->windowIds().takeId(0), 1);
    n.step.unloadSwitchTables();
    QvAdapterEvents::flush();
    EXPECT_EQ(Startd::get_bad_adapters_size(), 1);
    EXPECT_EQ(n.ib0->windowIds().badCount(), 1);
    EXPECT_EQ(n.ib0->isReady(), 0);
    EXPECT_EQ(n.ib1->windowIds().badCount(), 0) << "ib1's unload went through";
    EXPECT_EQ(n.journal(), (V{"unload adapter=ib0 window=0", "unload adapter=ib1 window=1"}));
    // The next refresh finds it ready: a recovery.
    string msg;
    n.ib0->record_status(msg);
    QvAdapterEvents::flush();
    EXPECT_EQ(Startd::get_bad_adapters_size(), 0);
}

// A step whose processes and WLM class are left alone, on a loader at 1200.
class WindowStep : public StartdStep {
public:
    int processTrackingState(int) override { return 0; }
    int processTrackingSuspend(int) override { return 0; }
    int processTrackingResume() override { return 0; }
    bool wlmInUse() override { return false; }
    unsigned ktbApiVersion() override { return ktb; }
    int ignoreWallClock() override { return 0; }
    int monitorWallClock() override { return 0; }
    int endpointsPerTask() override { return endpoints; }
    void stopErrorMail() override { ++mails; }
    void resumeErrorMail() override { ++mails; }
    int mails = 0;
    unsigned ktb = 1200;
    int endpoints = 1;
    Status own_status;
};

TEST(SwitchTableTraversal, StopAndResumeActOnTheFirstTablesWindowsAndWaitForTheirState) {
    StartdStep::preemptStateSleep = [](long) {};
    StartdStep::preemptStateTimeout = [] { return 60; };
    Node n;
    n.fx.write("var/run/quarv/ktb/faults", "preempt_states ib1 2 3\n");
    WindowStep s;
    s.id(string("tnode.4.0"));
    s.own_status.state(Status::STATE_RUNNING);
    s.status(&s.own_status);
    QvSwitchTable* t = n.table(Switch, 0, 7, {{4, 2}, {4, 3}});
    s.localNetworkTables().insertNetworkTable(t);
    s.switchTableCount(1);
    EXPECT_EQ(s.stop(18), StartdStep::SUCCESS);
    EXPECT_EQ(s.adapterType(), 32);
    EXPECT_EQ(s.resume(), StartdStep::SUCCESS);
    EXPECT_EQ(n.journal(), (V{"disable adapter=ib1 window=2,3", "check_for_disable adapter=ib1 window=2,3",
                              "check_for_disable adapter=ib1 window=2,3", "enable adapter=ib1 window=2,3",
                              // 2 and then 3 while resuming: it waits for the window's own state.
                              "check_for_disable adapter=ib1 window=2,3", "check_for_disable adapter=ib1 window=2,3",
                              "check_for_disable adapter=ib1 window=2,3"}));
    // A state that never comes fails the stop with the windows' failure.
    n.fx.write("var/run/quarv/ktb/faults", "preempt_states ib1 4\n");
    EXPECT_EQ(s.mails, 0);
    EXPECT_EQ(s.stop(18), StartdStep::FAIL_WIN);
    EXPECT_EQ(s.mails, 1);
    s.clearNetworkTableList(false);
    s.status(nullptr);
}

TEST(SwitchTableTraversal, TwoEndPointsNeedALoaderAtTwelveHundred) {
    const struct {
        int endpoints;
        unsigned ktb;
        bool refused;
    } cases[] = {{2, 1100, true}, {4, 1199, true}, {2, 1200, false}, {1, 1100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.endpoints) + " at " + std::to_string(c.ktb));
        WindowStep s;
        s.id(string("tnode.9.0"));
        s.endpoints = c.endpoints;
        s.ktb = c.ktb;
        LogCapture log(D_ALWAYS);
        const int rc = s.initialize();
        const std::string line = "virtual int StartdStep::initialize():Endpoints = " + std::to_string(c.endpoints) +
                                 " is not supported with KTB version = " + std::to_string(c.ktb) +
                                 ". Step tnode.9.0 will be REJECTED.\n";
        EXPECT_EQ(log.text().find(line) != std::string::npos, c.refused) << log.text();
        if (c.refused) {
            EXPECT_EQ(rc, 1);
        }
    }
}

}  // namespace
