// The resource manager's configuration at scale: 10,000 machine stanzas in
// 100 machine groups, every machine with all four topology indexes (100 super
// nodes). Measures the first reading with init_params (the start-up
// configuration: the reading, the four topology indexes made and filled) and
// a SIGHUP reconfiguration of the same files (read again, every machine
// enqueued again and refused: 40,000 "FAILED" enqueues, traced only under
// 0x4000000, which is off here).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/QvConfigReadLock.h"
#include "fwork/StreamSecurity.h"
#include "resmgr/ResMgrDaemon.h"
#include "security/ClusterSecret.h"

namespace {

struct Files {
    Files() {
        char tmpl[] = "/tmp/rmconfig-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        for (const char* sub : {"etc", "log", "spool"}) std::filesystem::create_directories(root + "/" + sub);
        std::ostringstream admin;
        for (int g = 0; g < 100; ++g) admin << "frame" << g << ": type = machine_group\n";
        for (int i = 0; i < 10000; ++i) {
            admin << "bnode" << i << ": type = machine\n  machine_group = frame" << i / 100 << "\n  super_node = "
                  << i / 100 << "\n  super_segment = " << i / 10 << "\n  shuffle_exchange_segment = " << i / 20
                  << "\n  sector = " << i / 50 << "\n";
        }
        std::ofstream(root + "/etc/Quarv_admin") << admin.str();
        std::ofstream(root + "/etc/Quarv_config") << "ADMIN_FILE = " << root << "/etc/Quarv_admin\nSPOOL = " << root
                                                  << "/spool\nLOG = " << root << "/log\n";
        std::ofstream(root + "/etc/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/etc/Quarv_config\n";
        ClusterSecret::create((root + "/etc/secret").c_str());
        setenv("QV_MASTER_CFG", (root + "/etc/Quarv.cfg").c_str(), 1);
        setenv(StreamSecurity::SecretFileVariable, (root + "/etc/secret").c_str(), 1);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

Files& files() {
    static Files f;
    return f;
}

ResMgrDaemon& daemon() {
    static ResMgrDaemon* d = nullptr;
    if (d == nullptr) {
        files();
        d = new ResMgrDaemon;
    }
    return *d;
}

bool configured = false;

// The start-up configuration: runs once (the machine table is the
// process's), so it is one timed iteration.
void BM_ReadAndInitParams(benchmark::State& state) {
    ResMgrDaemon& d = daemon();
    for (auto _ : state) {
        if (configured) {
            state.SkipWithError("the start-up configuration runs once per process");
            break;
        }
        Semaphore& lock = QvConfigReadLock::processLock();
        CONFIG_READ_LOCK(lock);
        auto t0 = std::chrono::steady_clock::now();
        int rc = d.config();
        auto t1 = std::chrono::steady_clock::now();
        CONFIG_RELEASE_LOCK(lock);
        configured = true;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (rc != 0) state.SkipWithError("config failed");
    }
    state.counters["super_nodes"] = static_cast<double>(d.globalSuperNodePath.size());
    state.counters["sectors"] = static_cast<double>(d.globalSectorPath.size());
}
BENCHMARK(BM_ReadAndInitParams)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SighupReconfig(benchmark::State& state) {
    ResMgrDaemon& d = daemon();
    if (!configured) {
        state.SkipWithError("needs the start-up configuration first");
        return;
    }
    for (auto _ : state) d.handleSighup();
}
BENCHMARK(BM_SighupReconfig)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
