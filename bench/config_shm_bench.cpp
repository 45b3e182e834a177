// The configuration through its segment at scale: 10,000 machines in 100
// machine groups, 50 classes, 1,000 users and 10 regions (sizes from
// QV_BENCH_MACHINES, QV_BENCH_USERS). Measures the parse of the files, the
// encoding of the six buffers (with the bytes they take), their decoding
// into a tree, the whole reading of the model from the segment beside the
// whole reading from the files, and one reader alone beside 100 processes
// reading the segment at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "bench/ConfigFiles.h"
#include "config/QvConfigBuffers.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigStats.h"
#include "config/QvMCluster.h"
#include "config/QvShmConfig.h"

namespace {

struct Files {
    Files() {
        setenv("QV_MASTER_CFG", gen.master_file.c_str(), 1);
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
    }
    ConfigFiles gen;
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

// The segment at the files' key written from the files' buffers, as the
// configurator leaves it; its size as a counter. false with the benchmark's
// error set.
bool writeSegment(benchmark::State& state, Files& f) {
    SimpleVector<datum> bufs(0, 5);
    string err;
    if (!f.tree || QvConfigBuffers::prepareShmBuffers(*f.tree, {}, QvConfigBuffers::ShmCmd, bufs, err, "bench") != 0) {
        state.SkipWithError("no buffers");
        return false;
    }
    QvShmConfig w(f.key, QvShmConfig::SHM_WRITE);
    if (w.lock() != 0 || w.attachShm() != 0 || w.updateConfigSourceData(&f.stats, bufs) != 0) {
        state.SkipWithError("cannot write the segment");
        freeAll(bufs);
        return false;
    }
    for (int i = 0; i < QvConfigBuffers::ShmBufferCount; ++i) w.writeBuffer(bufs[i], QvConfigBuffers::shmType(i));
    w.setShmMode(0744);
    state.counters["segment_bytes"] = static_cast<double>(w.segmentSize());
    freeAll(bufs);
    return true;
}

// One reading of the model from the segment: 1 when read.
int readSegmentOnce(QvConfig& cfg, const MasterConfigData& master) {
    QvShmConfig* shm = QvConfigReader::getShm(master);
    const int rc = shm ? QvConfigReader::readFromShm(cfg, *shm, master) : 0;
    QvConfigReader::releaseShm(shm);
    return rc;
}

// The whole reading from the segment: copy, decode, expansion, objects.
void BM_ReadFromSegment(benchmark::State& state) {
    Files& f = files();
    if (!writeSegment(state, f)) return;
    QvConfig cfg("bench");
    for (auto _ : state)
        if (readSegmentOnce(cfg, f.master) != 1) {
            state.SkipWithError("read from the segment failed");
            break;
        }
}
BENCHMARK(BM_ReadFromSegment)->Unit(benchmark::kMillisecond);

// The phases of that reading: the copy of the segment (attach, lock,
// copy, release), and the expansion and objects from a decoded tree (what
// the reading from the files does after its parse too).
void BM_SegmentCopy(benchmark::State& state) {
    Files& f = files();
    if (!writeSegment(state, f)) return;
    for (auto _ : state) {
        QvShmConfig* shm = QvConfigReader::getShm(f.master);
        QvShmImage image;
        const bool locked = shm && shm->lock(QvShmConfig::ReadWaitMs) == 0;
        const int rc = shm ? shm->copyOut(image) : -1;
        if (locked) shm->unlock();
        QvConfigReader::releaseShm(shm);
        if (rc != 0 || !image.complete()) {
            state.SkipWithError("the copy failed");
            break;
        }
    }
}
BENCHMARK(BM_SegmentCopy)->Unit(benchmark::kMillisecond);

void BM_ModelFromDecodedTree(benchmark::State& state) {
    Files& f = files();
    SimpleVector<datum> bufs(0, 5);
    string err;
    if (!f.tree || QvConfigBuffers::prepareShmBuffers(*f.tree, {}, QvConfigBuffers::ShmCmd, bufs, err, "bench") != 0) {
        state.SkipWithError("no buffers");
        return;
    }
    QvConfig cfg("bench");
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<ConfigTree> tree = QvConfigBuffers::decodeShmBuffers(bufs, err);
        state.ResumeTiming();
        if (QvConfigReader::readTree(cfg, tree, f.master, "bench") != 1) {
            state.SkipWithError("readTree failed");
            break;
        }
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    freeAll(bufs);
}
BENCHMARK(BM_ModelFromDecodedTree)->Unit(benchmark::kMillisecond);

// N processes forked at once, held at a gate until all are there, each
// reading the model once (from the segment, or with fromFiles from the
// files) and writing its own time (ms, or -1 when the read failed) to a
// pipe. The counters are the median and the largest of all the children's
// times.
void forkedReaders(benchmark::State& state, int n, bool fromFiles) {
    Files& f = files();
    if (!writeSegment(state, f)) return;
    // The children start as a daemon does, with no model of an earlier pass
    // to free (and to copy on write).
    QvConfigReader::reset();
    std::vector<double> times;
    for (auto _ : state) {
        int gate[2], results[2];
        if (pipe(gate) != 0 || pipe(results) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        std::vector<pid_t> kids;
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                close(results[0]);
                char c;
                while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
                }
                QvConfig cfg("bench");
                const auto t0 = std::chrono::steady_clock::now();
                const int rc = fromFiles ? QvConfigReader::read(cfg) : readSegmentOnce(cfg, f.master);
                const std::chrono::duration<double, std::milli> dt = std::chrono::steady_clock::now() - t0;
                const double ms = rc == 1 ? dt.count() : -1.0;
                const ssize_t w = write(results[1], &ms, sizeof ms);
                _exit(w == sizeof ms ? 0 : 1);
            }
            if (pid > 0) kids.push_back(pid);
        }
        close(gate[0]);
        close(results[1]);
        close(gate[1]);  // the gate opens: every child's read sees the end
        double ms = 0;
        bool failed = static_cast<int>(kids.size()) != n;
        while (read(results[0], &ms, sizeof ms) == sizeof ms) {
            if (ms < 0) failed = true;
            times.push_back(ms);
        }
        close(results[0]);
        for (pid_t k : kids) waitpid(k, nullptr, 0);
        if (failed) {
            state.SkipWithError("a reader failed");
            break;
        }
    }
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
}

void BM_ReadersAtOnce(benchmark::State& state) { forkedReaders(state, static_cast<int>(state.range(0)), false); }
BENCHMARK(BM_ReadersAtOnce)->ArgName("readers")->Arg(1)->Arg(100)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// One fresh process reading from the files: what a daemon's first read from
// the segment is weighed against.
void BM_FreshProcessReadsTheFiles(benchmark::State& state) { forkedReaders(state, 1, true); }
BENCHMARK(BM_FreshProcessReadsTheFiles)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
