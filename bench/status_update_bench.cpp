// Status updates from the starter to the schedd: each update is a 63 that a
// step's starter sends over a local socket, which the startd takes, processes
// and sends on to a peer playing the schedd's status port; an iteration ends
// when the schedd has every 63 it was sent. With 1 and with 32 running steps.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "job/Job.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StatusUpdateInboundTransaction.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

struct World {
    World() {
        Thread::init_origin_thread();
        std::ofstream("/tmp/qv-status-bench-hosts") << "127.0.0.90 node90\n127.0.0.91 schedd91\n";
        setenv("QV_HOSTS_FILE", "/tmp/qv-status-bench-hosts", 1);
        HostResolver::setLocalName("node90");
        d = std::make_unique<Startd>(1);
        QvMachine::get_machine("node90")->setVersion(238);
        QvMachine::get_machine("schedd91")->setVersion(238);
        schedd.on(JobStatusCmd, [this](Exchange& x) {
            x.answer(1);
            ++answered;
        });
        QvMachine::schedd_status_port = schedd.listenTcp("127.0.0.91");
        for (int i = 0; i < 32; ++i) {
            Job* j = new Job;
            j->get_ref("bench");
            j->scheddHost(string("schedd91"));
            auto* s = new StartdStep;
            s->id(string(("schedd91." + std::to_string(i) + ".0").c_str()));
            s->pid(getpid());
            j->addStep(s);
            UiLink<QvMachine>* cursor = nullptr;
            QvMachine* m = QvMachine::get_machine("node90");
            s->machineStatus().insert_last(*m, cursor);
            s->status(s->machineStatus(*m));
            s->status()->state(Status::STATE_RUNNING);
            d->Starters.addEntry(s);
            jobs.push_back(j);
            steps.push_back(s);
        }
    }
    // One 63 from the step's starter, taken by the startd.
    void update(StartdStep* s) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        ConnectionStream server(new FileDesc(fds[0]), 5);
        server.takePeerCredentials();
        QvStream client(new FileDesc(fds[1]), 5);
        string id = s->id();
        Status st;
        st.state(Status::STATE_RUNNING);
        st.state(Status::STATE_RUNNING);
        client.encode();
        client.route(id);
        st.routeFastPath(client);
        client.endofrecord(TRUE);
        StatusUpdateInboundTransaction t(server, nullptr);
        t.do_command();
        client.decode();
        int ack = 0;
        client.route(ack);
    }
    size_t arrived() { return answered.load(); }
    std::atomic<size_t> answered{0};

    std::unique_ptr<Startd> d;
    Peer schedd;
    std::vector<Job*> jobs;
    std::vector<StartdStep*> steps;
};

World& world() {
    static World* w = [] {
        // A printer with no flags: the per-update log lines are not measured.
        Printer::setDefPrinter(new Printer(nullptr, 0));
        return new World;
    }();
    return *w;
}

void BM_StatusUpdates(benchmark::State& state) {
    World& w = world();
    const int running = static_cast<int>(state.range(0));
    size_t want = w.arrived();
    for (auto _ : state) {
        for (int i = 0; i < running; ++i) w.update(w.steps[static_cast<size_t>(i)]);
        want += static_cast<size_t>(running);
        while (w.arrived() < want) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    state.SetItemsProcessed(state.iterations() * running);
}
BENCHMARK(BM_StatusUpdates)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
