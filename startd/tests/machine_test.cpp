// The local machine: state, classes, the run-policy merge, START, and the
// incremental report's encoding, decoded with the framework's decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SysFixture.h"
#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "sdo/stream/QvStream.h"
#include "startd/CentralRoleNotice.h"
#include "startd/SendContextOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdLockOrder.h"
#include "startd/StartdMachine.h"
#include "job/Status.h"
#include "startd/virt_mem.h"
#include "thread/tests/LogCapture.h"

namespace {

// A startd object with a local machine in a group, its run policy with two
// classes, and fixture files under the system prefix.
struct Node {
    explicit Node(const char* group = "frame1") {
        fx.write("proc/meminfo", SysFixture::meminfo(2048000, 1024000));
        fx.write("proc/stat", "swap 0 0\n");
        fx.write("proc/loadavg", "0.50 0.40 0.30 1/1 1\n");
        virt_mem_reset();
        m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("node-under-test"));
        m->get_ref("test");
        StartdMachine::setLocal(m);
        if (group) {
            g = new QvMachineGroup(group);
            g->get_ref("test");
            m->assign_machine_group(g);
        }
        m->noteMachineGroup();
        gi = new QvMachineGroupInstance;
        gi->set_name(g ? g->generateInstanceName() : string("none"));
        gi->addMember(m);
        m->set_machine_group_instance(gi);
        auto* p = new QvRunpolicy;
        p->set_max_starters(2);
        for (const char* n : {"small", "data_stage"}) {
            auto* c = new QvRunclass(n, p);
            c->set_max_jobs(2);
            p->add_runclass(c);
        }
        m->setCurrentRunpolicy(p);
        m->settings().execute_dir = fx.root.c_str();
        // Keeps the context timer quiet: forced reports are only counted.
        startd.shutting_down = 1;
    }
    ~Node() {
        StartdMachine::setLocal(nullptr);
        m->set_machine_group_instance(nullptr);
        m->assign_machine_group(nullptr);
        m->rel_ref("test");
        if (g) g->rel_ref("test");
        virt_mem_reset();
    }
    QvRunpolicy* policy() { return m->getCurrentRunpolicy(); }

    SysFixture fx;
    Startd startd{1};
    StartdMachine* m = nullptr;
    QvMachineGroup* g = nullptr;
    QvMachineGroupInstance* gi = nullptr;
};

// The attribute numbers of one encoded context, in wire order.
std::vector<int> entriesOf(const datum& d, size_t skip_objects = 0) {
    datum copy;
    copy.dsize = d.dsize;
    copy.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(d.dsize)));
    std::memcpy(copy.dptr, d.dptr, static_cast<size_t>(d.dsize));
    std::vector<int> out;
    {
        QvStream in(&copy, XDR_DECODE);
        in.routeFlag(0x4c000014);
        for (size_t i = 0; i < skip_objects; ++i) {
            Element* e = nullptr;
            if (!Element::route_decode(in, e)) return {-1};
            Element::discard(e);
        }
        int type = 0;
        if (!in.route(type)) return {-2};
        for (;;) {
            int spec = 0;
            if (!in.route(spec)) return {-3};
            if (spec == 0) break;
            out.push_back(spec);
            Element* e = nullptr;
            if (!Element::route_decode(in, e)) return {-4};
            Element::discard(e);
        }
    }
    std::free(copy.dptr);
    return out;
}

std::vector<int> encodeMachine(StartdMachine& m, unsigned route = 0x4c000014) {
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        out.routeFlag(route);
        Element* e = &m;
        EXPECT_TRUE(out.route(e));
        out.endofrecord(TRUE);
    }
    auto got = entriesOf(d);
    std::free(d.dptr);
    return got;
}

TEST(StartdState, FollowsTheRunPolicyAndTheStarterTable) {
    Node n;
    struct Case {
        int max, used;
        const char* state;
    } cases[] = {{0, 1, "None"}, {2, 2, "Busy"}, {2, 1, "Running"}, {2, 0, "Idle"}};
    for (auto c : cases) {
        n.policy()->set_max_starters(c.max);
        n.policy()->set_starters_inuse(c.used);
        string s;
        n.m->getStateInfo(s);
        EXPECT_EQ(s, c.state);
    }
    n.startd.Starters.drain(StarterTable::OTHERS);
    n.m->initState();
    EXPECT_EQ(n.m->startd_state(), "Drain");
}

TEST(StartdMachine, LevelDelayIsSmoothed) {
    Node n;
    double expect[] = {10, 15, 7.5};
    double in[] = {10, 20, 0};
    for (int i = 0; i < 3; ++i) {
        n.m->set_hierarchical_level_delay(in[i]);
        EXPECT_DOUBLE_EQ(n.m->hierarchical_level_delay(), expect[i]);
    }
}

TEST(ClassOrders, DrainAndResumeForceAReport) {
    Node n;
    QvRunclass* small = n.policy()->get_runclass("small");
    QvRunclass* dstg = n.policy()->get_runclass("data_stage");
    auto order = [&](bool drain, std::vector<const char*> names) {
        Vector<string> v(0, 5);
        for (auto* s : names) v.insert(string(s));
        n.startd.Polls = 3;
        if (drain) n.m->drain_class(v);
        else n.m->resume_class(v);
    };
    order(true, {"allclasses"});
    EXPECT_TRUE(small->flags() & QvRunclass::RunclassDrain);
    EXPECT_TRUE(dstg->flags() & QvRunclass::RunclassDrain);
    EXPECT_EQ(n.startd.Polls.load(), 0);
    order(false, {"small", "nosuch"});
    EXPECT_FALSE(small->flags() & QvRunclass::RunclassDrain);
    EXPECT_TRUE(dstg->flags() & QvRunclass::RunclassDrain);
    EXPECT_EQ(n.startd.Polls.load(), 0);
    order(true, {"nosuch"});
    EXPECT_FALSE(small->flags() & QvRunclass::RunclassDrain);
    EXPECT_EQ(n.startd.Polls.load(), 0);
    // An empty list changes nothing and forces nothing.
    order(true, {});
    EXPECT_EQ(n.startd.Polls.load(), 3);
}

TEST(MergeRunpolicy, KeepsRunningAndDrainedClasses) {
    Node n;
    LogCapture log(0x100000);
    QvRunpolicy* old = n.policy();
    old->get_ref("test");
    old->set_starters_inuse(3);
    old->get_runclass("small")->add_flags(QvRunclass::RunclassDrain);
    old->get_runclass("data_stage")->set_starters_inuse(3);
    auto* gone_busy = new QvRunclass("gone_busy", old);
    gone_busy->set_starters_inuse(2);
    gone_busy->set_max_jobs(5);
    old->add_runclass(gone_busy);
    old->add_runclass(new QvRunclass("gone_idle", old));
    auto* other = new QvRunclass("other", old);
    other->set_starters_inuse(4);
    other->add_step(string("h.1.0"));
    old->add_runclass(other);

    auto* nw = new QvRunpolicy;
    nw->set_max_starters(6);
    nw->set_max_dstg_starters(1);
    for (const char* name : {"small", "data_stage", "other"}) {
        auto* c = new QvRunclass(name, nw);
        c->set_max_jobs(2);
        nw->add_runclass(c);
    }
    nw->previous(old);
    n.m->setCurrentRunpolicy(nw);
    n.startd.merge_runpolicy();

    EXPECT_EQ(nw->previous(), nullptr);
    EXPECT_EQ(nw->starters_inuse(), 3);
    EXPECT_TRUE(nw->get_runclass("small")->flags() & QvRunclass::RunclassDrain);
    EXPECT_TRUE(nw->get_runclass("data_stage")->flags() & QvRunclass::RunclassDrainPartially);
    EXPECT_TRUE(nw->get_runclass("other")->flags() & QvRunclass::RunclassDrainPartially);
    EXPECT_EQ(nw->get_runclass("other")->step_list().size(), 1);
    EXPECT_EQ(nw->get_runclass("other")->starters_inuse(), 4);
    QvRunclass* kept = nw->get_runclass("gone_busy");
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->flags() & QvRunclass::RunclassDefunct);
    EXPECT_EQ(kept->max_jobs(), 0);
    EXPECT_EQ(kept->runpolicy(), nw);
    EXPECT_EQ(nw->get_runclass("gone_idle"), nullptr);
    std::string got = log.take();
    EXPECT_NE(got.find("class \"data_stage\" is draining partially(class used starters 3, class max starters 2, "
                       "machine dstg max starters 1).\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("class \"other\" is draining partially(class used starters 4, class max starters 2, machine "
                       "max starters 6).\n"),
              std::string::npos);
    old->rel_ref("test");
}

TEST(Start, JobMatchAndTheForcedReports) {
    Node n;
    {
        LogCapture log(0x1);
        n.policy()->set_start_expr("no_such_thing > 1");
        EXPECT_EQ(n.m->jobMatch(nullptr), 0);
        n.policy()->set_start_expr("F");
        EXPECT_EQ(n.m->jobMatch(nullptr), 0);
        n.policy()->set_start_expr("free_real_memory > 0 && T");
        n.m->memoryRealVirtual();
        EXPECT_EQ(n.m->jobMatch(nullptr), 1);
        std::string got = log.take();
        EXPECT_NE(got.find("JOB_START: Step  Can't evaluate \"START\" expression.\n"), std::string::npos) << got;
        EXPECT_NE(got.find("JOB_START: Step  \"START\" expression returns FALSE.\n"), std::string::npos);
    }
    struct Case {
        const char* start;
        bool poll_only;
        bool forced;
    } cases[] = {{"T", false, false}, {"F", false, true}, {"F", false, false}, {"T", true, false},
                 {"(", false, true},  {"(", false, true}, {"(", true, false}};
    n.m->evaluateLoad();  // the first evaluation skips START
    for (auto c : cases) {
        n.policy()->set_start_expr(c.start);
        n.startd.poll_interval_only = c.poll_only;
        int before = n.startd.forced_updates.load();
        n.m->evaluateLoad();
        EXPECT_EQ(n.startd.forced_updates.load() - before, c.forced ? 1 : 0) << c.start << " poll-only " << c.poll_only;
    }
}

TEST(Report, StateFirstThenChangesInAscendingOrder) {
    Node n;
    n.m->resetChangeBits();
    EXPECT_EQ(encodeMachine(*n.m), std::vector<int>{QV_VarStartdState});

    n.m->set_load_average(2.5);
    n.m->set_disk(77);
    n.m->set_custom_metric(9);
    EXPECT_EQ(encodeMachine(*n.m), (std::vector<int>{QV_VarStartdState, QV_VarCustomMetric, QV_VarDisk,
                                                      QV_VarLoadAverage}));
    // Any other route word carries the whole machine.
    EXPECT_GT(encodeMachine(*n.m, 0x2100001f).size(), 30u);
}

TEST(Report, FullMarkingAndTheFeatureListRule) {
    struct Case {
        const char* group;
        bool feature_list;
    } cases[] = {{"frame1", false}, {"+generated", true}, {nullptr, true}};
    for (auto c : cases) {
        Node n(c.group);
        n.m->setChangeBits();
        std::vector<int> got = encodeMachine(*n.m);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], QV_VarStartdState);
        EXPECT_TRUE(std::is_sorted(got.begin() + 1, got.end()));
        for (int s : {QV_VarArchitecture, QV_VarCustomMetric, QV_VarKeyboardIdle, QV_VarMachineRunpolicy,
                      QV_VarRefreshAdapterList, QV_VarMachineFrequencies, QV_VarStartdRunsHere})
            EXPECT_NE(std::find(got.begin(), got.end(), s), got.end()) << s;
        bool has_fl = std::find(got.begin(), got.end(), QV_VarFeatureList) != got.end();
        EXPECT_EQ(has_fl, c.feature_list) << (c.group ? c.group : "(none)");
    }
}

TEST(Report, ContextClearsBitsAndAFailedInstanceKeepsThem) {
    Node n;
    n.m->reset();
    n.m->setChangeBits();
    n.m->refreshAdapterList(1);
    n.m->refreshMachine(true);
    n.gi->setChangeBits();

    QvMachineGroupInstance::failNextEncode(true);
    {
        LogCapture log(0x1);
        SendContextOutboundTransaction t(1);
        EXPECT_FALSE(t.buffered());
        EXPECT_EQ(t.data().dsize, 0);
        EXPECT_NE(log.take().find("SEND_CONTEXT: Failed to buffer QvMachineGroupInstance portion of machine "
                                  "context.\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(n.m->changeBits().isSet(QV_VarArchitecture));
    EXPECT_EQ(n.m->refreshAdapterList(), 1);

    std::vector<int> first;
    {
        SendContextOutboundTransaction t(1);
        ASSERT_TRUE(t.buffered());
        first = entriesOf(t.data(), 1);
    }
    EXPECT_EQ(first[0], QV_VarStartdState);
    EXPECT_NE(std::find(first.begin(), first.end(), QV_VarArchitecture), first.end());
    EXPECT_FALSE(n.m->changeBits().isSet(QV_VarArchitecture));
    // The next report carries the two cleared refresh flags.
    SendContextOutboundTransaction t2(1);
    EXPECT_EQ(entriesOf(t2.data(), 1),
              (std::vector<int>{QV_VarStartdState, QV_VarRefreshAdapterList, QV_VarMachineRefreshMachine}));
    EXPECT_FALSE(n.m->refreshMachine());
}

TEST(Notices, MarkEverythingAndAskForEnergyByVersion) {
    struct Case {
        CentralRoleNotice::Kind kind;
        int version;
        bool refresh_machine;
        bool energy_request;
    } cases[] = {{CentralRoleNotice::CM, 238, true, false},
                 {CentralRoleNotice::RESD, 230, true, true},
                 {CentralRoleNotice::RESD, 229, true, false},
                 {CentralRoleNotice::REGMGR, 238, false, false}};
    for (auto c : cases) {
        Node n;
        n.startd.setResourceManagerQueue(nullptr, Machine::get_machine("rm-host"));
        n.m->resetChangeBits();
        n.gi->resetChangeBits();
        n.startd.Polls = 4;
        LogCapture log(0x100000);
        CentralRoleNotice::apply(c.kind, string("rm-host"), c.version);
        EXPECT_TRUE(n.m->changeBits().isSet(QV_VarArchitecture));
        EXPECT_EQ(n.m->refreshAdapterList(), 1);
        EXPECT_EQ(n.m->refreshMachine(), c.refresh_machine);
        EXPECT_TRUE(n.gi->changeBits().isSet(QV_VarMachineGroupInstanceName));
        EXPECT_FALSE(n.gi->changeBits().isSet(QV_VarMachineGroupInstanceSwapSpace));
        EXPECT_EQ(n.startd.Polls.load(), 0);
        // The framework's central manager moves with the notice.
        if (c.kind == CentralRoleNotice::CM) {
            EXPECT_EQ(n.startd.centralManagerName(), "rm-host");
        }
        std::string got = log.take();
        EXPECT_EQ(got.find("Query coefficients from resource manager") != std::string::npos, c.energy_request) << c.kind << " " << c.version
                                                                                      << got;
    }
    EXPECT_EQ(StartdLockOrder::violations(), 0);
}

}  // namespace

namespace {

TEST(StartdMachine, TimeStampCountersAndFrequencies) {
    Node n;
    n.m->timeStamp(12345);
    EXPECT_EQ(n.m->startd_enteredstate(), 12345);

    struct Count {
        int state;
        int Startd::*counter;
    } counts[] = {{Status::STATE_PENDING, &Startd::totalJobsReceived},
                  {Status::STATE_SUSPENDED, &Startd::totalJobsSuspended},
                  {Status::STATE_COMPLETED, &Startd::totalJobsCompleted},
                  {Status::STATE_REJECTED, &Startd::totalJobsRejected},
                  {Status::STATE_REMOVED, &Startd::totalJobsRemoved},
                  {Status::STATE_VACATED, &Startd::totalJobsVacated}};
    for (auto c : counts) {
        int before = n.startd.*(c.counter);
        n.startd.incrJobCount(c.state);
        EXPECT_EQ(n.startd.*(c.counter), before + 1) << c.state;
    }
    n.startd.incrJobCount(Status::STATE_SUSPENDED + 1);
    EXPECT_EQ(n.startd.totalJobsReceived + n.startd.totalJobsSuspended + n.startd.totalJobsCompleted +
                  n.startd.totalJobsRejected + n.startd.totalJobsRemoved + n.startd.totalJobsVacated,
              6);

    // A list of the same length with another value is replaced and marked.
    const char* freqs = "sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies";
    n.fx.write(freqs, "2400000 1800000 1200000\n");
    n.m->update_supported_freqs(0);
    ASSERT_EQ(n.m->frequencies().size(), 3);
    n.m->resetChangeBits();
    n.m->update_supported_freqs(0);
    EXPECT_FALSE(n.m->changeBits().isSet(QV_VarMachineFrequencies));
    n.fx.write(freqs, "2400000 1800000 1000000\n");
    n.m->update_supported_freqs(0);
    EXPECT_TRUE(n.m->changeBits().isSet(QV_VarMachineFrequencies));
    EXPECT_EQ(n.m->frequencies()[2], 1000000);
    LogCapture log(0x1);
    n.fx.remove(freqs);
    n.m->update_supported_freqs(0);
    EXPECT_NE(log.take().find("Failed to read availabe CPU frequencies with cpuid=0"), std::string::npos);
    EXPECT_EQ(n.m->frequencies().size(), 3);
}

}  // namespace

namespace {

TEST(Report, ABitSetWhileTheReportWaitsGoesWithItAndLaterOnesWithTheNext) {
    Node n;
    n.m->resetChangeBits();
    n.m->writeLock("test");
    std::vector<int> first;
    std::thread t([&] {
        SendContextOutboundTransaction tx(1);
        first = entriesOf(tx.data(), 1);
    });
    usleep(50000);
    n.m->set_disk(4242);  // the report waits for the lock: it takes this
    n.m->unLock("test");
    t.join();
    EXPECT_EQ(first, (std::vector<int>{QV_VarStartdState, QV_VarDisk}));
    n.m->writeLock("test");
    n.m->set_load_average(9.0);
    n.m->unLock("test");
    SendContextOutboundTransaction next(1);
    EXPECT_EQ(entriesOf(next.data(), 1), (std::vector<int>{QV_VarStartdState, QV_VarLoadAverage}));
}

TEST(StartUp, EveryGroupMemberIsResolved) {
    Node n;
    for (const char* h : {"member-a", "member-b"}) n.g->addMember(QvMachine::get_machine(h));
    n.g->addMember(n.m);
    LogCapture log(0x20000000000ULL);
    Startd::hostnameResolutionThread();
    std::string got = log.take();
    for (const char* h : {"member-a", "member-b"})
        EXPECT_NE(got.find(std::string("resolving ") + h + "\n"), std::string::npos) << got;
    // A member the machine table does not hold is skipped.
    EXPECT_EQ(got.find("resolving node-under-test"), std::string::npos);
    EXPECT_NE(got.find("Exiting\n"), std::string::npos);
    for (const char* h : {"member-a", "member-b", "node-under-test"}) n.g->removeMember(string(h));
}

}  // namespace

#include "api/common/CtlParms.h"
#include "startd/DrainClassInboundTransaction.h"
#include "startd/ResumeClassInboundTransaction.h"

namespace {

// One request record: the parameters (or raw ints), then a handler run.
template <class Handler>
std::string runClassOrder(const std::vector<const char*>* classes) {
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        if (classes) {
            CtlParms p;
            for (auto* c : *classes) p.arguments.insert(string(c));
            Element* e = &p;
            out.route(e);
        } else {
            int junk = 12345;
            out.route(junk);
        }
        out.endofrecord(TRUE);
    }
    LogCapture log(0x1);
    {
        QvStream in(&d, XDR_DECODE);
        Handler h(in, nullptr);
        h.do_command();
    }
    std::free(d.dptr);
    return log.take();
}

TEST(ClassOrders, ThroughTheirTransactions) {
    Node n;
    QvRunclass* small = n.policy()->get_runclass("small");
    std::vector<const char*> all{"allclasses"}, none{};
    runClassOrder<DrainClassInboundTransaction>(&all);
    EXPECT_TRUE(small->flags() & QvRunclass::RunclassDrain);
    std::vector<const char*> one{"small"};
    runClassOrder<ResumeClassInboundTransaction>(&one);
    EXPECT_FALSE(small->flags() & QvRunclass::RunclassDrain);

    struct Case {
        bool drain;
        bool decodable;
        const char* text;
    } cases[] = {
        {true, true, "Startd: No drain class list specified, command not executed.\n"},
        {false, true, "Startd: No resume class list specified, command not executed.\n"},
        {true, false, "Startd: Cannot receive drain class parameters, command not executed.\n"},
        {false, false, "Startd: Cannot receive resume class parameters, command not executed.\n"},
    };
    for (auto c : cases) {
        const std::vector<const char*>* arg = c.decodable ? &none : nullptr;
        std::string got = c.drain ? runClassOrder<DrainClassInboundTransaction>(arg)
                                  : runClassOrder<ResumeClassInboundTransaction>(arg);
        EXPECT_NE(got.find(c.text), std::string::npos) << got;
        EXPECT_FALSE(small->flags() & QvRunclass::RunclassDrain);
    }
}

}  // namespace

#include "startd/RemoveStartdMonitoringOutboundTransaction.h"

namespace {

TEST(RegionManagerQueue, WithoutARegionManagerWhatItGetsIsDropped) {
    Node n;
    LogCapture log(0x1);
    EXPECT_EQ(n.startd.queueRegionalManager(new RemoveStartdMonitoringOutboundTransaction(string("old"))), 0);
    EXPECT_NE(log.take().find("There is no queue to the region manager; transaction 201 is not sent.\n"),
              std::string::npos);
    EXPECT_FALSE(n.startd.regionManagerKnown());
}

}  // namespace

#include "startd/CMnotifyCommand.h"
#include "startd/RESDnotifyCommand.h"
#include "startd/RegMgrNotifyCommand.h"

namespace {

TEST(Notices, RefusedDuringShutdownAndAnUnreadableNameChangesNothing) {
    Node n;
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        out.endofrecord(TRUE);  // no name at all
    }
    QvStream in(&d, XDR_DECODE);
    n.startd.shutting_down = 1;
    EXPECT_NE(CMnotifyCommand(in, nullptr).commandFilter(), 0);
    EXPECT_NE(RESDnotifyCommand(in, nullptr).commandFilter(), 0);
    EXPECT_NE(RegMgrNotifyCommand(in, nullptr).commandFilter(), 0);
    n.startd.shutting_down = 0;
    n.m->resetChangeBits();
    {
        LogCapture log(0x1);
        RegMgrNotifyCommand c(in, nullptr);
        c.do_command();
        EXPECT_NE(log.take().find("REGION_MGR_NOTIFY: Can't receive region manager name from master.\n"),
                  std::string::npos);
    }
    EXPECT_FALSE(n.m->changeBits().any());
    n.startd.shutting_down = 1;
    std::free(d.dptr);
}

TEST(StartdMachine, AnUnresolvableNameLeavesTheSubnetUnset) {
    Node n;
    LogCapture log(0x1);
    n.m->reset();
    EXPECT_NE(log.take().find("StartdMachine: Couldn't resolve hostname node-under-test.\n"), std::string::npos);
    EXPECT_TRUE(n.m->subnet().empty());
    EXPECT_EQ(n.m->real_memory(), 2000);
    EXPECT_EQ(n.m->total_nonpinned_memory, 2000);
}

}  // namespace

namespace {

TEST(StartdMachine, RealMemoryAtTheReset) {
    Node n;
    struct Case {
        long long kb;
        int64_t real_mb;
        long nonpinned_mb;
    } cases[] = {{1536, 2, 2}, {1535, 1, 1}, {300, 16, 16}, {0, 16, 16}, {16384000, 16000, 16000}};
    LogCapture quiet(0);
    for (auto c : cases) {
        n.fx.write("proc/meminfo", SysFixture::meminfo(c.kb, 0));
        virt_mem_reset();
        n.m->reset();
        EXPECT_EQ(n.m->real_memory(), c.real_mb) << c.kb;
        EXPECT_EQ(n.m->total_nonpinned_memory, c.nonpinned_mb) << c.kb;
    }
}

}  // namespace
