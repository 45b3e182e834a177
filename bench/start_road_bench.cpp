// The start road of the startd, in one process with the starter stand-in:
// - the trim of a start order at one node (the job filtered to this node,
//   encoded and rebuilt) for jobs of 1, 128 and 1,024 nodes;
// - steps per second from the order to RUNNING at a peer schedd, one order
//   at a time and 32 at once (the starters are spawned and fetch their
//   steps; the steps' ends are waited for outside the timing);
// - how long one acceptance holds the starter table's write lock (it holds
//   it from the status file's creation to its PENDING record).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchHosts.h"
#include "job/HierarchicalCommunique.h"
#include "startd/LocalJobStartTransaction.h"
#include "startd/tests/proc/InProcessNode.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {
// Every name this process looks up comes from its own hosts file.
BenchHosts hosts;
}  // namespace

using namespace inproc;

namespace {

const char* const Script = "status READY 0\nstatus RUNNING 0\nstatus COMPLETED 0\nexit 0 0\n";

InProcessNode& node() {
    static InProcessNode* n = [] {
        // A printer with no flags: the log lines are not measured.
        Printer::setDefPrinter(new Printer(nullptr, 0));
        return new InProcessNode("CLASS = small(64)\nMAX_STARTERS = 64\n", Script);
    }();
    return *n;
}

// A job of `nodes` one-machine nodes, the first of them this node's.
StartdJobStartOrder* wideOrder(InProcessNode& n, const std::string& id, int nodes) {
    StartdJobStartOrder* o = n.order(id, 1700000400);
    JobStep::cursor_t c = nullptr;
    Step* s = o->getJob()->getFirstJobStep(c);
    for (int i = 1; i < nodes; ++i) {
        const std::string name = "bench" + std::to_string(i);
        QvMachine* m = QvMachine::get_machine(name.c_str());
        m->setVersion(219);
        UiLink<QvMachine>* cursor = nullptr;
        s->machineStatus().insert_last(*m, cursor);
        s->machineStatus(*m)->state(Status::STATE_IDLE);
        auto* n = new Node;
        n->name(string(name.c_str()));
        n->setInitiatorCount(1);
        UiLink<QvMachine>* link = nullptr;
        n->addMachine(*m, link);
        s->addNode(n);
    }
    return o;
}

void BM_TrimAtOneNode(benchmark::State& state) {
    InProcessNode& n = node();
    const int nodes = static_cast<int>(state.range(0));
    // A step id that the step's initialize refuses before it touches the
    // disk: what is measured is the trim and the rebuilt job's placement.
    StartdJobStartOrder* o = wideOrder(n, "schedd86.900/" + std::to_string(nodes), nodes);
    auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(nullptr);
    hc->addDestination(string(InProcessNode::Local));
    hc->data(o);
    for (auto _ : state) {
        int status = 0;
        auto* t = new LocalJobStartTransaction(nullptr, &status, *hc, o);
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
        benchmark::DoNotOptimize(status);
    }
    hc->rel_ref(nullptr);
    o->rel_ref("test");
    (void)n;
}
BENCHMARK(BM_TrimAtOneNode)->Arg(1)->Arg(128)->Arg(1024)->Unit(benchmark::kMicrosecond);

int running(InProcessNode& n, const std::string& id) {
    int count = 0;
    for (const SentStatus& s : n.statuses())
        if (s.step == id && s.state == Status::STATE_RUNNING) ++count;
    return count;
}

void BM_OrderToRunning(benchmark::State& state) {
    InProcessNode& n = node();
    const int at_once = static_cast<int>(state.range(0));
    static int batch = 0;
    for (auto _ : state) {
        ++batch;
        std::vector<std::string> ids;
        std::vector<std::thread> senders;
        for (int i = 0; i < at_once; ++i) {
            ids.push_back("schedd86." + std::to_string(1000 + batch) + "." + std::to_string(i));
            StartdJobStartOrder* o = n.order(ids.back(), 1700000500);
            senders.emplace_back([&n, o] {
                n.deliver(o);
                o->rel_ref("test");
            });
        }
        for (std::thread& t : senders) t.join();
        waitFor([&] {
            for (const std::string& id : ids)
                if (running(n, id) == 0) return false;
            return true;
        });
        state.PauseTiming();
        // The steps end before the next batch.
        waitFor([&] { return n.d->Starters.table_size() == 0 && n.d->Starters.shutdownActiveCount() == 0; });
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * at_once);
}
BENCHMARK(BM_OrderToRunning)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AcceptanceUnderTheTableLock(benchmark::State& state) {
    InProcessNode& n = node();
    static int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = "schedd86.5000." + std::to_string(serial++);
        StartdJobStartOrder* o = n.order(id, 1700000600);
        JobStep::cursor_t c = nullptr;
        auto* s = dynamic_cast<StartdStep*>(o->getJob()->getFirstJobStep(c));
        s->initialize();
        state.ResumeTiming();
        // The whole of it runs under the table's write lock.
        benchmark::DoNotOptimize(s->accept_start_job_request());
        state.PauseTiming();
        s->delete_files();
        o->rel_ref("test");
        state.ResumeTiming();
    }
    (void)n;
}
BENCHMARK(BM_AcceptanceUnderTheTableLock)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Starters are reaped by the process manager on the signal thread.
    SignalThread::block_signals();
    Thread::init_origin_thread();
    ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!node().ok) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
