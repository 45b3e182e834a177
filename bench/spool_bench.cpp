// The spool's job queue: jobs durably stored per second with one and with
// eight writers, beside the machine's fsync rate on the same file system;
// and the schedd's start-up recovery of 10,000 and 100,000 spooled jobs
// (fixtures written in batched transactions).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "queue/JobQueue.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddSpool.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

void noError(const char*) {}

std::string tempDir() {
    const char* base = std::getenv("QV_BENCH_DIR");
    std::string t = std::string(base != nullptr ? base : "/tmp") + "/qv_spool_bench_XXXXXX";
    char* p = mkdtemp(&t[0]);
    return p != nullptr ? std::string(p) : std::string();
}

void removeDir(const std::string& d) { std::error_code ec; std::filesystem::remove_all(d, ec); }

RkJob* benchJob(int n) {
    RkJob* j = new RkJob();
    j->get_ref("bench");
    const std::string id = "benchhost." + std::to_string(n);
    j->id(string(id.c_str()));
    j->queueKey(n);
    RkStep* s = new RkStep();
    s->id(string((id + ".0").c_str()));
    j->addStep(s);
    return j;
}

// Each iteration: the given number of writer threads store 64 jobs each,
// every store returning once its job is on disk; jobs per second of wall time.
void BM_StoreJobs(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    constexpr int PerWriter = 64;
    const std::string dir = tempDir();
    JobQueue queue(dir.c_str(), O_RDWR | O_CREAT, 0660, noError);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&] {
                for (int i = 0; i < PerWriter; ++i) {
                    RkJob* j = benchJob(next++);
                    if (queue.store(*j) != 0) failed = true;
                    j->rel_ref("bench");
                }
            });
        for (std::thread& t : threads) t.join();
    }
    if (failed) state.SkipWithError("store failed");
    state.SetItemsProcessed(state.iterations() * writers * PerWriter);
    state.SetLabel("jobs stored durably");
    removeDir(dir);
}
BENCHMARK(BM_StoreJobs)->ArgName("writers")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// One small write and fdatasync per iteration, in the same temporary directory.
void BM_Fsync(benchmark::State& state) {
    const std::string dir = tempDir();
    const std::string file = dir + "/fsync";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char block[512] = {};
    for (auto _ : state) {
        if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || fdatasync(fd) != 0)
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
    removeDir(dir);
}
BENCHMARK(BM_Fsync)->UseRealTime();

// A spool of n jobs written in transactions of 1,000 rows.
std::string spoolOf(int n) {
    const std::string dir = tempDir();
    { JobQueue q(dir.c_str(), O_RDWR | O_CREAT, 0660, noError); }
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/" + JobQueue::FileName).c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO objects(key, data) VALUES(?1, ?2)", -1, &st, nullptr);
    for (int i = 1; i <= n; ++i) {
        if (i % 1000 == 1) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        RkJob* j = benchJob(i);
        std::string bytes;
        ObjectQueue::encodeObject(j, bytes);
        sqlite3_bind_text(st, 1, j->id().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
        j->rel_ref("bench");
        if (i % 1000 == 0 || i == n) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return dir;
}

void BM_Recovery(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string dir = spoolOf(n);
    for (auto _ : state) {
        RkDaemon* d = new RkDaemon();
        d->spool().spoolDirectory(string(dir.c_str()));
        if (d->createReservationQueue() != 0 || d->createJobQueue() != 0 || d->createFairShareQueue() != 0 ||
            d->readReservationQueue() != 0 || d->readJobQueue() != 0 || d->readFairShareQueue() != 0)
            state.SkipWithError("recovery failed");
        if (d->counts().jobsIdle != n) state.SkipWithError("jobs missing");
        state.PauseTiming();
        delete d;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    removeDir(dir);
}
BENCHMARK(BM_Recovery)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    RkJob::installCreator();
    RkStep::installCreator();
    // The recovery logs every step; the figures go to standard output.
    if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
