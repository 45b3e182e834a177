// The configuration database with a cluster's configuration of 10,000
// machines in 100 machine groups, 50 classes, 1,000 users and 10 regions, on
// SQLite and on PostgreSQL (durable): storing it (qvrconfig -i), reading it
// back (a refresh) and displaying one keyword on 100 hosts (qvrconfig -d).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "api/common/QvrConfig.h"
#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBSchema.h"
#include "bench/DurablePg.h"
#include "config/db/QvConfigDatabase.h"
#include "testing/TestDataSource.h"
#include "util/QvError.h"

namespace {

// Machine i joins group i % kGroups, so each of the 100 groups gets 100 machines.
// BM_DisplayOnHundredHosts asks for hosts up to node9603, so this count must stay above 9603.
constexpr int kMachines = 10000;
constexpr int kGroups = 100;

// The lambda builds the tree on the first call and the static keeps it for the whole process, so
// every benchmark stores the same content. A caller that must not time the build has to call this
// before its loop.
ConfigTree& generated() {
    static ConfigTree t = [] {
        ConfigTree g;
        const string f("generated");
        for (int i = 0; i < 40; ++i)
            g.setKeyword(ConfigEntry(("KEYWORD_" + std::to_string(i)).c_str(), "value $(host)", f, 0));
        // Adds one stanza, with its type name set as a key ahead of the given ones. The strings
        // behind the c_str() calls live until the call ends.
        auto stanza = [&](StanzaType type, const std::string& label, std::initializer_list<std::pair<const char*, std::string>> keys) {
            ConfigStanza& s = g.addStanza(type, label.c_str(), f, 0);
            s.set(ConfigEntry("type", ConfigStanza::typeName(type), f, 0));
            for (const auto& [k, v] : keys) s.set(ConfigEntry(k, v.c_str(), f, 0));
        };
        stanza(STANZA_MACHINE, "default", {{"machine_speed", "1.0"}, {"max_starters", "4"}});
        for (int i = 0; i < kGroups; ++i) stanza(STANZA_MACHINE_GROUP, "group" + std::to_string(i), {{"max_starters", "8"}});
        // For example, node250 gets machine_group group50 and super_node 5. No node sets
        // max_starters itself: the groups set 8 and the default machine stanza sets 4.
        for (int i = 0; i < kMachines; ++i)
            stanza(STANZA_MACHINE, "node" + std::to_string(i),
                   {{"machine_group", "group" + std::to_string(i % kGroups)}, {"super_node", std::to_string(i % 7)},
                    {"feature", "f1 f2"}});
        for (int i = 0; i < 50; ++i) stanza(STANZA_CLASS, "class" + std::to_string(i), {{"max_processors", "16"}});
        for (int i = 0; i < 1000; ++i) stanza(STANZA_USER, "user" + std::to_string(i), {{"default_class", "class1"}});
        for (int i = 0; i < 10; ++i)
            stanza(STANZA_REGION, "region" + std::to_string(i), {{"region_mgr_list", "node" + std::to_string(i)}});
        // The label is the same cluster name that store() passes to storeTree.
        stanza(STANZA_CLUSTER, "qv_cluster", {{"local", "true"}});
        return g;
    }();
    return t;
}

// The pool on a database of the kind with the schema installed; false with
// the reason as the benchmark's error.
bool setUp(benchmark::State& state, bool postgres) {
    TestDataSource src;
    if (postgres) {
        PgTestServer& pg = durableServer();
        if (!pg.running()) {
            state.SkipWithError(pg.why().c_str());
            return false;
        }
        src.dsn = pg.connectionString();
        src.user = pg.user();
        src.password = pg.password();
        src.schema = "qv_cfgbench";
    } else {
        // Static, so every SQLite benchmark works on the same database, and a later one finds what
        // an earlier one stored.
        static TestDataSource file = TestDataSource::sqlite();
        src = file;
    }
    DBConnection c;
    // Both 0 and 1 from connect count as connected. The schema goes in over this separate
    // connection, before the pool is set up on the same database.
    int rc = c.connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
    if ((rc != 0 && rc != 1) || DBSchema::install(c) != 0) {
        state.SkipWithError("cannot set the database up");
        return false;
    }
    DBConnectionPool::init(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str(), 1, 2);
    std::string master = TestDataSource::tempDir() + "/Quarv.cfg";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the environment variable names it. The overwrite flag of setenv lets a later setUp
    // replace the value left by an earlier one.
    std::ofstream(master) << "QuarvDB = " << src.dsn << "\n";
    setenv("QV_MASTER_CFG", master.c_str(), 1);
    return true;
}

// Sets the benchmark's error itself, so a caller only has to stop on false. It is the timed work
// of BM_StoreTree and untimed preparation for the other two benchmarks.
bool store(benchmark::State& state) {
    ConfigDiagnostics diag;
    if (QvConfigDatabase::storeTree(generated(), "qv_cluster", diag) == 0) return true;
    state.SkipWithError("storeTree failed");
    return false;
}

// The tree is built before the loop to keep it out of the timing. From the second iteration on,
// the store meets a database that already holds the same tree.
void BM_StoreTree(benchmark::State& state) {
    generated();
    if (!setUp(state, state.range(0) != 0)) return;
    for (auto _ : state)
        if (!store(state)) break;
    DBConnectionPool::terminate();
}

void BM_ReadTree(benchmark::State& state) {
    if (!setUp(state, state.range(0) != 0) || !store(state)) return;
    MasterConfigData m;
    for (auto _ : state) {
        // A new tree for each pass, so a read never lands in one that is already filled. Making
        // and destroying it is part of the time measured.
        ConfigTree t;
        ConfigDiagnostics diag;
        if (QvConfigDatabase::getRawConfigFromDB(m, t, diag) != 0) {
            state.SkipWithError("getRawConfigFromDB failed");
            break;
        }
    }
    DBConnectionPool::terminate();
}

void BM_DisplayOnHundredHosts(benchmark::State& state) {
    if (!setUp(state, state.range(0) != 0) || !store(state)) return;
    std::vector<std::string> hostNames;
    std::vector<char*> hosts;
    // Steps of 97 give node0, node97 and so on to node9603. As 97 and 100 share no factor, the
    // hundred hosts fall into a hundred different machine groups.
    for (int i = 0; i < 100; ++i) hostNames.push_back("node" + std::to_string(i * 97));
    // These pointers refer into the strings of hostNames, which must not grow or change from here
    // on. A null pointer ends the list.
    for (std::string& h : hostNames) hosts.push_back(h.data());
    hosts.push_back(nullptr);
    std::string keyword = "max_starters";
    char* items[] = {keyword.data(), nullptr};
    for (auto _ : state) {
        char** results = nullptr;
        QvError* error = nullptr;
        int rc = qvr_config(410, R_CONFIG_D, items, &results, hosts.data(), &error, 1);
        // Results and error are released before rc is looked at, so a failing pass frees them too.
        qvr_config_free_results(results);
        delete error;
        if (rc != 0) {
            state.SkipWithError("qvr_config failed");
            break;
        }
    }
    DBConnectionPool::terminate();
}

}  // namespace

// The iteration count is fixed, so the library does not repeat these long runs to find one. Real
// time is used because CPU time of this process misses waits on the disk and work in the
// PostgreSQL server.
BENCHMARK(BM_StoreTree)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadTree)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DisplayOnHundredHosts)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closes the pool for benchmarks that returned before their own terminate(), and does so
    // before the server behind it is stopped.
    DBConnectionPool::terminate();
    durableServer().stop();
    return 0;
}
