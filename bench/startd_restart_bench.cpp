// The startd's own restart work and its starter pool: rebuilding 1,000
// steps from their status files into a starter table, and the time from a
// POST_UPDATE until 16 prestarted stand-ins have been spawned (and, for the
// whole figure, until each listens on its socket).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/BenchHosts.h"
#include "job/Job.h"
#include "job/Status.h"
#include "job/StatusFile.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/StarterTable.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {
// Every name this process looks up comes from its own hosts file.
BenchHosts hosts;
}  // namespace

namespace fs = std::filesystem;

namespace {

std::string scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qvrb_XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// Leaves n status files behind, as running steps would, and throws the step objects away. Number 7
// becomes sched.example.org.7.0 with job key 7 and starter pid 100007.
void seed(const std::string& dir, int n) {
    for (int i = 0; i < n; ++i) {
        const std::string id = "sched.example.org." + std::to_string(i) + ".0";
        Job* job = new Job;
        job->get_ref("seed");
        auto* s = new StartdStep(0);
        s->id(string(id.c_str()));
        job->addStep(s);
        // A local object lent to the step, so the step's pointer is cleared before the job is
        // released and this goes out of scope.
        Status status;
        s->status(&status);
        s->jobKey(i);
        auto* f = new StatusFile(string(id.c_str()), string(dir.c_str()));
        f->create();
        s->statusFile(f);
        status.state(Status::STATE_RUNNING);
        s->saveToFile();
        f->save(StatusFile::STARTER_PID, 100000 + i);
        for (auto k : {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME,
                       StatusFile::CKPT_RETURN_CODE})
            f->save(k, 0);
        // The files must outlive the job, because the benchmark reads them afterwards; the step is
        // parted from them before its job's reference is dropped.
        s->detachFiles();
        s->status(nullptr);
        job->rel_ref("seed");
    }
}

void BM_Rebuild1000Steps(benchmark::State& state) {
    const std::string dir = scratch() + "/exec";
    fs::create_directories(dir);
    seed(dir, 1000);
    for (auto _ : state) {
        // Each iteration fills a new table from the same files, which were seeded before the
        // timing. The table's destruction falls inside the timed part.
        StarterTable table;
        for (const auto& e : fs::directory_iterator(dir)) {
            // A copy, because reconstruct_step is given a writable char pointer. Names that do not
            // begin with job_status are passed over.
            std::string p = e.path().string();
            if (e.path().filename().string().rfind("job_status", 0) == 0) table.reconstruct_step(p.data());
        }
        benchmark::DoNotOptimize(table.table_size());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_Rebuild1000Steps)->Unit(benchmark::kMillisecond)->Iterations(3);

// At namespace scope because the commDirectory hook is a lambda without captures and reads it when
// called.
std::string comm_dir;

void BM_Spawn16Prestarters(benchmark::State& state) {
    comm_dir = scratch() + "/c";
    fs::create_directories(comm_dir);
    // These hooks are shared by the whole process, so they are set before the first table starts
    // its thread.
    StarterProcess::starterProgram = [] { return string(QV_STARTER_PROGRAM); };
    StarterProcess::commDirectory = [] { return string(comm_dir.c_str()); };
    StarterProcess::afterReap = [](int) {};
    for (auto _ : state) {
        auto table = std::make_unique<StarterTable>();
        // Both limits are set before the thread starts, so it finds 16 from the beginning.
        table->slots().max_starters = 16;
        table->slots().prestarted_starters = 16;
        table->startPrestartersThread();
        while (table->spawnedPrestarterPids().size() < 16) std::this_thread::yield();
        const std::vector<int> pids = table->spawnedPrestarterPids();
        for (int pid : pids) {
            // For pid 4321 this is .4321_startd_sun in the comm directory. The pids are awaited
            // one after another, so the time runs until the last socket file exists.
            const std::string sock = comm_dir + "/." + std::to_string(pid) + "_startd_sun";
            while (!fs::exists(sock)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.PauseTiming();
        // The loop below sends signal 0, which still succeeds on a zombie, so it ends only once
        // each starter has really been reaped and not merely exited.
        table->cleanPrestarters();
        // Every starter is reaped before the table goes.
        for (int pid : pids)
            while (kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        table.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Spawn16Prestarters)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    // The process manager must exist before a benchmark spawns starters, since their reaping goes
    // through it.
    ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(scratch());
    return 0;
}
