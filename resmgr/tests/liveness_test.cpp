// The liveness pass against machine records set up directly: which silent
// schedds, startds and region managers it marks down, what it leaves alone,
// and what it tells the forwarding, the registered schedulers and RAS. Each
// record's time stamps are set relative to the current time; the pass is
// called with a chosen interval.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SpoolTestKit.h"
#include "config/QvAdapter.h"
#include "config/QvCluster.h"
#include "config/QvRegion.h"
#include "fwork/RASModule.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "thread/tests/LogCapture.h"

namespace {

constexpr int Interval = 30;
constexpr uint32_t CONNECTED = ResMgrMachine::CONNECTED;
constexpr uint32_t SCHEDD_UP = ResMgrMachine::SCHEDD_UP;
constexpr uint32_t STARTD_UP = ResMgrMachine::STARTD_UP;
constexpr uint32_t REGMGR_UP = ResMgrMachine::REGMGR_UP;
constexpr uint32_t SCHEDD = SCHEDD_UP | CONNECTED;

int now() { return static_cast<int>(time(nullptr)); }

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The daemon in process; its orphan check counts and never finds the parent gone.
class Daemon : public ResMgrDaemon {
public:
    ~Daemon() override { stopTimers(); }
    int orphan_checks = 0;

protected:
    bool parentGone() override {
        ++orphan_checks;
        return false;
    }
};

// The records a test makes. At its end they leave the configuration, so that
// no later pass of this process selects them.
class Machines {
public:
    ~Machines() {
        for (ResMgrMachine* m : made) m->setConfigCount(QvConfig::global_config_count.load() - 1);
    }
    ResMgrMachine* operator()(const std::string& name, uint32_t flags, int silent, PowerStates power = PowerWorking) {
        auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr) << name;
        // A record of an earlier run of the test starts afresh.
        m->setConfigCount(QvConfig::global_config_count.load());
        m->machine_list_of_this_region.destroy();
        m->my_region_manager = nullptr;
        m->status_flags = flags;
        m->set_time_stamp(now() - silent);
        m->PowerFlags(power);
        made.push_back(m);
        return m;
    }

private:
    std::vector<ResMgrMachine*> made;
};

// The age the pass computed for a machine, from its trace line; -1 when the
// pass did not look at it.
int loggedAge(const std::string& text, const std::string& name) {
    const std::string head = "DEBUG resd_machine " + name + " current time - time_stamp ";
    const size_t at = text.find(head);
    if (at == std::string::npos) return -1;
    return std::stoi(text.substr(at + head.size()));
}

TEST(Liveness, TheTimersActionChecksTheParentThenPassesWithTheIntervalInSeconds) {
    Daemon d;
    d.monitor_thread.update_interval(2500);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    d.monitor_thread.IntervalAction();
    d.monitor_thread.update_interval(0);
    EXPECT_GE(d.orphan_checks, 1);
    EXPECT_TRUE(has(log.text(), "Entering Monitor Machines interval - 2 secs \n")) << log.text();
}

TEST(Liveness, WithoutRegionsSilentDaemonsGoDownAfterOneInterval) {
    struct Case {
        const char* name;
        uint32_t flags;
        int silent;  // seconds since the last report
        PowerStates power;
        uint32_t after;  // the flags after the first pass
        bool energy;     // left up for its power state
    } cases[] = {
        {"lv-boundary", STARTD_UP, Interval, PowerWorking, STARTD_UP, false},
        {"lv-past", STARTD_UP, Interval + 1, PowerWorking, 0, false},
        {"lv-unknown-power", STARTD_UP, Interval + 1, PowerUnknown, 0, false},
        {"lv-error-power", STARTD_UP, Interval + 1, PowerError, 0, false},
        {"lv-auto-s3", STARTD_UP, Interval + 1, PowerAutoS3, STARTD_UP, true},
        {"lv-manual-s3", STARTD_UP, Interval + 1, PowerManualS3, STARTD_UP, true},
        {"lv-to-s3", STARTD_UP, Interval + 1, PowerStateW2S, STARTD_UP, true},
        {"lv-from-s3", STARTD_UP, Interval + 1, PowerStateS2W, STARTD_UP, true},
        // The schedd's reports keep the shared time stamp fresh.
        {"lv-shared", SCHEDD | STARTD_UP, 5, PowerWorking, SCHEDD | STARTD_UP, false},
        {"lv-schedd", SCHEDD, Interval + 1, PowerWorking, 0, false},
        // The schedd goes first and stamps the machine: the startd waits.
        {"lv-both", SCHEDD | STARTD_UP, Interval + 1, PowerWorking, STARTD_UP, false},
        {"lv-idle", 0, 100000, PowerWorking, 0, false},
    };
    Daemon d;
    Machines machines;
    std::string text;
    // The boundary is exact only when the clock does not tick between the
    // set-up and the pass: set up again when it did.
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const Case& c : cases) machines(c.name, c.flags, c.silent, c.power);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        d.monitor_machines(Interval);
        text = log.take();
        if (loggedAge(text, "lv-boundary") == Interval) break;
    }
    ASSERT_EQ(loggedAge(text, "lv-boundary"), Interval) << text;
    const int after_pass = now();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(c.name));
        const std::string name = c.name;
        EXPECT_EQ(m->status_flags, c.after);
        const bool startd_down = (c.flags & STARTD_UP) && !(c.after & STARTD_UP);
        const bool schedd_down = (c.flags & SCHEDD_UP) && !(c.after & SCHEDD_UP);
        EXPECT_EQ(has(text, "Startd on machine " + name + " is down\n"), startd_down);
        EXPECT_EQ(has(text, "Send QVR_MACHINE_DOWN_EVENT for machine " + name + " to all registered processes.\n"),
                  startd_down);
        if (startd_down) {
            EXPECT_EQ(m->startd_state(), "Down");
        }
        EXPECT_EQ(has(text, "Schedd on machine " + name + " is down\n"), schedd_down);
        if (schedd_down) {
            EXPECT_EQ(m->get_schedd_state(), scheddDown);
            EXPECT_GE(m->get_time_stamp(), after_pass - 1);
        }
        const std::string energy = "Energy: void ResMgrDaemon::monitor_machines(int): leave " + name +
                                   " status as STARTD_UP with power state " + std::to_string(c.power) + ".\n";
        EXPECT_EQ(count(text, energy), c.energy ? 1 : 0);
    }
    // Startds went down: the forwarding is asked a second time.
    EXPECT_EQ(count(text, "need_update flag is set to 1.\n"), 2);

    // The next pass: the exempt startds are logged again, the startd of
    // lv-both is not yet silent.
    {
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        d.monitor_machines(Interval);
        text = log.take();
    }
    for (const Case& c : cases) {
        if (c.energy) {
            EXPECT_EQ(count(text, "leave " + std::string(c.name) + " status as STARTD_UP"), 1) << c.name;
        }
    }
    auto* both = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine("lv-both"));
    EXPECT_EQ(both->status_flags, STARTD_UP);
    EXPECT_FALSE(has(text, "Startd on machine lv-both is down\n"));

    // Once the stamp of the schedd's marking is an interval old, it goes.
    both->set_time_stamp(both->get_time_stamp() - Interval - 1);
    {
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        d.monitor_machines(Interval);
        text = log.take();
    }
    EXPECT_EQ(both->status_flags, 0u);
    EXPECT_TRUE(has(text, "Startd on machine lv-both is down\n"));
}

TEST(Liveness, ConnectedWithoutScheddUpIsSelectedEveryPassAndChangesNothing) {
    Daemon d;
    Machines machines;
    ResMgrMachine* conn = machines("lv-conn-only", CONNECTED, Interval + 1);
    ResMgrMachine* fresh = machines("lv-conn-fresh", SCHEDD | STARTD_UP, 1);
    // Not of the latest configuration: never selected, whatever it holds.
    ResMgrMachine* stale = machines("lv-stale", SCHEDD | STARTD_UP | REGMGR_UP, 100000);
    stale->setConfigCount(QvConfig::global_config_count.load() - 1);
    const int stamp = conn->get_time_stamp();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_LOCK);
        d.monitor_machines(Interval);
        const std::string text = log.take();
        EXPECT_EQ(conn->status_flags, CONNECTED);
        EXPECT_EQ(conn->get_time_stamp(), stamp);
        EXPECT_EQ(fresh->status_flags, SCHEDD | STARTD_UP);
        EXPECT_EQ(stale->status_flags, SCHEDD | STARTD_UP | REGMGR_UP);
        EXPECT_FALSE(has(text, "DEBUG resd_machine lv-stale "));
        EXPECT_FALSE(has(text, " is down\n")) << text;
        EXPECT_TRUE(has(text, "Queues lock in monitor_machines"));
        EXPECT_EQ(count(text, "need_update flag is set to 1.\n"), 1);
    }

    // With nothing silent the pass ends after the selection.
    conn->status_flags = 0;
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_LOCK);
    d.monitor_machines(Interval);
    const std::string text = log.take();
    EXPECT_FALSE(has(text, "Queues lock in monitor_machines"));
    EXPECT_FALSE(has(text, "need_update flag is set to 1.\n"));
}

// A cluster with regions, installed as the process's for the test.
class Regions {
public:
    explicit Regions(SocketFamily family) : previous(QvConfig::this_cluster) {
        cluster.internalDaemonSocketFamily(family);
        QvConfig::this_cluster = &cluster;
    }
    ~Regions() { QvConfig::this_cluster = previous; }
    void add(const char* name, const char* active) {
        auto* r = new QvRegion(name);
        r->set_activeRegMgr(active);
        cluster.addRegion(r);
    }
    std::string active(const char* name) {
        QvRegion* r = cluster.getRegion(name);
        if (r == nullptr) return "(no region)";
        string a;
        r->get_activeRegMgr(a);
        r->rel_ref(nullptr);
        return a.data();
    }

private:
    QvCluster cluster{"lv-cluster"};
    QvCluster* previous;
};

QvAdapter* adapter(const char* name, const char* ipv4, const char* ipv6, HeartbeatStatus_t hb) {
    auto* a = new QvAdapter(name);
    a->setInterfaceAddress(ipv4);
    a->setInterfaceAddressIpv6(ipv6);
    a->setAdapterHeartbeatStatusValue(hb);
    return a;
}

void serve(ResMgrMachine* manager, ResMgrMachine* m) {
    manager->machine_list_of_this_region.insert_last(m);
    m->my_region_manager = manager;
}

TEST(Liveness, ASilentRegionManagerTakesItsStartdsAndTheRegionsAdaptersDown) {
    for (bool ras_on : {true, false}) {
        SCOPED_TRACE(ras_on);
        const std::string s = ras_on ? "-ras" : "";
        auto n = [&](const char* base) { return std::string(base) + s; };
        rmtest::TempDir dir;
        const std::string ras_path = dir.file("RM.RAS");
        std::shared_ptr<RASModule> ras;
        if (ras_on) {
            ras = std::make_shared<RASModule>(ras_path.c_str(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
            ras->setEnable(true);
            RASModule::setDefRASModule(ras);
        }
        Regions regions(AfInet6);
        regions.add("r1", n("lv-rm1").c_str());
        regions.add("r2", "lv-successor");
        regions.add("r3", "None");
        regions.add("r4", n("lv-rm5").c_str());
        Daemon d;
        Machines machines;
        auto in = [](ResMgrMachine* m, const char* region) {
            m->setMyRegion(region);
            return m;
        };
        const int silent = 100000;
        // r1's active manager, silent; it served n1 and n2.
        ResMgrMachine* rm1 = in(machines(n("lv-rm1"), REGMGR_UP, 0), "r1");
        rm1->set_regmgr_time_stamp(now() - Interval - 1);
        ResMgrMachine* n1 = in(machines(n("lv-n1"), STARTD_UP, silent), "r1");
        ResMgrMachine* n2 = in(machines(n("lv-n2"), STARTD_UP, 0), "r1");
        // Silent, but with regions only its region manager takes it down.
        ResMgrMachine* n3 = in(machines(n("lv-n3"), STARTD_UP, silent), "r1");
        serve(rm1, n1);
        serve(rm1, n2);
        // A silent manager that no longer serves r2; it served n4.
        ResMgrMachine* rm2 = in(machines(n("lv-rm2"), REGMGR_UP, 0), "r2");
        rm2->set_regmgr_time_stamp(now() - Interval - 1);
        ResMgrMachine* n4 = in(machines(n("lv-n4"), STARTD_UP, silent), "r2");
        serve(rm2, n4);
        // Schedds are watched with regions too.
        ResMgrMachine* n7 = in(machines(n("lv-n7"), SCHEDD | STARTD_UP, Interval + 1), "r2");
        // r3 was left without a manager before; its manager is fresh.
        ResMgrMachine* rm3 = in(machines(n("lv-rm3"), REGMGR_UP, 0), "r3");
        rm3->set_regmgr_time_stamp(now() - 1);
        ResMgrMachine* n5 = in(machines(n("lv-n5"), STARTD_UP, 0), "r3");
        // r4's active manager, silent, that served nobody.
        ResMgrMachine* rm5 = in(machines(n("lv-rm5"), REGMGR_UP, 0), "r4");
        rm5->set_regmgr_time_stamp(now() - Interval - 1);
        // Regions the cluster lacks.
        ResMgrMachine* rm4 = in(machines(n("lv-rm4"), REGMGR_UP, 0), "lost");
        rm4->set_regmgr_time_stamp(now() - Interval - 1);
        ResMgrMachine* n6 = in(machines(n("lv-n6"), STARTD_UP, 0), "nowhere");

        // n1's adapters: the daemons' family is IPv6.
        QvAdapter* v6 = adapter("v6", "", "fe80::1", HB_UP);
        QvAdapter* v4only = adapter("v4only", "10.0.0.1", "", HB_UP);
        auto* agg = new QvAggregateAdapter("agg");
        QvAdapter* member = adapter("member", "", "fe80::2", HB_UNKNOWN);
        QvAdapter* member_down = adapter("member-down", "", "fe80::3", HB_REGION_DOWN);
        agg->managedAdapters().add(member);
        agg->managedAdapters().add(member_down);
        n1->addAdapter(v6);
        n1->addAdapter(v4only);
        n1->addAdapter(agg);
        QvAdapter* n4_adapter = adapter("n4", "", "fe80::4", HB_UP);
        n4->addAdapter(n4_adapter);
        QvAdapter* n5_adapter = adapter("n5", "", "fe80::5", HB_UP);
        n5->addAdapter(n5_adapter);

        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        d.monitor_machines(Interval);
        const std::string text = log.take();

        EXPECT_EQ(regions.active("r1"), "None");
        EXPECT_EQ(regions.active("r2"), "lv-successor");
        EXPECT_EQ(regions.active("r3"), "None");
        EXPECT_EQ(regions.active("r4"), "None");
        EXPECT_EQ(rm5->status_flags, 0u);
        EXPECT_EQ(rm1->status_flags, 0u);
        EXPECT_EQ(rm2->status_flags, 0u);
        EXPECT_EQ(rm3->status_flags, REGMGR_UP);
        EXPECT_EQ(rm4->status_flags, 0u);
        EXPECT_EQ(n1->status_flags, 0u);
        EXPECT_EQ(n2->status_flags, 0u);
        EXPECT_EQ(n1->startd_state(), "Down");
        EXPECT_EQ(n3->status_flags, STARTD_UP);
        EXPECT_EQ(n4->status_flags, STARTD_UP);
        EXPECT_EQ(n7->status_flags, STARTD_UP);
        EXPECT_EQ(n6->status_flags, STARTD_UP);
        // The region lists stay as they were.
        EXPECT_EQ(rm1->machine_list_of_this_region.count(), 2);
        EXPECT_EQ(n1->my_region_manager, rm1);

        EXPECT_EQ(count(text, "Region manager " + n("lv-rm1") +
                                  " is down, mark all the machines reported by this region manager as down.\n"),
                  1);
        EXPECT_EQ(count(text, "Region manager " + n("lv-rm5") + " is down, mark all"), 1);
        EXPECT_TRUE(has(text, "Startd on machine " + n("lv-n1") + " is down\n"));
        EXPECT_TRUE(has(text, "Startd on machine " + n("lv-n2") + " is down\n"));
        EXPECT_TRUE(has(text, "Schedd on machine " + n("lv-n7") + " is down\n"));
        EXPECT_TRUE(has(text, "Region Manager " + n("lv-rm2") +
                                  " is being marked down, but it is no longer expected to serve as the manager for "
                                  "region r2\n"));
        EXPECT_FALSE(has(text, "Region manager " + n("lv-rm2") + " is down"));
        EXPECT_TRUE(has(text, "Cannot find region data for region 'lost'. Ignored!\n"));
        EXPECT_TRUE(has(text, "Cannot find region data for region 'nowhere'. Ignored!\n"));
        EXPECT_TRUE(has(text, "Setting region manager on " + n("lv-rm2") + " to DOWN\n"));
        EXPECT_FALSE(has(text, "Setting region manager on " + n("lv-rm3")));

        // Adapters with an address of the family go down with the region.
        EXPECT_EQ(v6->adapterHeartbeatStatusValue(), HB_REGION_DOWN);
        EXPECT_EQ(v4only->adapterHeartbeatStatusValue(), HB_UP);
        EXPECT_EQ(member->adapterHeartbeatStatusValue(), HB_REGION_DOWN);
        EXPECT_EQ(member_down->adapterHeartbeatStatusValue(), HB_REGION_DOWN);
        EXPECT_EQ(n5_adapter->adapterHeartbeatStatusValue(), HB_REGION_DOWN);
        EXPECT_EQ(n4_adapter->adapterHeartbeatStatusValue(), HB_UP);
        // Every machine of a region without a manager gets its event, once.
        for (const char* base : {"lv-rm1", "lv-n1", "lv-n2", "lv-n3", "lv-rm3", "lv-n5", "lv-rm5"})
            EXPECT_EQ(count(text, "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine " + n(base) +
                                      " to all registered processes.\n"),
                      1)
                << base;
        for (const char* base : {"lv-rm2", "lv-n4", "lv-n7", "lv-rm4", "lv-n6"})
            EXPECT_FALSE(has(text, "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine " + n(base) + " "))
                << base;
        EXPECT_EQ(count(text, "need_update flag is set to 1.\n"), 2);

        if (ras_on) {
            RASModule::setDefRASModule(nullptr);
            ras.reset();
            std::ifstream file(ras_path);
            std::stringstream got;
            got << file.rdbuf();
            const std::string r = got.str();
            EXPECT_EQ(count(r, "QV001003"), 2) << r;
            EXPECT_TRUE(has(r, "Quarv_region_mgr: Region manager " + n("lv-rm1") +
                                   " is down, marking all the machines reported by this region manager as down."))
                << r;
            EXPECT_TRUE(has(r, "node " + n("lv-rm1"))) << r;
            EXPECT_EQ(count(r, "QV001001"), 2) << r;
            EXPECT_EQ(count(r, "QV001000"), 1) << r;
        } else {
            EXPECT_FALSE(std::ifstream(ras_path).good());
        }
    }
}

TEST(Liveness, MarkingADaemonThatIsNotUpDoesNothing) {
    Daemon d;
    Machines machines;
    ResMgrMachine* m = machines("lv-not-up", CONNECTED | REGMGR_UP, 7);
    m->set_schedd_state(scheddDraining);
    m->set_startd_state("Idle");
    const int stamp = m->get_time_stamp();
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    m->schedd_down();
    m->startd_down();
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(m->status_flags, CONNECTED | REGMGR_UP);
    EXPECT_EQ(m->get_schedd_state(), scheddDraining);
    EXPECT_EQ(m->startd_state(), "Idle");
    EXPECT_EQ(m->get_time_stamp(), stamp);
}

TEST(Liveness, ARegionManagerIsListedOnce) {
    Daemon d;
    auto* a = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine("lv-list-a"));
    auto* b = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine("lv-list-b"));
    for (ResMgrMachine* m : {a, b, a, b, a}) d.region_manager_update(m);
    std::vector<ResMgrMachine*> listed;
    UiList<ResMgrMachine>::cursor_t c = nullptr;
    for (ResMgrMachine* m = d.active_region_manager_list.next(c); m != nullptr;
         m = d.active_region_manager_list.next(c))
        listed.push_back(m);
    EXPECT_EQ(listed, (std::vector<ResMgrMachine*>{a, b}));
}

}  // namespace
