// Energy capping and energy tags in process: a monitor cycle with 10,000
// suspended nodes and 10,000 changed records (the cycle, whose accounting
// holds capping_lock, without its writer thread), the writer storing 10,000
// records, the restore of 10,000 records; the tag read over 1,000 tags of
// 10 frequencies and a stale-tag run removing 1,000 tags, on SQLite and on
// PostgreSQL.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base_class/DBConnection.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TxObject.h"
#include "energy/QvEnergyTag.h"
#include "resmgr/EnergyCappingQueue.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/ResMgrDaemon.h"
#include "testing/TestDataSource.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

constexpr int Nodes = 10000;

class BenchResMgr : public ResMgrDaemon {
public:
    ~BenchResMgr() override { stopTimers(); }
    bool startCappingThread(Vector<string>* names) override {
        delete names;
        return true;
    }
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

}  // namespace
