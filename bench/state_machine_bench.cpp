// The step state machine at scale: machine reports for a parallel step,
// sorting a job command over its machines, and notices drained to a peer
// playing the central manager.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "standins/peer/Peer.h"

namespace {

// Keeps everything in process: no orders, notices or events leave.
struct QuietDaemon : RkDaemon {
    void tellCM(ScheddStep*, Step::state_code, QvMCluster*) override {}
    void notifyUser(ScheddStep*, MailId, Step::state_code) override {}
    int queueInitiateExec(ScheddStep*, QvMachine*) override { return 1; }
    void sendHierJobCmd(HierarchicalCommunique*, string&, int, Vector<string>*, time_t, bool, int*, Vector<string>*,
                        Vector<string>*, int, int64_t, string*) override {}
};

struct BigStep {
    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
    explicit BigStep(int machines) {
        ScheddMachine::installCreator();
        job = new RkJob();
        job->get_ref("bench");
        job->id(string("bench.1"));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        step = new RkStep();
        step->id(string("bench.1.0"));
        step->mode(Step::PARALLEL);
        job->addStep(step);
        for (int i = machines - 1; i >= 0; --i) {
            QvMachine* m = QvMachine::get_machine(("bm-" + std::to_string(i)).c_str());
            Status* st = new Status();
            st->state(Status::STATE_PENDING);
            UiLink<QvMachine>* c = nullptr;
            step->machineStatus().insert_first(*m, st, c);
        }
        step->insertState(Step::STATE_PENDING);
        ss = new ScheddStep(step);
        ss->get_stepRef("bench");
    }
    ~BigStep() {
        ss->rel_stepRef("bench");
        job->rel_ref("bench");
    }
};

// Every machine of a pending parallel step reports ready; the last one
// starts the step.
void BM_ReadyReports(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    QuietDaemon d;
    BigStep big(n);
    for (auto _ : state) {
        state.PauseTiming();
        big.step->insertState(Step::STATE_PENDING);
        for (int i = 0; i < n; ++i) big.ss->requeueStep(i, Status::STATE_PENDING);
        state.ResumeTiming();
        for (int i = 0; i < n; ++i) d.updateJobStatus(big.ss, Status::STATE_READY, i);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadyReports)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A signal sorted over every machine of the step.
void BM_SendCommands(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    QuietDaemon d;
    BigStep big(n);
    for (int i = 0; i < n; ++i) big.ss->requeueStep(i, Status::STATE_RUNNING);
    int sig = 15;
    for (auto _ : state) benchmark::DoNotOptimize(d.sendCommandsResult(big.ss, big.step, SignalJobCmd, &sig));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SendCommands)->Arg(10000)->Unit(benchmark::kMillisecond);

// 10,000 status notices queued and drained to a peer playing the manager.
void BM_NoticesDrained(benchmark::State& state) {
    const int n = 10000;
    Peer cm;
    const int port = cm.listenTcp("127.0.0.1");
    cm.on(JobStartedCmd, [](Exchange& x) { x.answer(1); });
    for (auto _ : state) {
        MachineQueue* q = new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL);
        Machine* m = Machine::get_machine("127.0.0.1");
        for (int i = 0; i < n; ++i)
            q->enQueue(new JobStatusOutboundTransaction(string(("b.1." + std::to_string(i)).c_str()), JobStartedCmd),
                       m);
        for (int i = 0; i < n; ++i) cm.next(JobStartedCmd);
        q->drain();
        q->rel_ref(nullptr);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NoticesDrained)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
