// Single-row inserts and keyed reads through the connection pool, on SQLite
// and on PostgreSQL, from 1 and 8 threads. Both databases keep their
// durability settings: every autocommitted insert is synced.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TxObject.h"
#include "testing/PgTestServer.h"
#include "testing/TestDataSource.h"

namespace {

// Equal to the largest thread count registered below, so each of the 8 threads can hold a
// connection without waiting for another.
constexpr int kPool = 8;
// The fill writes key0 to key9999 and readRows reduces its random number by the same constant, so
// every key it asks for was inserted.
constexpr int kKeys = 10000;

// Three states: not tried yet (ready false, src.why empty), failed (the reason in src.why) and
// usable (ready true).
struct Source {
    TestDataSource src;
    bool ready = false;
};

// Started on first use and never deleted; main stops it explicitly.
PgTestServer& durableServer() {
    static PgTestServer* s = [] {
        auto* p = new PgTestServer();
        p->start(true);
        return p;
    }();
    return *s;
}

// One database per kind for the whole run, filled with kKeys hosts.
Source& source(bool postgres) {
    static Source sources[2];
    Source& s = sources[postgres ? 1 : 0];
    // A database is prepared once. Later calls return the earlier outcome, and a failure is not
    // tried again.
    if (s.ready || !s.src.why.empty()) return s;
    if (postgres) {
        PgTestServer& pg = durableServer();
        if (!pg.running()) {
            s.src.why = pg.why();
            return s;
        }
        s.src.dsn = pg.connectionString();
        s.src.user = pg.user();
        s.src.password = pg.password();
        s.src.schema = "qv_bench";
    } else {
        s.src = TestDataSource::sqlite();
    }
    DBConnection c;
    int rc = c.connect(s.src.dsn.c_str(), s.src.user.c_str(), s.src.password.c_str(),
                       s.src.schema.c_str());
    if ((rc != 0 && rc != 1) || DBSchema::install(c) != 0) {
        s.src.why = std::string("cannot set the database up: ") + c.lastError().c_str();
        return s;
    }
    TxObject tx(&c);
    // All 10,000 rows go into one transaction, which costs one commit instead of a synced commit
    // for each row.
    tx.setAutoCommit(false);
    for (int i = 0; i < kKeys; ++i) {
        TQVR_RegisteredHost h;
        h.host_name = ("key" + std::to_string(i)).c_str();
        h.master_host = "m";
        if (tx.insert(h) != 0) {
            s.src.why = std::string("cannot fill the database: ") + tx.lastError().c_str();
            return s;
        }
    }
    // The commit comes before ready is set, so the pool's other connections can see the rows by
    // the time a benchmark reads them.
    tx.commit();
    s.ready = true;
    return s;
}

// Runs on every benchmark thread and only reports whether the database is usable; the pool itself
// is made by setUp.
bool usePool(benchmark::State& state, bool postgres) {
    Source& s = source(postgres);
    if (!s.ready) {
        state.SkipWithError(s.src.why.c_str());
        return false;
    }
    return true;
}

// Called from the Setup hooks, before the threads of a run start, so the first preparation of a
// database happens on a single thread. It stays silent on failure, as the hooks get a const State;
// usePool reports the reason.
void setUp(bool postgres) {
    Source& s = source(postgres);
    if (s.ready)
        DBConnectionPool::init(s.src.dsn.c_str(), s.src.user.c_str(), s.src.password.c_str(),
                               s.src.schema.c_str(), kPool, kPool);
}

// Shared by all threads and never reset, so the runs with 1 and 8 threads never insert the same
// host name twice. The "ins" prefix keeps these rows apart from the "key" rows.
std::atomic<long> g_serial{0};

void insertRows(benchmark::State& state, bool postgres) {
    if (!usePool(state, postgres)) return;
    for (auto _ : state) {
        // Autocommit is left alone here, unlike in the fill, so each insert is a transaction of
        // its own and pays for its own sync.
        TxObject tx(DBConnectionPool::Instance());
        TQVR_RegisteredHost h;
        h.host_name = ("ins" + std::to_string(++g_serial)).c_str();
        h.master_host = "m";
        if (tx.insert(h) != 0) {
            state.SkipWithError(tx.lastError().c_str());
            break;
        }
    }
    // Each thread reports its own iterations and the library adds them up, giving rows per second
    // for the whole run.
    state.SetItemsProcessed(state.iterations());
}

void readRows(benchmark::State& state, bool postgres) {
    if (!usePool(state, postgres)) return;
    // A different start for each thread, 12345 for thread 0 and 20264 for thread 1, so they do not
    // read the same keys in step. The sequences repeat from run to run.
    unsigned x = 12345u + static_cast<unsigned>(state.thread_index()) * 7919u;
    for (auto _ : state) {
        x = x * 1103515245u + 12345u;
        // The unsigned arithmetic wraps by definition. The low 8 bits are dropped because they
        // repeat quickly in this kind of generator. If the shifted value is 123456, the key is
        // key3456.
        std::string key = "key" + std::to_string((x >> 8) % kKeys);
        TxObject tx(DBConnectionPool::Instance());
        TQVR_RegisteredHost h;
        // A row that is not found counts as a failure too, since the key is known to exist.
        if (tx.query(h, DBCondition().equals("host_name", key.c_str())) != 0 || tx.fetch(h) != 0) {
            state.SkipWithError(tx.lastError().c_str());
            break;
        }
        tx.close(h);
        benchmark::DoNotOptimize(h.master_host.length());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Insert_SQLite(benchmark::State& s) {
    insertRows(s, false);
}
void BM_Insert_PostgreSQL(benchmark::State& s) {
    insertRows(s, true);
}
void BM_KeyedRead_SQLite(benchmark::State& s) {
    readRows(s, false);
}
void BM_KeyedRead_PostgreSQL(benchmark::State& s) {
    readRows(s, true);
}

// A Setup hook receives only the State, so each database needs a function of its own.
void setUpSQLite(const benchmark::State&) {
    setUp(false);
}
void setUpPostgreSQL(const benchmark::State&) {
    setUp(true);
}

}  // namespace

// The hook runs before the 1-thread run and again before the 8-thread run. Real time counts the
// waits on disk and server.
BENCHMARK(BM_Insert_SQLite)->Setup(setUpSQLite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KeyedRead_SQLite)->Setup(setUpSQLite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Insert_PostgreSQL)->Setup(setUpPostgreSQL)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KeyedRead_PostgreSQL)->Setup(setUpPostgreSQL)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The pool's connections end while the server is still running; only then is it stopped.
    DBConnectionPool::terminate();
    durableServer().stop();
    return 0;
}
