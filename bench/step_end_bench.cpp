// The end of steps through their machines' reports: removals of one-machine
// running steps (the remove order, then the removed report), with and without
// the grid log, which the owner writes in a child of its own for each state.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "job/Credential.h"
#include "job/HierarchicalCommunique.h"
#include "job/RmEvent.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

namespace {

// Keeps everything in process: no orders, notices or events leave.
struct QuietDaemon : RkDaemon {
    void tellCM(ScheddStep*, Step::state_code, QvMCluster*) override {}
    void notifyUser(ScheddStep*, MailId, Step::state_code) override {}
    void sendHierJobCmd(HierarchicalCommunique*, string&, int, Vector<string>*, time_t, bool, int*, Vector<string>*,
                        Vector<string>*, int, int64_t, string*) override {}
    void queueSchedulerEvent(RmEvent* e) override {
        if (e != nullptr) e->rel_ref("bench");
    }
};

struct OneStep {
    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
    OneStep(int i, const std::string& gridLog) {
        ScheddMachine::installCreator();
        job = new RkJob();
        job->get_ref("bench");
        job->id(string(("be." + std::to_string(i)).c_str()));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        Credential* c = new Credential();
        c->userName(string("nobody"));
        job->credential(*c);
        step = new RkStep();
        step->id(string(("be." + std::to_string(i) + ".0").c_str()));
        job->addStep(step);
        QvMachine* m = QvMachine::get_machine(("be-m" + std::to_string(i % 64)).c_str());
        Status* st = new Status();
        st->state(Status::STATE_RUNNING);
        UiLink<QvMachine>* cur = nullptr;
        step->machineStatus().insert_first(*m, st, cur);
        step->insertState(Step::STATE_RUNNING);
        if (!gridLog.empty()) {
            step->getStepVars().environment.insert(string("GLOBUS_NOTIFY_USER=YES"));
            step->getStepVars().environment.insert(string(("GLOBUS_LOG=" + gridLog).c_str()));
        }
        ss = new ScheddStep(step);
        ss->get_stepRef("bench");
    }
    ~OneStep() {
        ss->rel_stepRef("bench");
        job->rel_ref("bench");
    }
};

// 1,000 removals per iteration; the lock hold time of each removal's two
// calls (order and report) as p50 and p99.
void BM_RemoveThroughReports(benchmark::State& state) {
    const bool grid = state.range(0) != 0;
    if (grid && geteuid() != 0) {
        state.SkipWithError("the grid log needs root to write as the owner");
        return;
    }
    char tmpl[] = "/tmp/step-end-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0777);
    const std::string log = grid ? dir + "/grid.log" : std::string();
    QuietDaemon d;
    std::vector<double> held;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<OneStep*> steps;
        for (int i = 0; i < 1000; ++i) steps.push_back(new OneStep(n++, log));
        state.ResumeTiming();
        for (OneStep* s : steps) {
            const auto t0 = std::chrono::steady_clock::now();
            s->ss->Lock("bench");
            d.doJobRemoveCommand(s->ss, nullptr);
            s->step->machineStatus(*s->ss->getQvMachine(0))->state(Status::STATE_REMOVED);
            d.updateJobStatus(s->ss, Status::STATE_REMOVED, 0);
            s->ss->UnLock("bench");
            held.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        state.PauseTiming();
        for (OneStep* s : steps) delete s;
        state.ResumeTiming();
    }
    std::sort(held.begin(), held.end());
    if (!held.empty()) {
        state.counters["lock_p50_us"] = held[held.size() / 2];
        state.counters["lock_p99_us"] = held[held.size() * 99 / 100];
    }
    state.counters["removals_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RemoveThroughReports)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
