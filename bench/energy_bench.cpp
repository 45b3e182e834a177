// Energy capping and energy tags in process: a monitor cycle with 10,000
// suspended nodes and 10,000 changed records (the cycle, whose accounting
// holds capping_lock, without its writer thread), the writer storing 10,000
// records, the restore of 10,000 records; the tag read over 1,000 tags of
// 10 frequencies and a stale-tag run removing 1,000 tags, on SQLite and on
// PostgreSQL. Reports: the capping lines of a startd report (the readings
// into the records, under capping_lock) for a swarm of 10,000 machines at
// 1,000 reports per second from 4 threads, with a monitor cycle and its real
// writer thread in the middle of the 10 s. Power requests: a 258 suspending
// 1,000 hosts and a 266 for a region of 1,000 nodes, over loopback to the
// daemon's own listener, with the power command's stand-in installed; the
// 258's figure is its round trip less the stand-in's run for the same
// command line (measured alone, in the same state), and no wait sleeps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TxObject.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/AllCommands.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/StreamSecurity.h"
#include "energy/QvEnergyTag.h"
#include "resmgr/EnergyCappingQueue.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "testing/TestDataSource.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PowerClock.h"
#include "util/PrinterToFile.h"
#include "util/SysRoot.h"

namespace {

constexpr int Nodes = 10000;

class BenchResMgr : public ResMgrDaemon {
public:
    ~BenchResMgr() override { stopTimers(); }
    bool startCappingThread(Vector<string>* names) override {
        if (writer) return ResMgrDaemon::startCappingThread(names);
        delete names;
        return true;
    }
    bool writer = false;
    void sendMail(const string&, const string&) override {}
    DBConnection* create_db_connection() override {
        auto* c = new DBConnection();
        const int rc = c->connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
        if (rc != 0 && rc != 1) {
            delete c;
            return nullptr;
        }
        return c;
    }
    TestDataSource src;
};

struct Dir {
    Dir() {
        char tmpl[] = "/tmp/energy-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d ? d : "/tmp";
        Printer::setDefPrinter(new Printer(new PrinterToFile((path + "/RM.log").c_str(), "w"), D_ALWAYS));
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

string nodeName(int i) { return string(("node" + std::to_string(i) + ".example").c_str()); }

void fill(BenchResMgr& d) {
    d._settings.energy_capping = 1e9;
    d._settings.energy_capping_file = "/dev/null";
    d._settings.s3_node_power = 5.0;
    d._settings.non_compute_power = 100.0;
    WRITE_LOCK(d.capping_lock, "bench");
    d.queue_header = &d.updateNodeEnergy("_queue_header", 0, 0, 0)->_energy;
    for (int i = 0; i < Nodes; ++i) d.S3nodelist.insert(nodeName(i));
    RELEASE_LOCK(d.capping_lock, "bench");
}

void BM_MonitorCycle(benchmark::State& state) {
    Dir dir;
    BenchResMgr d;
    fill(d);
    for (auto _ : state) d.capping_monitor();
    state.SetLabel("10,000 suspended nodes, 10,001 changed records a cycle");
}
BENCHMARK(BM_MonitorCycle)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WriterStores(benchmark::State& state) {
    Dir dir;
    BenchResMgr d;
    fill(d);
    d.capping_monitor();
    d.capping_queue = std::make_shared<EnergyCappingQueue>((dir.path + "/QvEngQueue").c_str(), 2, 0600);
    for (auto _ : state) {
        auto* names = new Vector<string>(0, 5);
        for (int i = 0; i < Nodes; ++i) names->insert(nodeName(i));
        {
            std::lock_guard<std::mutex> lk(d.capping_thread_lock);
            ++d.capping_threads_running;
        }
        ResMgrDaemon::EnergyCappingThread(names);
    }
    state.SetLabel("10,000 records");
}
BENCHMARK(BM_WriterStores)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Restore(benchmark::State& state) {
    Dir dir;
    const std::string path = dir.path + "/QvEngQueue";
    {
        BenchResMgr d;
        fill(d);
        d.capping_monitor();
        d.capping_queue = std::make_shared<EnergyCappingQueue>(path.c_str(), 2, 0600);
        auto* names = new Vector<string>(0, 5);
        for (int i = 0; i < Nodes; ++i) names->insert(nodeName(i));
        {
            std::lock_guard<std::mutex> lk(d.capping_thread_lock);
            ++d.capping_threads_running;
        }
        ResMgrDaemon::EnergyCappingThread(names);
        d.cleanUpCappingData();
    }
    for (auto _ : state) {
        BenchResMgr d;
        d.capping_queue = std::make_shared<EnergyCappingQueue>(path.c_str(), 2, 0600);
        d.capping_queue->readEnergyQueue();
        if (d.nodes_energy.size() != static_cast<uint64_t>(Nodes)) state.SkipWithError("not every record came back");
        state.PauseTiming();
        d.cleanUpCappingData();
        state.ResumeTiming();
    }
    state.SetLabel("10,000 records");
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,000 tags of 10 frequencies each, last used long ago.
bool insertTags(const TestDataSource& src, int tags) {
    DBConnection c;
    const int rc = c.connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
    if ((rc != 0 && rc != 1) || DBSchema::install(c) != 0) return false;
    TxObject tx(&c);
    tx.setAutoCommit(false);
    for (int t = 0; t < tags; ++t)
        for (int f = 0; f < 10; ++f) {
            TQVR_EnergyPolicyTag r;
            r.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
            r.energy_tag_name = ("tag" + std::to_string(t)).c_str();
            r.userid = 0;
            r.frequency = 1000 + 100 * f;
            r.clusterID = 4;
            r.job_step_id = "h.1.0";
            r.user_name = "root";
            r.last_used_time = 1000;
            if (tx.insert(r) != 0) return false;
        }
    return tx.commit() == 0;
}

template <bool Postgres>
void BM_ReadAllTags(benchmark::State& state) {
    Dir dir;
    BenchResMgr d;
    d.src = Postgres ? TestDataSource::postgres() : TestDataSource::sqlite();
    if (!d.src.ok() || !insertTags(d.src, 1000)) {
        state.SkipWithError("no database");
        return;
    }
    d._local_cluster_id = 4;
    for (auto _ : state) {
        Vector<QvEnergyTag*> tags = d.readAllETagsFromDB();
        if (tags.size() != 1000) state.SkipWithError("not every tag");
        d.clear_etags(tags);
    }
    state.SetLabel(Postgres ? "1,000 tags x 10 frequencies, PostgreSQL" : "1,000 tags x 10 frequencies, SQLite");
}
BENCHMARK_TEMPLATE(BM_ReadAllTags, false)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_TEMPLATE(BM_ReadAllTags, true)->Unit(benchmark::kMillisecond)->Iterations(5);

template <bool Postgres>
void BM_StaleRun(benchmark::State& state) {
    Dir dir;
    BenchResMgr d;
    d._local_cluster_id = 4;
    d._settings.stale_energy_tag_cleanup = 1;
    for (auto _ : state) {
        state.PauseTiming();
        d.src = Postgres ? TestDataSource::postgres() : TestDataSource::sqlite();
        const bool ok = d.src.ok() && insertTags(d.src, 1000);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("no database");
            return;
        }
        d.manage_stale_tag();
    }
    state.SetLabel(Postgres ? "1,000 stale tags removed, PostgreSQL" : "1,000 stale tags removed, SQLite");
}
BENCHMARK_TEMPLATE(BM_StaleRun, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_TEMPLATE(BM_StaleRun, true)->Unit(benchmark::kMillisecond)->Iterations(1);

using Clock = std::chrono::steady_clock;

double pct(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_ReportCappingLines(benchmark::State& state) {
    Dir dir;
    BenchResMgr d;
    d._settings.energy_capping = 1e9;
    d._settings.energy_capping_file = "/dev/null";
    {
        WRITE_LOCK(d.capping_lock, "bench");
        d.queue_header = &d.updateNodeEnergy("_queue_header", 0, 0, 0)->_energy;
        RELEASE_LOCK(d.capping_lock, "bench");
    }
    std::vector<ResMgrMachine*> swarm;
    for (int i = 0; i < Nodes; ++i) {
        auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(("swarm" + std::to_string(i)).c_str()));
        if (m == nullptr) {
            state.SkipWithError("no machine");
            return;
        }
        m->set_ac_energy(300.0);
        m->set_dc_energy(250.0);
        m->applyCappingReadings(PowerWorking);
        swarm.push_back(m);
    }
    d.capping_queue = std::make_shared<EnergyCappingQueue>((dir.path + "/QvEngQueue").c_str(), 2, 0600);
    d.writer = true;
    d.capping_monitor();
    d.waitForCappingThreads();
    constexpr int Threads = 4, Rate = 1000, Seconds = 10;
    for (auto _ : state) {
        std::vector<std::vector<double>> us(Threads);
        // Reports begun while the monitor held the lock, and while only its writer ran.
        std::vector<std::vector<double>> in_monitor(Threads), in_writer(Threads);
        std::atomic<int> phase{0};
        const Clock::time_point t0 = Clock::now() + std::chrono::milliseconds(50);
        std::vector<std::thread> ts;
        for (int t = 0; t < Threads; ++t)
            ts.emplace_back([&, t] {
                const auto step = std::chrono::microseconds(1000000 * Threads / Rate);
                for (int k = 0; k < Rate * Seconds / Threads; ++k) {
                    std::this_thread::sleep_until(t0 + step * k + std::chrono::microseconds(1000 * t));
                    ResMgrMachine* m = swarm[static_cast<size_t>((k * Threads + t) % Nodes)];
                    const int ph = phase.load();
                    const Clock::time_point a = Clock::now();
                    m->applyCappingReadings(PowerWorking);
                    const double x = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
                    us[static_cast<size_t>(t)].push_back(x);
                    if (ph == 1) in_monitor[static_cast<size_t>(t)].push_back(x);
                    if (ph == 2) in_writer[static_cast<size_t>(t)].push_back(x);
                }
            });
        std::this_thread::sleep_until(t0 + std::chrono::seconds(Seconds / 2));
        const Clock::time_point m0 = Clock::now();
        phase = 1;
        d.capping_monitor();
        phase = 2;
        const double monitor_ms = std::chrono::duration<double, std::milli>(Clock::now() - m0).count();
        d.waitForCappingThreads();
        phase = 0;
        const double writer_ms = std::chrono::duration<double, std::milli>(Clock::now() - m0).count();
        for (std::thread& t : ts) t.join();
        std::vector<double> all, mon, wr;
        for (size_t t = 0; t < Threads; ++t) {
            all.insert(all.end(), us[t].begin(), us[t].end());
            mon.insert(mon.end(), in_monitor[t].begin(), in_monitor[t].end());
            wr.insert(wr.end(), in_writer[t].begin(), in_writer[t].end());
        }
        state.counters["reports"] = static_cast<double>(all.size());
        state.counters["p50_us"] = pct(all, 0.5);
        state.counters["p99_us"] = pct(all, 0.99);
        state.counters["max_us"] = pct(all, 1.0);
        state.counters["monitor_ms"] = monitor_ms;
        state.counters["monitor_writer_ms"] = writer_ms;
        state.counters["in_monitor"] = static_cast<double>(mon.size());
        state.counters["in_monitor_max_us"] = pct(mon, 1.0);
        state.counters["in_writer"] = static_cast<double>(wr.size());
        state.counters["in_writer_max_us"] = pct(wr, 1.0);
    }
    state.SetLabel("10,000 machines, 1,000 reports/s for 10 s, one monitor cycle and its writer");
    d.cleanUpCappingData();
}
BENCHMARK(BM_ReportCappingLines)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The power requests' set-up: a prefix of its own with the stand-in, 1,000
// machines of region "pwr" in 10 machine groups, the daemon listening, and
// peers playing the central manager and this daemon's own queue.
constexpr int PowerHosts = 1000;

class PowerBenchDaemon : public ResMgrDaemon {
public:
    ~PowerBenchDaemon() override { stopTimers(); }
    bool EnergyCappingOn() override { return false; }
};

std::string hostName(int i) { return "pn" + std::to_string(i) + ".pw.bench"; }

struct PowerSetUp {
    PowerSetUp() {
        char tmpl[] = "/tmp/power-bench-XXXXXX";
        const char* r = mkdtemp(tmpl);
        root = r ? r : "/tmp/power-bench";
        Printer::setDefPrinter(new Printer(new PrinterToFile((root + "/RM.log").c_str(), "w"), D_ALWAYS));
        std::filesystem::create_directories(root + "/opt/vantor/bin");
        for (const char* s : {"state", "error", "freeze"}) std::filesystem::create_directories(states() + "/" + s);
        std::filesystem::copy_file(QV_VOLTNODE_BIN, root + "/opt/vantor/bin/voltnode");
        // The peers speak as daemons do: one cluster secret for the process.
        const std::string secret = root + "/secret";
        if (ClusterSecret::create(secret.c_str()) != 0) return;
        setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
        if (StreamSecurity::setupDaemon() != 0) return;
        SysRoot::set(root.c_str());
        setenv("QV_SYSROOT", root.c_str(), 1);
        {
            std::ofstream h(root + "/hosts");
            for (int i = 0; i < PowerHosts; ++i)
                h << "127.1." << i / 250 << "." << 1 + i % 250 << " " << hostName(i) << "\n";
            h << "127.0.0.97 pwcm\n127.0.0.98 pwself\n";
        }
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        d = std::make_unique<PowerBenchDaemon>();
        files = std::make_unique<ConfigFiles>();
        files->config("ADMIN_FILE = Quarv_admin\n");
        std::string admin;
        for (int g = 0; g < 10; ++g) admin += "pwg" + std::to_string(g) + ": type = machine_group\n";
        for (int i = 0; i < PowerHosts; ++i)
            admin += hostName(i) + ": type = machine\n  machine_group = pwg" + std::to_string(i % 10) + "\n";
        files->admin(admin);
        QvConfigReader::install();
        QvConfig cfg;
        if (QvConfigReader::read(cfg) != 1) return;
        for (int i = 0; i < PowerHosts; ++i) {
            QvMachine* m = QvMachine::get_machine(hostName(i).c_str());
            m->setMyRegion("pwr");
            m->set_startd_runs_here(1);
            m->set_schedd_runs_here(0);
            m->set_startd_state("Idle");
            m->set_power_management_policy("all");
            machines.push_back(m);
        }
        d->_s3_support = true;
        ResMgrDaemon::PowerSettings ps;
        d->setPowerSettings(ps);
        const int cport = cm.listenTcp("127.0.0.97");
        Machine* cmm = Machine::get_machine("pwcm");
        cmm->setVersion(238);
        d->setNegotiatorQueue(new MachineStreamQueue("negotiator", cport, AfInet, MachineQueue::QV_TOL), cmm);
        const int sport = self.listenTcp("127.0.0.98");
        Machine* sm = Machine::get_machine("pwself");
        sm->setVersion(238);
        d->setResourceManagerQueue(new MachineStreamQueue("resd", sport, AfInet, MachineQueue::QV_TOL), sm);
        if (cport <= 0 || sport <= 0 || d->check_voltnode() != 1) return;
        d->registerCommands();
        auto* li = new InetListenInfo(0, "power bench");
        if (d->startListener(li) != 0) return;
        port = li->port();
        PowerClock::set(nullptr, [](int) {});
        reset();
    }
    ~PowerSetUp() {
        PowerClock::set(nullptr, nullptr);
        d.reset();
        QvConfigReader::reset();
        QvConfig::this_cluster = nullptr;
        files.reset();
        SysRoot::set(nullptr);
        unsetenv("QV_SYSROOT");
        unsetenv("QV_HOSTS_FILE");
        StreamSecurity::reset();
        unsetenv(StreamSecurity::SecretFileVariable);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string states() const { return root + "/var/lib/voltnode"; }
    // Every node working, in the daemon and in the stand-in.
    void reset() {
        for (QvMachine* m : machines) {
            m->PowerFlags(PowerWorking);
            m->PendingState(false);
        }
        std::error_code ec;
        std::filesystem::remove_all(states() + "/state", ec);
        std::filesystem::create_directories(states() + "/state");
        std::filesystem::remove(states() + "/journal", ec);
    }
    std::string root;
    std::unique_ptr<PowerBenchDaemon> d;
    std::unique_ptr<ConfigFiles> files;
    std::vector<QvMachine*> machines;
    Peer cm, self;
    int port = 0;
};

void BM_PowerMode258(benchmark::State& state) {
    PowerSetUp s;
    if (s.port <= 0) {
        state.SkipWithError("the daemon did not come up");
        return;
    }
    Vector<string> hosts(0, 5);
    for (int i = 0; i < PowerHosts; ++i) hosts.insert(string(hostName(i).c_str()));
    double trip_sum = 0, standin_sum = 0;
    for (auto _ : state) {
        s.reset();
        const Clock::time_point a = Clock::now();
        auto conn = PeerConnection::tcp("127.0.0.1", s.port, "127.0.0.97", 20);
        Outgoing o = Outgoing(ChangePowerModeCmd)
                         .from(QV_XactAPI)
                         .to(QV_XactResd)
                         .version(238)
                         .putInt(QV_XactAPI)
                         .putInt(POWER_SUSPEND)
                         .putInt(PowerHosts);
        for (int i = 0; i < PowerHosts; ++i) o.putString(hostName(i));
        int ok = 0;
        std::string why = "no answer";
        if (conn && conn->send(o)) {
            if (std::optional<BodyReader> r = conn->readRecord()) {
                const int n = r->readInt();
                for (int i = 0; i < n && r->ok(); ++i) {
                    const std::string text = r->readString();
                    if (text.empty()) ++ok;
                    else why = text;
                }
            }
        }
        const double trip = std::chrono::duration<double>(Clock::now() - a).count();
        if (conn) conn->endOfTransmission();
        if (ok != PowerHosts) {
            state.SkipWithError(("not every host was suspended: " + why).c_str());
            break;
        }
        // The stand-in's run alone, from the same state.
        s.reset();
        string nodes, cmd;
        s.d->stripNodeName(hosts, nodes);
        s.d->composeCmdStr(POWER_SUSPEND, nodes, cmd);
        std::map<string, string> failures;
        const Clock::time_point b = Clock::now();
        s.d->ChangePowerState(cmd, POWER_SUSPEND, failures);
        const double standin = std::chrono::duration<double>(Clock::now() - b).count();
        state.SetIterationTime(std::max(0.0, trip - standin));
        trip_sum += trip;
        standin_sum += standin;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["round_trip_ms"] = n > 0 ? 1000 * trip_sum / n : 0;
    state.counters["standin_ms"] = n > 0 ? 1000 * standin_sum / n : 0;
    state.SetLabel("suspend of 1,000 hosts: round trip less the stand-in's run");
}
BENCHMARK(BM_PowerMode258)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

void BM_PowerState266(benchmark::State& state) {
    PowerSetUp s;
    if (s.port <= 0) {
        state.SkipWithError("the daemon did not come up");
        return;
    }
    for (int i = 0; i < PowerHosts; i += 3) s.machines[static_cast<size_t>(i)]->PowerFlags(PowerAutoS3);
    auto conn = PeerConnection::tcp("127.0.0.1", s.port, "127.0.0.98", 20);
    if (!conn) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        if (!conn->send(Outgoing(GetPowerStateCmd).from(QV_XactRegMgr).to(QV_XactResd).putString("pwr"))) {
            state.SkipWithError("not sent");
            break;
        }
        std::optional<BodyReader> r = conn->readRecord();
        if (!r || r->readInt() != PowerHosts) {
            state.SkipWithError("not every node");
            break;
        }
    }
    conn->endOfTransmission();
    state.SetLabel("a region of 1,000 nodes, request to answer on one connection");
}
BENCHMARK(BM_PowerState266)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
