// The configuration through its segment at scale: 10,000 machines in 100
// machine groups, 50 classes, 1,000 users and 10 regions (sizes from
// QV_BENCH_MACHINES, QV_BENCH_USERS). Measures the parse of the files, the
// encoding of the six buffers (with the bytes they take), their decoding
// into a tree, and the whole reading of the model from the segment beside
// the whole reading from the files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchEnv.h"
#include "config/QvConfigBuffers.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigStats.h"
#include "config/QvMCluster.h"
#include "config/QvShmConfig.h"

namespace {

struct Files {
    Files() {
        char tmpl[] = "/tmp/cfgshm-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "/tmp";
        const int machines = envCount("QV_BENCH_MACHINES", 10000);
        const int users = envCount("QV_BENCH_USERS", 1000);
        std::ostringstream admin;
        admin << "default: type = class\n  max_processors = 2\n";
        for (int g = 0; g < 100; ++g) admin << "frame" << g << ": type = machine_group\n";
        for (int i = 0; i < machines; ++i)
            admin << "bnode" << i << ": type = machine\n  machine_group = frame" << i % 100 << "\n  super_node = "
                  << i / 100 << "\n  feature = $(host)_f" << i % 7 << "\n";
        for (int c = 0; c < 50; ++c) admin << "class" << c << ": type = class\n  max_processors = " << c + 1 << "\n";
        for (int u = 0; u < users; ++u) admin << "user" << u << ": type = user\n  default_class = class" << u % 50 << "\n";
        for (int r = 0; r < 10; ++r) admin << "region" << r << ": type = region\n  region_mgr_list = bnode" << r << "\n";
        admin << "qv_cluster: type = cluster\n";
        std::ofstream(root + "/Quarv_admin") << admin.str();
        std::ofstream(root + "/Quarv_config") << "ADMIN_FILE = Quarv_admin\nRELEASEDIR = /opt/quarv\n"
                                                 "BIN = $(RELEASEDIR)/bin\nCOMM = /var/$(host)/comm\n";
        std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/Quarv_config\n";
        setenv("QV_MASTER_CFG", (root + "/Quarv.cfg").c_str(), 1);
        QvConfigReader::install();
        tree = QvConfigReader::parseFiles(master, diag, &stats);
        key = static_cast<int>(0x5B000000u | ((static_cast<unsigned>(getpid()) & 0xFFFFu) << 4));
        master._flags |= MasterConfigData::SHM_KEY_IS_CONFIGURED;
        master.configured_shmkey = key;
    }
    ~Files() {
        const int id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        const int sem = semget(key, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
    MasterConfigData master;
    ConfigDiagnostics diag;
    QvConfigStats stats;
    std::shared_ptr<ConfigTree> tree;
    int key = 0;
};

Files& files() {
    static Files f;
    return f;
}

void freeAll(SimpleVector<datum>& v) {
    for (int i = 0; i < v.size(); ++i) std::free(v[i].dptr);
    v.clear();
}

void BM_ParseFiles(benchmark::State& state) {
    files();
    for (auto _ : state) {
        MasterConfigData m;
        ConfigDiagnostics d;
        benchmark::DoNotOptimize(QvConfigReader::parseFiles(m, d));
    }
}
BENCHMARK(BM_ParseFiles)->Unit(benchmark::kMillisecond);

void BM_EncodeSixBuffers(benchmark::State& state) {
    Files& f = files();
    if (!f.tree) {
        state.SkipWithError("the files do not parse");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        SimpleVector<datum> out(0, 5);
        string err;
        if (QvConfigBuffers::prepareShmBuffers(*f.tree, {}, QvConfigBuffers::ShmCmd, out, err, "bench") != 0) {
            state.SkipWithError(err.c_str());
            break;
        }
        bytes = 0;
        for (int i = 0; i < out.size(); ++i) bytes += static_cast<size_t>(out[i].dsize);
        freeAll(out);
    }
    state.counters["buffer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSixBuffers)->Unit(benchmark::kMillisecond);

void BM_DecodeSixBuffers(benchmark::State& state) {
    Files& f = files();
    SimpleVector<datum> bufs(0, 5);
    string err;
    if (!f.tree || QvConfigBuffers::prepareShmBuffers(*f.tree, {}, QvConfigBuffers::ShmCmd, bufs, err, "bench") != 0) {
        state.SkipWithError("no buffers");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(QvConfigBuffers::decodeShmBuffers(bufs, err));
    freeAll(bufs);
}
BENCHMARK(BM_DecodeSixBuffers)->Unit(benchmark::kMillisecond);

// The whole reading from the files: parse, expansion, objects.
void BM_ReadFromFiles(benchmark::State& state) {
    files();
    QvConfig cfg("bench");
    for (auto _ : state)
        if (QvConfigReader::read(cfg) != 1) {
            state.SkipWithError("read failed");
            break;
        }
}
BENCHMARK(BM_ReadFromFiles)->Unit(benchmark::kMillisecond);

// The whole reading from the segment: copy, decode, expansion, objects.
void BM_ReadFromSegment(benchmark::State& state) {
    Files& f = files();
    SimpleVector<datum> bufs(0, 5);
    string err;
    if (!f.tree || QvConfigBuffers::prepareShmBuffers(*f.tree, {}, QvConfigBuffers::ShmCmd, bufs, err, "bench") != 0) {
        state.SkipWithError("no buffers");
        return;
    }
    {
        QvShmConfig w(f.key, QvShmConfig::SHM_WRITE);
        if (w.lock() != 0 || w.attachShm() != 0 || w.updateConfigSourceData(&f.stats, bufs) != 0) {
            state.SkipWithError("cannot write the segment");
            freeAll(bufs);
            return;
        }
        for (int i = 0; i < QvConfigBuffers::ShmBufferCount; ++i) w.writeBuffer(bufs[i], QvConfigBuffers::shmType(i));
        w.setShmMode(0744);
        state.counters["segment_bytes"] = static_cast<double>(w.segmentSize());
    }
    freeAll(bufs);
    QvConfig cfg("bench");
    for (auto _ : state) {
        QvShmConfig* shm = QvConfigReader::getShm(f.master);
        const int rc = shm ? QvConfigReader::readFromShm(cfg, *shm, f.master) : 0;
        QvConfigReader::releaseShm(shm);
        if (rc != 1) {
            state.SkipWithError("read from the segment failed");
            break;
        }
    }
}
BENCHMARK(BM_ReadFromSegment)->Unit(benchmark::kMillisecond);

}  // namespace
