// The resource manager's job and step trees: 10,000 jobs of 4 steps added
// one by one through addJob and then deleted through deleteJob (each way
// timed alone), state changes on a tree of 40,000 steps, and one step
// lookup. The daemon log is a file with the default mask.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchEnv.h"
#include "job/Job.h"
#include "job/JobStateChangeRmEvent.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrStep.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

// Runs one in-process ResMgrDaemon through adding, deleting, changing and finding steps. All cases
// share the daemon that trees() makes at first use. The add and delete cases take their jobs out
// again in each iteration, while filled() puts in a set that stays for the two per-step cases.
// Registration order matters, since makeJobs gives the same ids on every call: the add and delete
// cases come before the lasting set is in the tree.
constexpr int StepsPerJob = 4;

struct Trees {
    Trees() {
        char tmpl[] = "/tmp/rmtrees-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d ? d : "/tmp";
        // Set before the daemon is constructed, so that anything logged during construction goes
        // to the file too.
        Printer::setDefPrinter(new Printer(new PrinterToFile((dir + "/RM.log").c_str(), "w"), D_ALWAYS));
        daemon = new ResMgrDaemon;
    }
    ~Trees() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // n new jobs of completed steps, held by the caller, in an order that is
    // not the ids' order.
    static std::vector<Job*> makeJobs(int n) {
        std::vector<Job*> jobs;
        jobs.reserve(n);
        for (int i = 0; i < n; ++i) {
            char id[48];
            // The factor scatters the host part while the trailing i keeps ids unique: i = 1 gives
            // trb-sched62.example.1, i = 2 gives trb-sched27.example.2 and i = 3 gives
            // trb-sched89.example.3.
            std::snprintf(id, sizeof id, "trb-sched%02d.example.%d", (i * 7919) % 97, i);
            auto* job = new Job();
            // This reference belongs to the caller and keeps the job alive after deleteJob has
            // taken it out of the daemon. release gives it back under the same label.
            job->get_ref("bench");
            job->id(id);
            for (int k = 0; k < StepsPerJob; ++k) {
                auto* s = new ResMgrStep();
                s->id((std::string(id) + "." + std::to_string(k)).c_str());
                // Starting as completed makes the first REMOVED event of BM_ChangeStepState a real
                // change.
                s->insertState(Step::STATE_COMPLETED);
                job->addStep(s);
            }
            jobs.push_back(job);
        }
        return jobs;
    }
    static void release(std::vector<Job*>& jobs) {
        for (Job* j : jobs) j->rel_ref("bench");
        jobs.clear();
    }
    // A failure does not stop the loop. It sets failed, which is not cleared again, so the cases
    // that check it report it after their timing.
    void addAll(const std::vector<Job*>& jobs) {
        for (Job* j : jobs)
            if (daemon->addJob(j) != 0) failed = true;
    }
    // Reads each job's id from the job itself, so it has to run before release.
    void deleteAll(const std::vector<Job*>& jobs) {
        for (Job* j : jobs) {
            string id(j->id());
            if (daemon->deleteJob(id) != 0) failed = true;
        }
    }
    std::string dir;
    ResMgrDaemon* daemon = nullptr;
    bool failed = false;
};

Trees& trees() {
    static Trees* t = new Trees;
    return *t;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AddJobs(benchmark::State& state) {
    Trees& t = trees();
    const int n = envCount("RM_TREES_JOBS", 10000);
    for (auto _ : state) {
        std::vector<Job*> jobs = Trees::makeJobs(n);
        const auto t0 = std::chrono::steady_clock::now();
        t.addAll(jobs);
        // Only addAll lies between the two clock readings; making the jobs, deleting them and
        // releasing them are left out.
        state.SetIterationTime(since(t0));
        t.deleteAll(jobs);
        Trees::release(jobs);
    }
    state.counters["jobs"] = n;
    state.counters["steps"] = n * StepsPerJob;
    if (t.failed) state.SkipWithError("a job was not added or deleted");
}
BENCHMARK(BM_AddJobs)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DeleteJobs(benchmark::State& state) {
    Trees& t = trees();
    const int n = envCount("RM_TREES_JOBS", 10000);
    for (auto _ : state) {
        std::vector<Job*> jobs = Trees::makeJobs(n);
        t.addAll(jobs);
        const auto t0 = std::chrono::steady_clock::now();
        t.deleteAll(jobs);
        // Taken before release, so the figure leaves out the cost of dropping the caller's
        // references.
        state.SetIterationTime(since(t0));
        Trees::release(jobs);
    }
    state.counters["jobs"] = n;
    if (t.failed) state.SkipWithError("a job was not added or deleted");
}
BENCHMARK(BM_DeleteJobs)->UseManualTime()->Unit(benchmark::kMillisecond);

// A tree of 10,000 jobs of 4 steps, kept for the per-step cases.
struct Filled {
    // The jobs' references are kept for the life of the process. The ids are copied out by walking
    // each job with a cursor that starts at null, giving 40,000 ids for 10,000 jobs.
    Filled() : jobs(Trees::makeJobs(envCount("RM_TREES_JOBS", 10000))) {
        trees().addAll(jobs);
        for (Job* j : jobs) {
            JobStep::cursor_t link = nullptr;
            for (Step* s = j->getFirstJobStep(link); s != nullptr; s = j->getNextJobStep(link))
                ids.emplace_back(s->id().data());
        }
    }
    std::vector<Job*> jobs;
    std::vector<std::string> ids;
};

Filled& filled() {
    static Filled* f = new Filled;
    return *f;
}

void BM_ChangeStepState(benchmark::State& state) {
    Trees& t = trees();
    Filled& f = filled();
    const size_t n = f.ids.size();
    size_t i = 0;
    int failures = 0;
    for (auto _ : state) {
        // The id as an event carries it, with its host.
        std::string id = f.ids[i % n] + "@trb-sched.example";
        qvr_state_change_event_data_t data{};
        // The state flips after each full pass: with 40,000 steps, events 0 to 39,999 say removed
        // and 40,000 to 79,999 say completed. Within one run, a step that comes round again
        // therefore gets the other state.
        data.job_step_state = (i / n) % 2 == 0 ? QVR_STATE_REMOVED : QVR_STATE_COMPLETED;
        // Points into the local id, so the event data is valid only until this iteration ends.
        data.job_step_id = id.data();
        data.completion_date = 1700000000;
        data.completion_code = 0;
        failures += t.daemon->changeStepState(&data) != 0 ? 1 : 0;
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["steps"] = static_cast<double>(n);
    if (failures > 0) state.SkipWithError("a step was not found");
}
BENCHMARK(BM_ChangeStepState)->Unit(benchmark::kMicrosecond);

void BM_StepLookup(benchmark::State& state) {
    Trees& t = trees();
    Filled& f = filled();
    // Keys are built ahead of the loop so that string construction stays out of the lookup time.
    std::vector<string> keys;
    keys.reserve(f.ids.size());
    for (const std::string& id : f.ids) keys.emplace_back(id.c_str());
    size_t i = 0;
    int missing = 0;
    for (auto _ : state) {
        // 7919 is prime and shares no factor with 40,000, so the default set is visited completely
        // before a key repeats, in a scattered order: 0, 7919, 15838 and so on, with the sixth
        // step wrapping to 7514.
        Step* s = t.daemon->global_steppath.find(&keys[(i++ * 7919) % keys.size()]);
        if (s == nullptr) ++missing;
        else s->rel_ref(nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["steps"] = static_cast<double>(keys.size());
    if (missing > 0) state.SkipWithError("a step was not found");
}
BENCHMARK(BM_StepLookup)->Unit(benchmark::kNanosecond);

}  // namespace
