// The resource manager's power code in process, with 10,000 machines in 100
// groups of one region and the power command's stand-in under a temporary
// system prefix:
// - the suspension of 1,000 idle nodes (switchPowerState) with 40,000
//   running steps in the step tree, all on 1,000 other machines: the
//   bookkeeping is the whole call less the stand-in's own run, which is timed
//   alone on the same command line; the 1,000 running-job checks are timed
//   alone too;
// - the start-up states of 10,000 nodes: the stand-in's output parsed,
//   applied to the records, and the one 259 built and encoded (to
//   /dev/null); the stand-in's state query itself is timed apart;
// - fill_node_ps_list of the region (10,000 machines);
// - powerReconfig with nothing changed (a third of the nodes under "all", a
//   third "off", a third under 100 timed policies);
// - the policy queue's timer with 1,000 managers due at once: each process
//   timed, ten of the policy threads held by the stand-in's delay (2 s), and
//   whether the timer finished before those threads did.
// Reports to the central manager and to this daemon are counted, not sent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/MachineLock.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "job/Node.h"
#include "resmgr/PowerPolicyManager.h"
#include "resmgr/PowerPolicyObject.h"
#include "resmgr/PowerPolicyQueue.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrStep.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/SysRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Machines = 10000;
constexpr int Groups = 100;
constexpr int Idle = 1000;        // nodes 0..999: idle, under "all"
constexpr int Busy = 1000;        // nodes 1000..1999 run every step
constexpr int Jobs = 10000;
constexpr int StepsPerJob = 4;
constexpr int Managers = 1000;    // the policy queue's
constexpr int SlowManagers = 10;  // their threads wait on the stand-in

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string shortName(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "pn%05d", i);
    return b;
}
std::string nodeName(int i) { return shortName(i) + ".pw.bench"; }

// What would go to the central manager or to ourselves is encoded to
// /dev/null (the 259s when asked) and dropped.
class BenchResMgr : public ResMgrDaemon {
public:
    ~BenchResMgr() override { stopTimers(); }
    int queueNegotiator(OutboundTransAction* t) override {
        t->get_ref(nullptr);
        if (encode && cm != nullptr) {
            t->setMachine(cm);
            if (t->executeCommand(out) == 0) encode_failures.fetch_add(1);
        }
        t->rel_ref(nullptr);
        to_cm.fetch_add(1);
        return 1;
    }
    int queueResourceManager(OutboundTransAction* t) override {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        to_self.fetch_add(1);
        return 1;
    }
    std::atomic<int> to_cm{0}, to_self{0}, encode_failures{0};
    bool encode = false;
    Machine* cm = nullptr;
    QvStream* out = nullptr;
};

struct Cluster {
    Cluster() {
        char tmpl[] = "/tmp/power-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        if (root.empty()) return;
        Printer::setDefPrinter(new Printer(new PrinterToFile((root + "/RM.log").c_str(), "w"), D_ALWAYS));
        namespace fs = std::filesystem;
        fs::create_directories(root + "/opt/vantor/bin");
        for (const char* sub : {"state", "error", "freeze"}) fs::create_directories(root + "/var/lib/voltnode/" + sub);
        std::error_code ec;
        fs::copy_file(QV_VOLTNODE_BIN, root + "/opt/vantor/bin/voltnode", ec);
        if (ec) return;
        SysRoot::set(root.c_str());
        setenv("QV_SYSROOT", root.c_str(), 1);
        {
            std::ofstream h(root + "/hosts");
            h << "127.0.0.1 localhost\n127.0.0.97 pwcm\n127.0.0.98 pwself\n";
            for (int i = 0; i < Machines; ++i)
                h << "127.3." << i / 250 << "." << 1 + i % 250 << " " << nodeName(i) << " " << shortName(i) << "\n";
        }
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        std::ostringstream admin;
        for (int g = 0; g < Groups; ++g) admin << "pwg" << g << ": type = machine_group\n";
        for (int i = 0; i < Machines; ++i)
            admin << nodeName(i) << ": type = machine\n  machine_group = pwg" << i / (Machines / Groups) << "\n";
        std::ofstream(root + "/Quarv_admin") << admin.str();
        std::ofstream(root + "/Quarv_config") << "ADMIN_FILE = " << root << "/Quarv_admin\n";
        std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/Quarv_config\n";
        setenv("QV_MASTER_CFG", (root + "/Quarv.cfg").c_str(), 1);
        daemon = new BenchResMgr;
        QvConfigReader::install();
        QvConfig cfg;
        if (QvConfigReader::read(cfg) != 1) return;
        daemon->cm = Machine::get_machine("pwcm");
        daemon->cm->setVersion(238);
        daemon->out = new QvStream(new FileDesc(open("/dev/null", O_WRONLY | O_CLOEXEC)), 60);
        Machine* self = Machine::get_machine("pwself");
        self->setVersion(238);
        daemon->setResourceManagerQueue(new MachineStreamQueue("resd", 1, AfInet, MachineQueue::QV_TOL), self);
        for (int i = 0; i < Machines; ++i) {
            QvMachine* m = node(i);
            m->setMyRegion("pwr");
            m->set_startd_runs_here(1);
            m->set_schedd_runs_here(0);
            m->set_startd_state("Idle");
            m->PowerFlags(PowerWorking);
            m->PendingState(false);
            m->set_power_management_policy(policyOf(i).c_str());
        }
        daemon->_s3_support = true;
        ResMgrDaemon::PowerSettings ps;
        daemon->setPowerSettings(ps);
        if (daemon->check_voltnode() != 1) return;
        ready = true;
    }
    // The first 1,000 under "all"; the others a third each "all", "off" and
    // one of 100 timed policies.
    static std::string policyOf(int i) {
        if (i < Idle) return "all";
        if (i % 3 == 0) return "all";
        if (i % 3 == 1) return "off";
        const int k = i % 100;
        return std::to_string(k % 60) + " " + std::to_string(k / 60 + 1) + " * * * 60";
    }
    static QvMachine* node(int i) { return QvMachine::get_machine(nodeName(i).c_str()); }

    // 10,000 jobs of 4 running steps, each on one of the busy machines.
    void addSteps() {
        if (!steps.empty()) return;
        for (int j = 0; j < Jobs; ++j)
            for (int k = 0; k < StepsPerJob; ++k) {
                auto* s = new ResMgrStep();
                s->get_ref("bench");
                s->id(("pwb-sched.pw.bench." + std::to_string(j) + "." + std::to_string(k)).c_str());
                s->insertState(Step::STATE_RUNNING);
                auto* n = new Node();
                UiLink<QvMachine>* link = nullptr;
                n->addMachine(*node(Idle + (j * StepsPerJob + k) % Busy), link);
                s->addNode(n);
                WRITE_LOCK(daemon->global_steppath.lock, "global_steppath");
                daemon->global_steppath.do_enqueue(s, &s->id());
                RELEASE_LOCK(daemon->global_steppath.lock, "global_steppath");
                steps.push_back(s);
            }
    }
    std::string root;
    BenchResMgr* daemon = nullptr;
    std::vector<ResMgrStep*> steps;
    bool ready = false;
};

// The daemon is left to the process's end; its files go then.
std::string& rootToRemove() {
    static std::string* r = new std::string;
    return *r;
}

Cluster& cluster() {
    static Cluster* c = [] {
        auto* made = new Cluster;
        rootToRemove() = made->root;
        std::atexit([] {
            std::error_code ec;
            if (!rootToRemove().empty()) std::filesystem::remove_all(rootToRemove(), ec);
        });
        return made;
    }();
    return *c;
}

bool usable(benchmark::State& state) {
    if (cluster().ready) return true;
    state.SkipWithError("the cluster could not be set up (configuration or stand-in)");
    return false;
}

Vector<string> names(int from, int count) {
    Vector<string> v(0, 5);
    for (int i = from; i < from + count; ++i) v.insert(string(nodeName(i).c_str()));
    return v;
}

void setStates(int from, int count, PowerStates s) {
    for (int i = from; i < from + count; ++i) {
        QvMachine* m = Cluster::node(i);
        lockMachine(m, "bench");
        m->PowerFlags(s);
        m->PendingState(false);
        unlockMachine(m, "bench");
    }
}

// ---------------------------------------------------------------------------
// The policy queue first, while the step tree is empty.

class TimedQueue : public PowerPolicyQueue {
public:
    int process(PowerPolicyObject* e) override {
        const auto t0 = Clock::now();
        const int rc = PowerPolicyQueue::process(e);
        const auto t1 = Clock::now();
        std::lock_guard<std::mutex> g(lock);
        if (times.empty()) first = t0;
        last = t1;
        times.push_back(ms(t1 - t0) * 1000.0);
        return rc;
    }
    std::mutex lock;
    std::vector<double> times;  // microseconds
    Clock::time_point first, last;
};

void BM_PolicyQueue(benchmark::State& state) {
    if (!usable(state)) return;
    Cluster& c = cluster();
    const int base = 2000;  // nodes 2000..2999, one per manager
    const std::string delay = c.root + "/var/lib/voltnode/delay";
    double mean_us = 0, max_us = 0, p99_us = 0, over = 0, span_ms = 0, slow_ms = 0;
    int waited = 0, lost = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<PowerPolicyManager*> pms;
        for (int k = 0; k < Managers; ++k) {
            const std::string text = std::to_string(k % 60) + " " + std::to_string(k / 60) + " * * * 60";
            auto* pm = new PowerPolicyManager(string(text.c_str()));
            pm->get_ref("bench");
            pm->initialize();
            pm->writeLock();
            pm->addNode(string(nodeName(base + k).c_str()));
            pm->unLock();
            pms.push_back(pm);
        }
        // The slow managers' nodes are working (a suspend runs the stand-in),
        // the others already suspended by policy (the thread changes nothing).
        setStates(base, Managers, PowerAutoS3);
        setStates(base, SlowManagers, PowerWorking);
        std::ofstream(delay) << "2\n";
        auto* q = new TimedQueue;
        const time_t due = time(nullptr);
        std::vector<PowerPolicyObject*> entries;
        for (PowerPolicyManager* pm : pms) entries.push_back(new PowerPolicyObject(pm, due, POWER_POLICY_START));
        state.ResumeTiming();
        const auto t0 = Clock::now();
        for (PowerPolicyObject* e : entries) q->enqueue(e);
        // Every entry processed, then the slow threads' suspends done.
        const auto deadline = t0 + std::chrono::seconds(60);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(q->lock);
                if (static_cast<int>(q->times.size()) >= Managers) break;
            }
            if (Clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Clock::time_point slow_done;
        for (;;) {
            int done = 0;
            for (int i = base; i < base + SlowManagers; ++i) done += Cluster::node(i)->PowerFlags() == PowerAutoS3;
            if (done == SlowManagers || Clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        slow_done = Clock::now();
        state.PauseTiming();
        // Every thread has let its manager go: ours and the end entry's remain.
        for (PowerPolicyManager* pm : pms)
            while (pm->display_ref() > 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> g(q->lock);
            lost += Managers - static_cast<int>(q->times.size());
            double sum = 0;
            for (double t : q->times) {
                sum += t;
                max_us = std::max(max_us, t);
            }
            mean_us = q->times.empty() ? 0 : sum / q->times.size();
            std::vector<double> sorted(q->times);
            std::sort(sorted.begin(), sorted.end());
            if (!sorted.empty()) p99_us = std::max(p99_us, sorted[sorted.size() * 99 / 100]);
            over = std::max(over, static_cast<double>(std::count_if(sorted.begin(), sorted.end(),
                                                                    [](double t) { return t > 100.0; })));
            span_ms = ms(q->last - q->first);
            slow_ms = ms(slow_done - q->first);
            waited += q->last >= slow_done ? 1 : 0;
        }
        delete q;
        for (PowerPolicyManager* pm : pms) pm->rel_ref("bench");
        std::filesystem::remove(delay);
        setStates(base, Managers, PowerWorking);
        state.ResumeTiming();
    }
    state.counters["process_mean_us"] = mean_us;
    state.counters["process_max_us"] = max_us;
    state.counters["process_p99_us"] = p99_us;
    state.counters["over_100us"] = over;
    state.counters["timer_span_ms"] = span_ms;
    state.counters["slow_threads_ms"] = slow_ms;
    state.counters["timer_waited"] = waited;
    state.SetLabel("1,000 managers due at once, 10 threads held 2 s by the stand-in");
    if (lost > 0) state.SkipWithError("an entry was not processed");
}
BENCHMARK(BM_PolicyQueue)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------

void BM_SwitchPowerState(benchmark::State& state) {
    if (!usable(state)) return;
    Cluster& c = cluster();
    c.addSteps();
    BenchResMgr* d = c.daemon;
    const Vector<string> idle = names(0, Idle);
    string list, cmd;
    d->stripNodeName(idle, list);
    d->composeCmdStr(POWER_SUSPEND, list, cmd);
    double total_ms = 0, standin_ms = 0, checks_ms = 0;
    int wrong = 0;
    for (auto _ : state) {
        setStates(0, Idle, PowerWorking);
        const int reports = d->to_cm.load();
        auto t0 = Clock::now();
        switchPowerState(new Vector<string>(idle));
        const double total = ms(Clock::now() - t0);
        for (int i = 0; i < Idle; ++i) wrong += Cluster::node(i)->PowerFlags() != PowerAutoS3;
        wrong += d->to_cm.load() - reports != 2;
        // The stand-in's own run on the same line.
        std::map<string, string> failures;
        t0 = Clock::now();
        wrong += d->ChangePowerState(cmd, POWER_SUSPEND, failures) != 0;
        const double standin = ms(Clock::now() - t0);
        // The same answers node by node, one walk each (what a check with
        // full debugging does).
        t0 = Clock::now();
        for (int i = 0; i < Idle; ++i) wrong += d->hasRunningJob(Cluster::node(i)) != 0;
        checks_ms = ms(Clock::now() - t0);
        state.SetIterationTime((total - standin) / 1000.0);
        total_ms = total;
        standin_ms = standin;
    }
    // A busy machine is still seen running.
    wrong += d->hasRunningJob(Cluster::node(Idle)) != 1;
    state.counters["total_ms"] = total_ms;
    state.counters["standin_ms"] = standin_ms;
    state.counters["per_node_walks_ms"] = checks_ms;
    state.counters["steps"] = static_cast<double>(c.steps.size());
    state.SetLabel("1,000 idle nodes, 40,000 running steps on 1,000 others; time = bookkeeping");
    if (wrong > 0) state.SkipWithError("a node was not suspended, or a report or a check was wrong");
}
BENCHMARK(BM_SwitchPowerState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------

// What the stand-in prints for every node: mostly on, some suspended or off.
std::string stateOutput() {
    std::string out;
    for (int i = 0; i < Machines; ++i)
        out += shortName(i) + ": " + (i % 10 == 3 ? "suspend" : i % 50 == 7 ? "off" : "on") + "\n";
    return out;
}

void BM_StartupStates(benchmark::State& state) {
    if (!usable(state)) return;
    BenchResMgr* d = cluster().daemon;
    const string output(stateOutput().c_str());
    int wrong = 0;
    d->encode = true;
    for (auto _ : state) {
        const int cm = d->to_cm.load(), self = d->to_self.load();
        std::map<string, string> states;
        d->parseCmdResult(output, states);
        d->SetPowerStates(states);
        wrong += states.size() != static_cast<size_t>(Machines);
        wrong += d->to_cm.load() - cm != 1 || d->to_self.load() - self != 1;
    }
    d->encode = false;
    wrong += d->encode_failures.load();
    wrong += Cluster::node(3)->PowerFlags() != PowerManualS3 || Cluster::node(7)->PowerFlags() != PowerOff;
    setStates(0, Machines, PowerWorking);
    state.SetLabel("10,000 nodes: parse, apply, one 259 built and encoded");
    if (wrong > 0) state.SkipWithError("a node was missed, or the 259 or the 258 was wrong");
}
BENCHMARK(BM_StartupStates)->Unit(benchmark::kMillisecond)->Iterations(5);

// The stand-in's state query of 10,000 nodes, for comparison (not part of
// the figure above).
void BM_StartupStateQuery(benchmark::State& state) {
    if (!usable(state)) return;
    BenchResMgr* d = cluster().daemon;
    const Vector<string> all = names(0, Machines);
    string list;
    d->stripNodeName(all, list);
    string cmd = d->powerCommandPath();
    cmd += " ";
    cmd += list;
    cmd += " state -w 120";
    int wrong = 0;
    for (auto _ : state) {
        std::map<string, string> states;
        wrong += d->GetPowerState(cmd, states) != 0 || states.size() != static_cast<size_t>(Machines);
    }
    state.SetLabel("the stand-in run alone");
    if (wrong > 0) state.SkipWithError("the state query failed");
}
BENCHMARK(BM_StartupStateQuery)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------

void BM_FillNodePsList(benchmark::State& state) {
    if (!usable(state)) return;
    BenchResMgr* d = cluster().daemon;
    int wrong = 0;
    for (auto _ : state) {
        Vector<string> n(0, 5);
        Vector<int> s(0, 5);
        d->fill_node_ps_list(string("pwr"), n, s);
        wrong += n.size() != Machines || s.size() != Machines;
    }
    state.SetLabel("10,000 machines in 100 groups, one region");
    if (wrong > 0) state.SkipWithError("a machine was missed");
}
BENCHMARK(BM_FillNodePsList)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---------------------------------------------------------------------------

void BM_PowerReconfigUnchanged(benchmark::State& state) {
    if (!usable(state)) return;
    BenchResMgr* d = cluster().daemon;
    if (d->power_policies.size(false) == 0 && d->policy_all_nodes.size() == 0) d->loopMachineGroups();
    const int managers = d->power_policies.size(false), all = d->policy_all_nodes.size();
    int wrong = 0;
    for (auto _ : state) {
        const int cm = d->to_cm.load();
        d->powerReconfig();
        wrong += d->to_cm.load() != cm;
        wrong += d->power_policies.size(false) != managers || d->policy_all_nodes.size() != all;
    }
    state.counters["managers"] = managers;
    state.counters["all_nodes"] = all;
    state.SetLabel("10,000 nodes in 100 groups: all, off and 100 timed policies");
    if (wrong > 0 || managers != 100) state.SkipWithError("the reconfiguration changed something");
}
BENCHMARK(BM_PowerReconfigUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
