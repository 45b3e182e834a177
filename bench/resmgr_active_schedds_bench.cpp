// The master's list of active schedds (14) over 10,000 machine records of
// which 100 are schedds that run: the selection in name order, one string
// element per schedd under its machine's shared lock, and the ending
// integer, through the command's driver. The answer goes to /dev/null: what
// is timed is the walk and the encoding, not a network.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "config/QvMachine.h"
#include "fwork/CommandDriver.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ScheddTransactions.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

namespace {

constexpr int Machines = 10000;
constexpr int Schedds = 100;

struct Cluster {
    Cluster() {
        daemon = new ResMgrDaemon;
        for (int i = 0; i < Machines; ++i) {
            auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(("anode" + std::to_string(i)).c_str()));
            m->status_flags = ResMgrMachine::ACTIVE | ResMgrMachine::STARTD_UP;
            // Every hundredth machine runs a schedd.
            if (i % (Machines / Schedds) == 0) {
                m->set_schedd_runs_here(1);
                m->set_schedd_state(scheddRunning);
                m->status_flags |= ResMgrMachine::SCHEDD_UP | ResMgrMachine::CONNECTED;
            } else {
                m->set_schedd_state(scheddDown);
            }
        }
        requester = QvMachine::get_machine("amaster");
    }
    ResMgrDaemon* daemon = nullptr;
    Machine* requester = nullptr;
};

Cluster& cluster() {
    static Cluster* c = new Cluster;
    return *c;
}

void BM_ActiveScheddsOfTenThousandMachines(benchmark::State& state) {
    Cluster& c = cluster();
    QvStream out(new FileDesc(open("/dev/null", O_WRONLY | O_CLOEXEC)), 60);
    for (auto _ : state) {
        if (CommandDriver<GetActiveScheddsInboundTransaction>::run(out, c.requester, nullptr) == 0)
            state.SkipWithError("the answer failed");
    }
}
BENCHMARK(BM_ActiveScheddsOfTenThousandMachines)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
