// The resource manager's forwarding with 10,000 machines in 100 groups: the
// 228 to the central manager after a burst (every machine changed, active
// and reported), a quiet tick's 228 (no machine changed: groups without
// machines), and the startd version lists of 10,000 newly available startds
// for 10 schedds (collected, copied into one transaction per schedd and
// encoded). Records go to /dev/null: what is timed is the building and the
// encoding, not a network.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "fwork/Machine.h"
#include "resmgr/ForwardStartdInfoOutboundTransaction.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/SendStartdInfoOutboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

namespace {

constexpr int Machines = 10000;
// Must divide Machines evenly. With 100 the quotient is 100 and fnode9999 falls in frame99, the
// last group written; with 300 it would be 33, and fnode9999 would name frame303, which has no
// stanza.
constexpr int Groups = 100;
constexpr int Schedds = 10;

// The constructor's order matters: the configuration files and the variable that points to them
// come first, then the daemon, then the read, and only then are the machine records looked up and
// given their state.
struct Cluster {
    Cluster() {
        char tmpl[] = "/tmp/rmforward-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        std::ostringstream admin;
        for (int g = 0; g < Groups; ++g) admin << "frame" << g << ": type = machine_group\n";
        for (int i = 0; i < Machines; ++i)
            admin << "fnode" << i << ": type = machine\n  machine_group = frame" << i / (Machines / Groups) << "\n";
        // These come on top of Machines, so the admin file holds 10,010 machine stanzas, and the
        // schedd machines name no group.
        for (int s = 0; s < Schedds; ++s) admin << "fschedd" << s << ": type = machine\n  schedd_runs_here = true\n";
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before the read below. Quarv.cfg names Quarv_config, which names Quarv_admin.
        std::ofstream(root + "/Quarv_admin") << admin.str();
        std::ofstream(root + "/Quarv_config") << "ADMIN_FILE = " << root << "/Quarv_admin\n";
        std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/Quarv_config\n";
        setenv("QV_MASTER_CFG", (root + "/Quarv.cfg").c_str(), 1);
        daemon = new ResMgrDaemon;
        QvConfigReader::install();
        QvConfig cfg;
        // Only a return of 1 counts as success. The benchmarks test this flag and skip with an
        // error instead of timing an empty cluster.
        read = QvConfigReader::read(cfg) == 1;
        cm = Machine::get_machine("fcm");
        cm->setVersion(238);
        for (int i = 0; i < Machines; ++i) {
            ResMgrMachine* m = node(i);
            m->status_flags = ResMgrMachine::ACTIVE | ResMgrMachine::STARTD_REPORTED | ResMgrMachine::STARTD_UP;
            m->setVersion(238);
            m->set_startd_state("Idle");
        }
        for (int s = 0; s < Schedds; ++s) {
            auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(("fschedd" + std::to_string(s)).c_str()));
            m->status_flags = ResMgrMachine::ACTIVE | ResMgrMachine::SCHEDD_UP;
            m->setVersion(238);
        }
    }
    ~Cluster() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Builds the name and looks the record up on every call, so a loop over node() inside a timed
    // region also times 10,000 lookups. Callers use the result at once, so each fnode name has to
    // resolve to a ResMgrMachine.
    static ResMgrMachine* node(int i) {
        return dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(("fnode" + std::to_string(i)).c_str()));
    }
    // Touches the fnode records alone; the fschedd machines and the central manager keep their
    // change bits.
    void allChanged(bool on) {
        for (int i = 0; i < Machines; ++i) {
            ResMgrMachine* m = node(i);
            if (on) m->changeBits().setAll();
            else m->changeBits().resetChangeBits();
        }
    }
    std::string root;
    ResMgrDaemon* daemon = nullptr;
    Machine* cm = nullptr;
    bool read = false;
};

Cluster& cluster() {
    // Built on the first call and shared by all the benchmarks here, so machine state set by one
    // is still there for the next.
    static Cluster* c = new Cluster;
    return *c;
}

// A record stream to /dev/null.
QvStream* devNull() { return new QvStream(new FileDesc(open("/dev/null", O_WRONLY | O_CLOEXEC)), 60); }

// One 228 to the central manager, built and encoded.
void send228(benchmark::State& state, bool changed) {
    Cluster& c = cluster();
    if (!c.read) {
        state.SkipWithError("the configuration was not read");
        return;
    }
    // Done once, ahead of the timed loop, and in both directions, because the previous benchmark
    // may have left the bits the other way.
    c.allChanged(changed);
    QvStream* out = devNull();
    double bytes = 0;
    for (auto _ : state) {
        auto* t = new SendStartdInfoOutboundTransaction;
        // The reference keeps the transaction alive through executeCommand, so its buffer size can
        // still be read; rel_ref must stay last.
        t->get_ref(nullptr);
        t->setMachine(c.cm);
        if (t->executeCommand(out) == 0) state.SkipWithError("the 228 failed");
        bytes = t->buffer().dsize;
        t->rel_ref(nullptr);
    }
    // Overwritten on each pass, so this is the size of the last transaction, not a sum.
    state.counters["buffer_bytes"] = bytes;
    delete out;
}

void BM_CentralManagerAfterBurst(benchmark::State& state) { send228(state, true); }
BENCHMARK(BM_CentralManagerAfterBurst)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CentralManagerQuietTick(benchmark::State& state) { send228(state, false); }
BENCHMARK(BM_CentralManagerQuietTick)->Unit(benchmark::kMillisecond)->Iterations(50);

// The forwarding of 10,000 new startds to 10 schedds (queued nowhere: the
// schedd port is unset), then the 10 records encoded.
void BM_VersionListsForTenSchedds(benchmark::State& state) {
    Cluster& c = cluster();
    if (!c.read) {
        state.SkipWithError("the configuration was not read");
        return;
    }
    // A static member: the value outlives this benchmark and holds for the rest of the process.
    QvMachine::schedd_stream_port = -1;
    QvStream* out = devNull();
    for (auto _ : state) {
        state.PauseTiming();
        // Refilled for every iteration with the clock stopped, so the time covers the forwarding
        // and not the adding.
        for (int i = 0; i < Machines; ++i) c.daemon->add_startd_node(Cluster::node(i));
        state.ResumeTiming();
        Vector<ResMgrMachine*> schedds(0, 5);
        c.daemon->forwardStartdUpdateInfoToSchedd(schedds, 1);
        if (schedds.size() != Schedds) state.SkipWithError("not every schedd was selected");
        // What each of the ten sends.
        Vector<string> names(0, 5);
        // Runs parallel to names: entry i of both describes fnode i, so the two are always
        // inserted together. The 238 repeats the version the constructor gave these machines.
        Vector<int> versions(0, 5);
        for (int i = 0; i < Machines; ++i) {
            names.insert(Cluster::node(i)->name());
            versions.insert(238);
        }
        for (int s = 0; s < Schedds; ++s) {
            auto* t = new ForwardStartdInfoOutboundTransaction;
            t->get_ref(nullptr);
            t->_mach_list = names;
            t->_protocol_list = versions;
            t->setMachine(schedds[s]);
            if (t->executeCommand(out) == 0) state.SkipWithError("a version list failed");
            t->rel_ref(nullptr);
        }
    }
    delete out;
}
BENCHMARK(BM_VersionListsForTenSchedds)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
