// The master's schedd list. Answers to 15 on one connection to the master's
// own listener in this process, with 1,000 and 10,000 active schedds of
// which every other one is public: the rotation under the list's lock, then
// the string array written without it. And the reading of a 14 reply of
// 1,000 and 10,000 names from the resource manager (each name looked up
// among the known machines, the list replaced), from bytes encoded once.
// No security layer is installed, so no handshake runs.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchHosts.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/InetListenInfo.h"
#include "fwork/QvSocket.h"
#include "fwork/RouteDaemon.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "master/GetActiveScheddsOutboundTransaction.h"
#include "master/Master.h"
#include "sdo/ArrayElement.h"
#include "sdo/Element.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

BenchHosts hosts;

constexpr int MostSchedds = 10000;

Master* master = nullptr;
int master_port = -1;
std::vector<QvMachine*> machines;

// The first n machines become the active schedds (every other one public).
void activate(int n) {
    SimpleVector<QvMachine*> list(n, 16);
    for (int i = 0; i < n; ++i) list.insert(machines[static_cast<size_t>(i)]);
    master->setActiveSchedds(list);
}

bool sendRequest(QvStream& s) {
    TransactionHeader h;
    h.command = GetScheddListTx;
    h.route = OutboundTransAction::makeRouteFlag(QV_XactCommand, QV_XactMaster, GetScheddListTx);
    h.version = TransAction::CurrentVersion;
    h.security = TransactionSecurity::outboundMethod(s);
    s.routeFlag(h.route);
    s.encode();
    return h.route_header(s) && TransactionSecurity::outbound(s, h) && s.endofrecord(TRUE);
}

// The answer's count of names, or -1.
int readAnswer(QvStream& s) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return -1;
    auto* a = dynamic_cast<ArrayElement*>(e);
    const int n = a != nullptr && a->item_type() == QV_StringType ? a->size() : -1;
    Element::discard(e);
    return s.skiprecord() ? n : -1;
}

void endTransmission(QvStream& s) {
    TransactionHeader h;
    h.command = 0;
    h.route = OutboundTransAction::makeRouteFlag(QV_XactCommand, QV_XactMaster, 0);
    h.version = TransAction::CurrentVersion;
    h.security = TransactionSecurity::outboundMethod(s);
    s.routeFlag(h.route);
    s.encode();
    if (h.route_header(s)) s.endofrecord(TRUE);
}

void BM_ScheddListAnswer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    activate(n);
    int fd = QvSocket::connectInet("127.0.0.1", master_port, AF_INET, 5000);
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    ConnectionStream s(new FileDesc(fd), 0);
    for (auto _ : state) {
        if (!sendRequest(s) || readAnswer(s) != n / 2) {
            state.SkipWithError("the answer failed");
            break;
        }
    }
    endTransmission(s);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    state.counters["answers"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScheddListAnswer)->Arg(1000)->Arg(MostSchedds)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Writes are taken and forgotten; reads give the one reply, again and again.
class ReplayDesc : public FileDesc {
public:
    explicit ReplayDesc(const std::vector<unsigned char>& reply) : FileDesc(-1), reply_(reply) {}
    int read(void* buf, unsigned len, int) override {
        const size_t n = std::min<size_t>(len, reply_.size() - at_);
        std::memcpy(buf, reply_.data() + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }
    int write(const void*, unsigned len, int) override { return static_cast<int>(len); }
    int send(const void*, unsigned len, int, int) override { return static_cast<int>(len); }

private:
    const std::vector<unsigned char>& reply_;
    size_t at_ = 0;
};

// Keeps what is written.
class CaptureDesc : public FileDesc {
public:
    explicit CaptureDesc(std::vector<unsigned char>& out) : FileDesc(-1), out_(out) {}
    int write(const void* buf, unsigned len, int) override {
        const size_t at = out_.size();
        out_.resize(at + len);
        std::memcpy(out_.data() + at, buf, len);
        return static_cast<int>(len);
    }
    int send(const void* buf, unsigned len, int, int t) override { return write(buf, len, t); }

private:
    std::vector<unsigned char>& out_;
};

// The resource manager's answer: a string element per name, the ending
// integer, the end of the record.
std::vector<unsigned char> reply(int n) {
    std::vector<unsigned char> bytes;
    QvStream s(new CaptureDesc(bytes), 0);
    s.encode();
    for (int i = 0; i < n; ++i) {
        Element* e = Element::allocate_string(machines[static_cast<size_t>(i)]->name());
        s.route(e);
        e->deallocate();
    }
    Element* end = Element::allocate_int(2);
    s.route(end);
    end->deallocate();
    s.endofrecord(TRUE);
    return bytes;
}

void BM_ActiveScheddsReplyRead(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<unsigned char> bytes = reply(n);
    for (auto _ : state) {
        QvStream s(new ReplayDesc(bytes), 0);
        auto* t = new GetActiveScheddsOutboundTransaction;
        t->get_ref(nullptr);
        const int ok = t->executeCommand(&s);
        Thread::loseControl();
        t->rel_ref(nullptr);
        if (!ok) {
            state.SkipWithError("the reply was not read");
            break;
        }
    }
    SimpleVector<string>* all = master->getActiveSchedds();
    if (all->size() != n) state.SkipWithError("the list was not replaced");
    delete all;
    state.counters["names_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ActiveScheddsReplyRead)->Arg(1000)->Arg(MostSchedds)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    master = new Master(1);
    char a0[] = "Quarv_master", a1[] = "-f";
    char* args[] = {a0, a1, nullptr};
    if (master->initialize(2, args) != 0) return 1;
    for (int i = 0; i < MostSchedds; ++i) {
        QvMachine* m = QvMachine::get_machine(("sn" + std::to_string(i)).c_str());
        m->set_schedd_public(i % 2 == 0);
        machines.push_back(m);
    }
    auto* li = new InetListenInfo(0, "schedd list bench");
    if (master->startListener(li) != 0) return 1;
    master_port = li->port();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
