// The master's configuration service. The real master reads a 1,000-machine
// cluster from SQLite through the real configurator; 100 peer clients (one
// loopback address each, within the transport's limits on connections not
// yet authenticated) make 1,000 fetches (79) at once, ten each. One round
// on an idle master, one while 1,000 registrations wait behind a database
// that another connection holds locked (the backlog): the medians and 95th
// percentiles of one fetch (connect, request, eight buffers) in
// microseconds, and their ratio. Beside it, the registration thread alone
// on SQLite: 1,000 hosts queued at once, in hosts per second. Root only.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DbBackends.h"
#include "MasterNode.h"
#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TxObject.h"
#include "bench/BenchEnv.h"
#include "config/QvConfig.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/tests/ProgramRun.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "master/Master.h"
#include "master/MasterConfigService.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/PeerConnection.h"
#include "testing/TestDataSource.h"
#include "thread/LockTrace.h"
#include "util/testing/TestPort.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Clients = 100;
constexpr int PerClient = 10;

std::string clientAddress(int i) { return "127.0.0." + std::to_string(10 + i); }

// One row for every call of the registration procedure, kept by triggers.
struct CallLog : TQVR_RegisteredHost {
    // Only the table name changes, so registrations() counts logged calls instead of hosts. A host
    // that registers again updates its row in TQVR_RegisteredHost, and a count there would not
    // move.
    const char* tableName() const override { return "TQVB_RegisterCall"; }
};

// One master on SQLite with the cluster loaded, for the whole run.
struct Service {
    shmtest::ShmSandbox box;
    MasterNode node{150};
    TestDataSource db = TestDataSource::sqlite();
    int port = 0;
    // Empty when the master is up, otherwise the reason the constructor stopped early. The
    // benchmark checks it before the first round.
    std::string why;

    // The order matters: the configuration is written before qvrconfig -i loads it, the triggers
    // go in after that load, and the master starts last, so none of its registrations escapes the
    // log.
    Service() {
        if (geteuid() != 0) {
            why = "root only";
            return;
        }
        if (!db.ok()) {
            why = db.why;
            return;
        }
        for (int i = 0; i < Clients; ++i) node.hosts_extra += clientAddress(i) + " cfgc" + std::to_string(i) + "\n";
        port = qvtest::freePortBelowEphemeral(node.address.c_str());
        node.keywords["MASTER_CONFIG_PORT"] = std::to_string(port);
        node.keywords["MASTER_DEBUG"] = "";
        node.writeConfiguration();
        {
            // The enclosing block closes the stream, so the stanzas are on disk before qvrconfig
            // reads the configuration.
            std::ofstream admin(node.root + "/etc/Quarv_admin", std::ios::app);
            const int machines = envCount("QV_BENCH_MACHINES", 1000);
            // The features repeat from f0 to f6: bnode9 gets f2, since 9 % 7 is 2.
            for (int i = 0; i < machines; ++i)
                admin << "bnode" << i << ": type = machine\n  machine_group = frame1\n  feature = f" << i % 7 << "\n";
        }
        const std::string master_file = node.root + "/etc/Quarv.cfg";
        // The key is derived from the path, so this must be the same string that is passed as
        // QV_MASTER_CFG below.
        box.keys.insert(QvConfig::generateShmKey(1, master_file.c_str()));
        std::ofstream(master_file, std::ios::app) << "QuarvCfgProgram = " QV_CONFIGURATOR "\n";
        const std::string cfgloc = node.root + "/etc/cfgloc";
        std::ofstream(cfgloc, std::ios::trunc) << "dsn = " << db.dsn << "\n";
        const std::vector<std::string> env{"QV_MASTER_CFG=" + master_file, "QV_CFGLOC=" + cfgloc,
                                           "QV_SYSROOT=" + node.root + "/sys"};
        const cfgtest::Result r =
            cfgtest::runAs(0, {QV_QVRCONFIG, "-i", "-q", "-f", node.root + "/etc/Quarv_config"}, env, node.root, "");
        if (r.rc != 0) {
            why = "qvrconfig -i: " + r.err;
            return;
        }
        {
            DBConnection conn;
            conn.connect(db.dsn.c_str(), "", "", "");
            // The table comes first because both triggers write to it. Triggers are stored in the
            // database, so they also fire for the master's own connections, inside the transaction
            // that writes the host: a call is counted once it is committed. Both insert and update
            // are needed, as the same 100 client addresses return in every round.
            for (const char* sql :
                 {"CREATE TABLE \"TQVB_RegisterCall\" (\"host_name\" TEXT, \"master_host\" TEXT)",
                  "CREATE TRIGGER call_insert AFTER INSERT ON \"TQVR_RegisteredHost\" BEGIN INSERT INTO "
                  "\"TQVB_RegisterCall\" VALUES (NEW.\"host_name\", NEW.\"master_host\"); END",
                  "CREATE TRIGGER call_update AFTER UPDATE ON \"TQVR_RegisteredHost\" BEGIN INSERT INTO "
                  "\"TQVB_RegisterCall\" VALUES (NEW.\"host_name\", NEW.\"master_host\"); END"})
                if (conn.execDirect(sql) != 0) {
                    why = conn.lastError().c_str();
                    return;
                }
        }
        node.env_extra = {"QV_CFGLOC=" + cfgloc};
        // This process plays the clients, so it needs the node's host names and secret before its
        // first connection, which is the probe below.
        setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
        StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str());
        node.start({"-f"});
        // The probe connects and sends no request, so it is not part of the fetch count that the
        // benchmark keeps.
        if (!MasterNode::waitUntil([&] { return PeerConnection::tcp(node.name.c_str(), port, nullptr, 0, 200) != nullptr; }))
            why = "the configuration service did not open: " + node.log();
    }
    // Runs at program exit, even after a constructor that returned early, so stop() may meet a
    // node that was never started. The members go afterwards, which keeps the database and the
    // sandbox in place until the master is down.
    ~Service() {
        node.stop();
        StreamSecurity::reset();
    }

    // One fetch from the client's address: its time, or a negative one.
    double fetch(const std::string& from) {
        // Taken before the connection is made, so connection setup is part of every measured time.
        const auto t0 = Clock::now();
        auto c = PeerConnection::tcp(node.name.c_str(), port, from.c_str());
        if (!c || !c->send(Outgoing(RawCfgCmd).from(QV_XactConfigurator).to(QV_XactMaster))) return -1;
        std::optional<BodyReader> rec = c->readRecord();
        // The reply opens with a zero status and then the number of buffers. The two reads consume
        // the stream in this order, and any other value makes the fetch a failure.
        if (!rec || rec->readInt() != 0 || rec->readInt() != 8) return -1;
        for (int i = 0; i < 8; ++i)
            if (!rec->read([](QvStream& s) {
                    datum d;
                    const bool ok = s.route(&d) != 0;
                    // Decoding leaves the buffer to the caller. It is released whether or not the
                    // decode succeeded, or the rounds would pile up eight buffers per fetch.
                    std::free(d.dptr);
                    return ok;
                }))
                return -1;
        c->endOfTransmission();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

    // A round of Clients x PerClient fetches at once; the times, sorted.
    std::vector<double> round(int& failures) {
        // Each thread appends to its own vector, sized up front, so the times need no lock; only
        // the failure count is shared.
        std::vector<std::vector<double>> per(Clients);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < Clients; ++i)
            threads.emplace_back([&, i] {
                const std::string from = clientAddress(i);
                // A client starts its next fetch after the previous one has ended, so at most 100
                // fetches are in flight at a time.
                for (int k = 0; k < PerClient; ++k) {
                    const double us = fetch(from);
                    if (us < 0)
                        ++failed;
                    else
                        per[static_cast<size_t>(i)].push_back(us);
                }
            });
        for (std::thread& t : threads) t.join();
        std::vector<double> all;
        for (const auto& v : per) all.insert(all.end(), v.begin(), v.end());
        // at() picks by position and relies on this order.
        std::sort(all.begin(), all.end());
        // Overwritten, not added to: the caller keeps the sum. The returned size is 1,000 less
        // this number.
        failures = failed.load();
        return all;
    }

    // Calls of the registration procedure so far.
    long registrations() {
        DBConnection conn;
        // The -1 lies below any fetch count, so a wait on this function goes on polling after a
        // failed connection.
        if (conn.connect(db.dsn.c_str(), "", "", "") > 1) return -1;
        TxObject tx(&conn);
        CallLog calls;
        return tx.count(calls, DBCondition());
    }
};

double at(const std::vector<double>& v, double q) {
    // With 1,000 times, q = 0.5 takes index 500 and q = 0.95 index 950. The min keeps q = 1 on the
    // last element.
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_RawConfigurationFetch(benchmark::State& state) {
    static Service service;
    if (!service.why.empty()) {
        state.SkipWithError(service.why.c_str());
        return;
    }
    double idle_median = 0, idle_p95 = 0, backlog_median = 0, backlog_p95 = 0, drain_s = 0;
    long drained = 0, waiting_at_end = 0;
    int failures = 0, rounds = 0;
    long fetched = 0;
    for (auto _ : state) {
        int f = 0;
        const std::vector<double> idle = service.round(f);
        failures += f;
        fetched += static_cast<long>(idle.size());
        state.PauseTiming();
        // Another writer holds the database: every registration waits.
        DBConnection lock;
        lock.connect(service.db.dsn.c_str(), "", "", "");
        // IMMEDIATE takes SQLite's write lock now instead of at a first write. Other connections
        // can still read, which the count taken before the rollback needs.
        lock.execDirect("BEGIN IMMEDIATE");
        // The times of this round are dropped, but its fetches count, since each one is expected
        // to leave a registration.
        fetched += static_cast<long>(service.round(f).size());  // the backlog of 1,000
        failures += f;
        state.ResumeTiming();
        const std::vector<double> backlog = service.round(f);
        failures += f;
        fetched += static_cast<long>(backlog.size());
        state.PauseTiming();
        // Read while the lock is still held, so the number cannot grow. If the first idle round is
        // fully written by then, it is 1,000 against 3,000 fetched, and 2,000 are waiting.
        const long before = service.registrations();
        lock.execDirect("ROLLBACK");
        // The backlog drains before the next round.
        const auto t0 = Clock::now();
        // Without this wait the next idle round would run against a master still writing. It gives
        // up at its limit.
        MasterNode::waitUntil([&] { return service.registrations() >= fetched; }, 120);
        drain_s += std::chrono::duration<double>(Clock::now() - t0).count();
        // Counted afresh instead of taken from fetched, so the rate stays true to what was written
        // even if the wait ran out.
        drained += service.registrations() - before;
        waiting_at_end += fetched - before;
        state.ResumeTiming();
        idle_median += at(idle, 0.5);
        idle_p95 += at(idle, 0.95);
        backlog_median += at(backlog, 0.5);
        backlog_p95 += at(backlog, 0.95);
        ++rounds;
    }
    if (rounds == 0) return;
    state.counters["idle_median_us"] = idle_median / rounds;
    state.counters["idle_p95_us"] = idle_p95 / rounds;
    state.counters["backlog_median_us"] = backlog_median / rounds;
    state.counters["backlog_p95_us"] = backlog_p95 / rounds;
    // Both sums cover the same rounds, so their quotient equals that of the averages.
    state.counters["median_ratio"] = backlog_median / idle_median;
    state.counters["failed_fetches"] = failures;
    // Registrations still waiting when the database was let go, and the
    // rate at which the master then wrote them.
    state.counters["backlog_at_end"] = static_cast<double>(waiting_at_end) / rounds;
    state.counters["drain_hosts_per_s"] = drain_s > 0 ? static_cast<double>(drained) / drain_s : 0;
}
// Real time, because the work happens in client threads and in the master's process, which the
// main thread's CPU time would miss.
BENCHMARK(BM_RawConfigurationFetch)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The registration thread alone: hosts queued at once until all are in.
void BM_RegistrationThreadOnSqlite(benchmark::State& state) {
    const int hosts = static_cast<int>(state.range(0));
    TestDataSource db = TestDataSource::sqlite();
    if (!db.ok()) {
        state.SkipWithError(db.why.c_str());
        return;
    }
    {
        DBConnection conn;
        conn.connect(db.dsn.c_str(), "", "", "");
        DBSchema::install(conn);
    }
    DBConnectionPool::init(db.dsn.c_str(), "", "", "", 1, 5);
    Master master(1);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Held until all hosts are queued and the thread is started, so the whole batch is in
        // place before the lock is let go.
        WRITE_LOCK(master._registration_lock, "bench");
        for (int i = 0; i < hosts; ++i) {
            std::string name = "host";
            name += std::to_string(i);
            // The queue receives a bare pointer, and nothing here deletes it. The names repeat in
            // each iteration, so later ones register hosts already known.
            master._reg_request_queue.push_back(new RegRequest(RegRequest::QV_REGISTER_HOST, name.c_str()));
        }
        if (master._registration_threadId < 0) master.startHostRegistrationThread();
        RELEASE_LOCK(master._registration_lock, "bench");
        // Both conditions are needed: the queue can be empty while the thread still works on what
        // it took. Polling adds about a millisecond to the time.
        while (master.registrationRunning() || master.registrationBacklog() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Three iterations of 1,000 hosts in 6 seconds give 500.
    state.counters["hosts_per_s"] = static_cast<double>(hosts) * static_cast<double>(state.iterations()) / seconds;
    DBConnectionPool::terminate();
}
BENCHMARK(BM_RegistrationThreadOnSqlite)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
