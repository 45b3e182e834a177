// The schedd's status reports and start orders at scale: JobStatus (63) from
// 1, 8 and 32 startds on connections of their own at once, each on a step
// of its own or all on one step; hierarchical status lists (158) of 100,
// 1,000 and 4,000 machines; and a start order (3) for a step of 1,000
// machines up to the thread that sends it down the tree, with the start
// traces (0x200000) off and on.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDispatcher.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/TransactionHeader.h"
#include "job/HierarchicalCommunique.h"
#include "job/RmEvent.h"
#include "schedd/HierarchicalStatusUpdateInboundTransaction.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddCommandTable.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"

namespace {

constexpr time_t Dispatched = 1700000000;
constexpr const char* CmHost = "127.0.0.1";

// Lines go nowhere; only the printer's mask decides what is formatted.
class NullOutput : public PrinterObj {
public:
    int open(const char*) override { return 0; }
    int dprintfx(string* line) override {
        int n = line->length();
        delete line;
        return n;
    }
    int dcopy(const char*) override { return -1; }
    const char* getName() override { return "null"; }
};

void quietLog(uint64_t mask) { Printer::setDefPrinter(new Printer(new NullOutput, mask)); }

// Keeps everything in process: no orders, notices or events leave.
struct QuietDaemon : RkDaemon {
    void tellCM(ScheddStep*, Step::state_code, QvMCluster*) override {}
    void notifyUser(ScheddStep*, MailId, Step::state_code) override {}
    void sendHierJobCmd(HierarchicalCommunique*, string&, int, Vector<string>*, time_t, bool, int*, Vector<string>*,
                        Vector<string>*, int, int64_t, string*) override {}
    void queueSchedulerEvent(RmEvent* e) override {
        if (e != nullptr) e->rel_ref("bench");
    }
    void forceReject(ScheddStep*, QvMachine*, string&) override {}
    int startForceVacatesThread(Vector<string>* ids) override {
        delete ids;
        return 0;
    }
};

// A job of one step on the named machines, filed in the daemon.
struct Filed {
    RkJob* job;
    RkStep* step;
    Filed(RkDaemon& d, const std::string& id, const std::vector<std::string>& machines, Status::state_code st,
          Step::state_code state) {
        ScheddMachine::installCreator();
        job = new RkJob();
        job->get_ref("bench");
        job->id(string(id.c_str()));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        step = new RkStep();
        step->id(string((id + ".0").c_str()));
        job->addStep(step);
        for (auto it = machines.rbegin(); it != machines.rend(); ++it) {
            QvMachine* m = QvMachine::get_machine(it->c_str());
            m->setVersion(238);
            Status* s = new Status();
            s->state(st);
            UiLink<QvMachine>* c = nullptr;
            step->machineStatus().insert_first(*m, s, c);
        }
        step->insertState(state);
        step->dispatched(Dispatched);
        d.insertJob(job, 0);
    }
    ~Filed() { job->rel_ref("bench"); }
};

std::vector<std::string> names(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// One startd's connection, served by the schedd's command table.
class StartdLink {
public:
    StartdLink(CommandTable& table, const char* machine) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
        client_ = std::make_unique<QvStream>(new FileDesc(sv[0]), 60);
        client_->setCommonVersion(238);
        server_ = std::thread([&table, fd = sv[1], machine] {
            ConnectionStream s(new FileDesc(fd), 60);
            CommandDispatcher::serve(s, Machine::get_machine(machine), table, nullptr);
        });
    }
    ~StartdLink() {
        TransactionHeader eot;
        client_->encode();
        eot.route_header(*client_);
        client_->endofrecord(TRUE);
        server_.join();
    }
    // One RUNNING report of the step; the answer.
    int report(const std::string& id) {
        QvStream& c = *client_;
        c.encode();
        TransactionHeader h;
        h.command = JobStatusCmd;
        h.route = 0x4200003f;
        h.version = 238;
        string sid(id.c_str());
        int dispatch = static_cast<int>(Dispatched), oldest = 238, acct = 0;
        Status s;
        s.state(Status::STATE_RUNNING);
        if (!h.route_header(c) || !c.route(sid) || !c.route(dispatch) || !c.route(oldest) || !c.route(acct) ||
            !s.routeFastPath(c) || !c.endofrecord(TRUE))
            return -99;
        c.decode();
        int ack = -99;
        if (!c.route(ack)) return -99;
        c.skiprecord();
        return ack;
    }

private:
    std::unique_ptr<QvStream> client_;
    std::thread server_;
};

// range(0) startds each send 50 reports per iteration, all at once; range(1)
// 1: all on one step (one machine each), 0: each on a step of its own.
void BM_JobStatusReports(benchmark::State& state) {
    constexpr int PerPeer = 50;
    const int peers = static_cast<int>(state.range(0));
    const bool oneStep = state.range(1) != 0;
    quietLog(D_ALWAYS);
    {
        QuietDaemon d;
        d.numberOfNetworks(1);
        CommandTable table(300);
        ScheddCommandTable::fill(&table);
        const std::vector<std::string> machines = names("js-m", peers);
        std::vector<std::unique_ptr<Filed>> steps;
        std::vector<std::string> ids;
        if (oneStep) {
            steps.push_back(std::make_unique<Filed>(d, "js.1", machines, Status::STATE_RUNNING, Step::STATE_RUNNING));
            ids.assign(peers, "js.1.0");
        } else {
            for (int i = 0; i < peers; ++i) {
                const std::string id = "js." + std::to_string(100 + i);
                steps.push_back(
                    std::make_unique<Filed>(d, id, std::vector<std::string>{machines[i]}, Status::STATE_RUNNING,
                                            Step::STATE_RUNNING));
                ids.push_back(id + ".0");
            }
        }
        std::vector<std::unique_ptr<StartdLink>> links;
        for (int i = 0; i < peers; ++i) links.push_back(std::make_unique<StartdLink>(table, machines[i].c_str()));
        std::atomic<int> failed{0};
        for (auto _ : state) {
            std::vector<std::thread> senders;
            for (int i = 0; i < peers; ++i)
                senders.emplace_back([&, i] {
                    for (int k = 0; k < PerPeer; ++k)
                        if (links[i]->report(ids[i]) != 1) ++failed;
                });
            for (std::thread& t : senders) t.join();
        }
        links.clear();
        if (failed.load() != 0) state.SkipWithError("a report was not answered 1");
        state.SetItemsProcessed(state.iterations() * peers * PerPeer);
        for (auto& f : steps) d.deleteJob(f->job);
    }
    quietLog(D_ALWAYS);
}
BENCHMARK(BM_JobStatusReports)
    ->ArgNames({"startds", "one_step"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A 158 of range(0) RUNNING machines for a step holding all of them, read from
// memory; each iteration applies the whole list.
void BM_HierarchicalStatusList(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    quietLog(D_ALWAYS);
    {
        QuietDaemon d;
        d.numberOfNetworks(1);
        const std::vector<std::string> machines = names("hl" + std::to_string(n) + "-m", n);
        Filed f(d, "hl." + std::to_string(n), machines, Status::STATE_RUNNING, Step::STATE_RUNNING);
        datum wire;
        {
            QvStream c(&wire, XDR_ENCODE);
            c.setCommonVersion(238);
            string sid(f.step->id());
            int dispatch = static_cast<int>(Dispatched), oldest = 238, acct = 0;
            c.route(sid);
            c.route(dispatch);
            c.route(oldest);
            c.route(acct);
            Step::MachineStatusSet set;
            for (auto it = machines.rbegin(); it != machines.rend(); ++it) {
                Status* s = new Status();
                s->state(Status::STATE_RUNNING);
                Step::MachineStatusSet::cursor_t cur = nullptr;
                set.insert_first(*QvMachine::get_machine(it->c_str()), s, cur);
            }
            set.encodeFastPath(c);
            c.endofrecord(TRUE);
        }
        Machine* sender = Machine::get_machine(machines[0].c_str());
        for (auto _ : state) {
            datum in;
            in.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(wire.dsize)));
            std::memcpy(in.dptr, wire.dptr, static_cast<size_t>(wire.dsize));
            in.dsize = wire.dsize;
            {
                QvStream s(&in, XDR_DECODE);
                s.setCommonVersion(238);
                CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run(s, sender, nullptr);
            }
            std::free(in.dptr);
        }
        std::free(wire.dptr);
        state.SetComplexityN(n);
        state.SetItemsProcessed(state.iterations() * n);
        d.deleteJob(f.job);
    }
}
BENCHMARK(BM_HierarchicalStatusList)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The central manager's start order of an idle step on 1,000 machines, read
// from memory, until the thread that sends the start order down the tree is
// started. range(0) 1: category 0x200000 on.
void BM_StartOrderToRootSend(benchmark::State& state) {
    constexpr int Machines = 1000;
    const bool traced = state.range(0) != 0;
    quietLog(traced ? (D_ALWAYS | 0x200000) : D_ALWAYS);
    {
        QuietDaemon d;
        d.numberOfNetworks(1);
        // The central manager is the order's sender; nothing listens for what
        // the schedd would send it.
        d.setNegotiatorQueue(new MachineStreamQueue("cm", 1, AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine(CmHost));
        // The startds do not answer: each tree send fails at once.
        HierarchicalCommunique::daemonPort(QV_XactStartd, 1);
        d.startdPort(1);
        const std::vector<std::string> machines = names("so-m", Machines);
        int number = 0;
        for (auto _ : state) {
            state.PauseTiming();
            const std::string id = "so." + std::to_string(++number);
            Filed* f = new Filed(d, id, machines, Status::STATE_IDLE, Step::STATE_IDLE);
            datum in;
            {
                QvStream c(&in, XDR_ENCODE);
                c.setCommonVersion(238);
                c.routeFlag(0x32000000 | JobStartCmd);
                string sid(f->step->id());
                c.route(sid);
                f->step->route(c);
                c.endofrecord(TRUE);
            }
            state.ResumeTiming();
            {
                QvStream s(&in, XDR_DECODE);
                s.setCommonVersion(238);
                s.routeFlag(JobStartCmd);
                CommandDriver<JobStartInboundTransaction>::run(s, Machine::get_machine(CmHost), nullptr);
            }
            state.PauseTiming();
            std::free(in.dptr);
            if (f->step->state() != Step::STATE_PENDING) state.SkipWithError("the step did not start");
            d.deleteJob(f->job);
            delete f;
            state.ResumeTiming();
        }
    }
    quietLog(D_ALWAYS);
}
BENCHMARK(BM_StartOrderToRootSend)
    ->ArgName("traced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
