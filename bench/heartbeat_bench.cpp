// The region manager's adapter heartbeats, in this process over the daemon
// object: N machines (QV_HB_BENCH_MACHINES, 5,000) of region "bench", each
// with two interfaces on the loopback (127.20.B.C/24 and 127.21.B.C/24), so
// 2N entries in the adapter status path (127.20.0.0/16 and 127.21.0.0/16,
// where the region manager has an interface each); the daemon log a file
// with the default mask.
//
// BM_Ingest/<rate>: the daemon's own listener and update thread on a port of
//   the system's choosing; sender threads, one UDP socket bound to each
//   interface's address, send sealed "QV_HB\n" datagrams (made before the
//   clock starts) at <rate> per second for QV_HB_BENCH_SECONDS (4; 10 for
//   the steady 1,000/s, one datagram per interface per 10 s interval).
//   Counters: offered, received_rate (datagrams the listener read per second
//   until its last read), lost (sent minus read), socket_drops (the socket's
//   drop counter in /proc/net/udp), backlog_drops (the kernel's, before any
//   socket: the whole machine's), udp_in_errors (the machine's), all_up (every entry HB_UP at the end),
//   cpu_share (the listener's and the update thread's CPU seconds per second).
// BM_StatusRun/0: a status management run over every entry, none late;
// BM_StatusRun/1000: one in which the two entries of 500 machines go down,
//   followed by the sending pass that filters the machines and queues the
//   two 206s.
// BM_Build206: the 206 of 500 changed machines built (to the central manager).
// BM_HeartbeatMap: the map of a machine with 4 interfaces against the region
//   manager's 4 (pairs: the entries the quad machine keeps).
// BM_ApplyAdapterLists: every machine's full adapter list applied as a
//   report applies it (entries replaced, map built and queued).
// BM_Subnet/<count>: one add, status change and remove on a tracker of
//   <count> subnets; the time per operation.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEnv.h"
#include "bench/ClusterSecretMain.h"
#include "bench/RegMgrInProcess.h"
#include "config/QvAdapter.h"
#include "config/QvAdapterHeartbeat.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "fwork/StreamSecurity.h"
#include "fwork/Machine.h"
#include "fwork/TransAction.h"
#include "regmgr/HeartbeatTransactions.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "security/ClusterSecret.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int machines() { return envCount("QV_HB_BENCH_MACHINES", 5000); }
int runSeconds() { return envCount("QV_HB_BENCH_SECONDS", 4); }

// Interface k of machine i: 127.(20+k).B.C, 250 addresses per B.
std::string address(int i, int k) {
    return "127." + std::to_string(20 + k) + "." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

QvAdapter* adapter(const std::string& name, const std::string& addr, const char* mask = "255.255.0.0") {
    auto* a = new QvAdapter(name.c_str());
    a->setInterfaceName(name.c_str());
    a->setInterfaceAddress(addr.c_str());
    a->setInterfaceNetmask(mask);
    return a;
}

struct InProcess : regbench::RegMgrInProcess {
    InProcess() {
        std::ostringstream admin;
        admin << "hbbench: type = machine\n  region = bench\nhbbrm: type = machine\nhbbcm: type = machine\n"
              << "bench: type = region\n  region_mgr_list = hbbench\n"
              << "bench_group: type = machine_group\n  region = bench\n";
        const int n = machines();
        for (int i = 0; i < n; ++i) admin << "hbnode" << i << ": type = machine\n  machine_group = bench_group\n";
        admin << "hbquad: type = machine\n  machine_group = bench_group\n";
        char tmpl[] = "/tmp/hb-inproc-bench-XXXXXX";
        now = time(nullptr);
        if (!start(tmpl, "hbbench", "127.0.0.1 hbbench localhost\n127.0.0.98 hbbrm\n127.0.0.99 hbbcm\n", admin.str(),
                   "RESOURCE_MGR_HOST = hbbrm\nCENTRAL_MANAGER_LIST = hbbcm\n", &clock))
            return;
        RegMgrDaemon::Settings s = daemon->settings();
        s.adapter_heartbeat_interval = 10;
        s.adapter_heartbeat_retries = 3;
        s.adapter_heartbeat_port = 0;
        daemon->setSettings(s);
        if (Machine* rm = Machine::get_machine("hbbrm")) rm->setVersion(TransAction::CurrentVersion);
        if (Machine* cm = Machine::get_machine("hbbcm")) cm->setVersion(TransAction::CurrentVersion);
        // The region manager's own four interfaces: two on the machines'
        // subnets, two more that only the quad machine shares.
        own = dynamic_cast<RegMgrMachine*>(QvMachine::get_machine("hbbench"));
        quad = dynamic_cast<RegMgrMachine*>(QvMachine::get_machine("hbquad"));
        if (own == nullptr || quad == nullptr) return;
        own->addAdapter(adapter("en0", "127.20.255.254"));
        own->addAdapter(adapter("en1", "127.21.255.254"));
        own->addAdapter(adapter("en2", "127.30.0.254", "255.255.255.0"));
        own->addAdapter(adapter("en3", "127.31.0.254", "255.255.255.0"));
        quad->addAdapter(adapter("en0", "127.20.255.1"));
        quad->addAdapter(adapter("en1", "127.21.255.1"));
        quad->addAdapter(adapter("en2", "127.30.0.1", "255.255.255.0"));
        quad->addAdapter(adapter("en3", "127.31.0.1", "255.255.255.0"));
        records.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            auto* m = dynamic_cast<RegMgrMachine*>(QvMachine::get_machine(("hbnode" + std::to_string(i)).c_str()));
            if (m == nullptr) return;
            for (int k = 0; k < 2; ++k) m->addAdapter(adapter("eth" + std::to_string(k), address(i, k)));
            records.push_back(m);
        }
        watchAll();
        ready = true;
    }
    // Every machine's interfaces in the path, created now.
    void watchAll() {
        for (RegMgrMachine* m : records) watch(m);
    }
    static void watch(RegMgrMachine* m) {
        RegMgrAdapter::removeAllAdaptersOfMachine(m);
        for (QvAdapter* a : heartbeatInterfaces(m)) {
            if (!usableInterface(a, AfInet)) continue;
            auto* e = new RegMgrAdapter(*a, hbClock());
            if (!e->addAdapterToStatusPath()) delete e;
        }
    }
    // Every entry up with a heartbeat at now; the first `late` machines'
    // entries at their last retry, so that the next run takes them down.
    void allUp(int late) {
        const int retries = daemon->settings().adapter_heartbeat_retries;
        const int interval = daemon->settings().adapter_heartbeat_interval;
        for (size_t i = 0; i < records.size(); ++i) {
            for (int k = 0; k < 2; ++k) {
                string name;
                RegMgrAdapter::setAdapterHeartbeatReceived(address(static_cast<int>(i), k).c_str(), now, name);
                RegMgrAdapter* e = daemon->adapterStatusPath[address(static_cast<int>(i), k)];
                e->_lastHeartbeatTime = now;
                e->_missedCount = 0;
                if (static_cast<int>(i) < late) {
                    e->_missedCount = retries - 1;
                    e->_lastHeartbeatTime = now - static_cast<time_t>(retries) * interval - 1;
                }
            }
            records[i]->setMachineHeartbeatStatusValue(HB_UP);
        }
        WRITE_LOCK(daemon->statusChangeQueueLock, "Status Change Queue");
        daemon->statusChangeQueue.clear();
        RELEASE_LOCK(daemon->statusChangeQueueLock, "Status Change Queue");
    }
    int entriesUp() {
        int up = 0;
        READ_LOCK(daemon->adapterStatusPathLock, "Adapter Status Path");
        for (auto& [a, e] : daemon->adapterStatusPath) up += e->adapterHeartbeatStatusValue() == HB_UP ? 1 : 0;
        RELEASE_LOCK(daemon->adapterStatusPathLock, "Adapter Status Path");
        return up;
    }
    static time_t clock() { return now; }
    static inline std::atomic<time_t> now{0};

    RegMgrMachine* own = nullptr;
    RegMgrMachine* quad = nullptr;
    std::vector<RegMgrMachine*> records;
    bool ready = false;
};

InProcess& inProcess() {
    static InProcess* p = new InProcess;
    return *p;
}

#define NEED_READY(p)                                          \
    if (!(p).ready) {                                          \
        state.SkipWithError("the configuration was not read"); \
        return;                                                \
    }

// The listener's receives, counted.
std::atomic<long> received{0};
ssize_t countingRecv(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len) {
    const ssize_t r = ::recvfrom(fd, buf, n, flags, from, len);
    if (r >= 0) received.fetch_add(1, std::memory_order_relaxed);
    return r;
}

// The drop counter of the UDP socket bound to port (the last column of
// /proc/net/udp), -1 when not found.
long socketDrops(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local;
        f >> sl >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
        std::string field, last;
        while (f >> field) last = field;
        return std::strtol(last.c_str(), nullptr, 10);
    }
    return -1;
}

// The datagrams the kernel dropped before any socket (the backlog of
// every CPU, /proc/net/softnet_stat's second column).
long backlogDrops() {
    std::ifstream in("/proc/net/softnet_stat");
    std::string line;
    long sum = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string a, b;
        f >> a >> b;
        sum += std::strtol(b.c_str(), nullptr, 16);
    }
    return sum;
}

// The machine's UDP receive errors (/proc/net/snmp's Udp InErrors).
long udpInErrors() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        values = line;
        break;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "InErrors") return std::strtol(value.c_str(), nullptr, 10);
    return 0;
}

double threadCpu(std::thread& t) {
    clockid_t c;
    if (pthread_getcpuclockid(t.native_handle(), &c) != 0) return 0;
    timespec ts{};
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool listenerStarted = false;

void BM_Ingest(benchmark::State& state) {
    InProcess& p = inProcess();
    NEED_READY(p);
    RegMgrDaemon* d = p.daemon;
    InProcess::now = time(nullptr);
    if (!listenerStarted) {
        RegMgrDaemon::hbRecvfrom = &countingRecv;
        d->startHeartbeatListenThread(0);
        d->startAdapterStatusUpdateThread();
        listenerStarted = true;
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (d->hb_listen_port.load() == 0 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int port = d->hb_listen_port.load();
    if (port == 0) {
        state.SkipWithError("the listener did not open");
        return;
    }
    // Entries start unknown, so that all_up shows every interface was taken.
    p.watchAll();
    const int rate = static_cast<int>(state.range(0));
    const int secs = rate <= 1000 ? std::max(runSeconds(), 10) : runSeconds();
    const int n = static_cast<int>(p.records.size());
    const int ifaces = 2 * n;
    const long total = static_cast<long>(rate) * secs;
    constexpr int kSenders = 4;
    // Sender s owns interfaces s, s + kSenders, ...; datagram j goes from
    // interface j % ifaces, so every interface is heard early.
    std::vector<std::vector<int>> fds(kSenders);
    std::vector<std::vector<std::vector<unsigned char>>> grams(kSenders);
    for (int j = 0; j < ifaces; ++j) {
        const int s = j % kSenders;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address(j / 2, j % 2).c_str(), &a.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("a sender's socket could not be bound (open files limit?)");
            if (fd >= 0) close(fd);
            for (auto& v : fds)
                for (int f : v) close(f);
            return;
        }
        fds[s].push_back(fd);
    }
    // Each datagram carries the second it is due in, so that the replay
    // cache's entries expire spread out as with real senders.
    const time_t sealedAt = time(nullptr);
    for (long j = 0; j < total; ++j) {
        const int iface = static_cast<int>(j % ifaces);
        std::vector<unsigned char> out;
        QvAdapterHeartbeat::sealDatagram(string(address(iface / 2, iface % 2).c_str()), sealedAt + j / rate, out);
        grams[iface % kSenders].push_back(std::move(out));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

    const long dropsBefore = socketDrops(port);
    const long backlogBefore = backlogDrops();
    const long inErrorsBefore = udpInErrors();
    const long before = received.load();
    const double cpuBefore = threadCpu(d->hb_thread) + threadCpu(d->hb_update_thread);
    std::atomic<long> sent{0};
    double elapsed = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                // Paced in 1 ms steps: each sender's share of the rate.
                const double perMs = static_cast<double>(rate) / kSenders / 1000.0;
                const size_t count = grams[s].size();
                size_t i = 0;
                int k = 0;
                for (long ms = 0; i < count; ++ms) {
                    const size_t due = std::min(count, static_cast<size_t>(perMs * static_cast<double>(ms + 1)));
                    for (; i < due; ++i) {
                        const int fd = fds[s][k];
                        k = (k + 1) % static_cast<int>(fds[s].size());
                        if (sendto(fd, grams[s][i].data(), grams[s][i].size(), 0, reinterpret_cast<sockaddr*>(&to),
                                   sizeof to) > 0)
                            sent.fetch_add(1, std::memory_order_relaxed);
                    }
                    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms + 1));
                }
            });
        }
        for (auto& t : senders) t.join();
        // Until the listener has read what was sent (or 30 s more); the
        // rate counts up to the last read seen.
        const auto end = Clock::now() + std::chrono::seconds(30);
        long seen = received.load();
        Clock::time_point last = Clock::now();
        while (seen - before < sent.load() && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const long r = received.load();
            if (r != seen) last = Clock::now();
            seen = r;
        }
        if (seen - before >= sent.load()) last = Clock::now();
        elapsed = seconds(last - t0);
        state.SetIterationTime(elapsed);
    }
    // The update thread drains its queue.
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        READ_LOCK(d->hbStatusQueueLock, "Heartbeat Status Queue");
        const bool empty = d->hbStatusQueue.empty();
        RELEASE_LOCK(d->hbStatusQueueLock, "Heartbeat Status Queue");
        if ((empty && p.entriesUp() == ifaces) || Clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double cpu = threadCpu(d->hb_thread) + threadCpu(d->hb_update_thread) - cpuBefore;
    const long got = received.load() - before;
    state.counters["offered"] = rate;
    state.counters["sent"] = static_cast<double>(sent.load());
    state.counters["received_rate"] = static_cast<double>(got) / elapsed;
    state.counters["lost"] = static_cast<double>(sent.load() - got);
    state.counters["socket_drops"] = static_cast<double>(socketDrops(port) - dropsBefore);
    state.counters["backlog_drops"] = static_cast<double>(backlogDrops() - backlogBefore);
    state.counters["udp_in_errors"] = static_cast<double>(udpInErrors() - inErrorsBefore);
    state.counters["all_up"] = p.entriesUp() == ifaces ? 1 : 0;
    state.counters["cpu_share"] = cpu / elapsed;
    for (auto& v : fds)
        for (int f : v) close(f);
}
BENCHMARK(BM_Ingest)->Arg(1000)->Arg(25000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_StatusRun(benchmark::State& state) {
    InProcess& p = inProcess();
    NEED_READY(p);
    const int lateMachines = static_cast<int>(state.range(0)) / 2;
    size_t queued = 0;
    int down = 0;
    for (auto _ : state) {
        state.PauseTiming();
        InProcess::now = time(nullptr);
        p.allUp(lateMachines);
        state.ResumeTiming();
        const Clock::time_point t0 = Clock::now();
        p.daemon->statusManagement();
        READ_LOCK(p.daemon->statusChangeQueueLock, "Status Change Queue");
        queued = p.daemon->statusChangeQueue.size();
        RELEASE_LOCK(p.daemon->statusChangeQueueLock, "Status Change Queue");
        p.daemon->sendAdapterStatusOnce();
        state.SetIterationTime(seconds(Clock::now() - t0));
        state.PauseTiming();
        down = 0;
        for (RegMgrMachine* m : p.records) down += m->machineHeartbeatStatusValue() == HB_DOWN ? 1 : 0;
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(p.daemon->adapterStatusPath.size());
    state.counters["queued"] = static_cast<double>(queued);
    state.counters["machines_down"] = down;
    if (down != lateMachines) state.SkipWithError("the run did not take exactly the late machines down");
}
BENCHMARK(BM_StatusRun)->Arg(0)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Build206(benchmark::State& state) {
    InProcess& p = inProcess();
    NEED_READY(p);
    queueStrStrPairs_t changes;
    for (int i = 0; i < 500 && i < static_cast<int>(p.records.size()); ++i)
        for (int k = 0; k < 2; ++k) changes.emplace_back(string(p.records[static_cast<size_t>(i)]->name().data()), string(address(i, k).c_str()));
    size_t routed = 0;
    for (auto _ : state) {
        auto* t = new SendHeartbeatStatus(changes, QV_XactCM);
        t->get_ref(nullptr);
        routed = t->machines().size();
        t->rel_ref(nullptr);
    }
    state.counters["machines"] = static_cast<double>(routed);
}
BENCHMARK(BM_Build206)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_HeartbeatMap(benchmark::State& state) {
    InProcess& p = inProcess();
    NEED_READY(p);
    InProcess::watch(p.quad);
    int rc = 0;
    for (auto _ : state) rc = p.daemon->generateHeartbeatMap(p.quad);
    int kept = 0;
    for (const char* a : {"127.20.255.1", "127.21.255.1", "127.30.0.1", "127.31.0.1"})
        kept += static_cast<int>(p.daemon->adapterStatusPath.count(a));
    state.counters["entries_kept"] = kept;
    if (rc != 0 || kept != 4) state.SkipWithError("the map was not built with four pairs");
}
BENCHMARK(BM_HeartbeatMap)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ApplyAdapterLists(benchmark::State& state) {
    InProcess& p = inProcess();
    NEED_READY(p);
    for (auto _ : state) {
        for (RegMgrMachine* m : p.records) {
            InProcess::watch(m);
            m->setMachineHeartbeatStatusValue(HB_UNKNOWN);
            p.daemon->generateHeartbeatMap(m);
            p.daemon->addRegionMachine(m->name());
        }
    }
    int kept = 0;
    for (size_t i = 0; i < p.records.size(); ++i)
        for (int k = 0; k < 2; ++k) kept += p.daemon->adapterStatusPath.count(address(static_cast<int>(i), k));
    state.counters["lists"] = static_cast<double>(p.records.size());
    state.counters["entries_kept"] = kept;
    if (kept != 2 * static_cast<int>(p.records.size())) state.SkipWithError("a list's entries were not all kept");
}
BENCHMARK(BM_ApplyAdapterLists)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Subnet(benchmark::State& state) {
    InProcess& p = inProcess();
    NEED_READY(p);
    RegMgrDaemon* d = p.daemon;
    const int count = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0");
    for (const std::string& s : names) d->addInterfaceToSubnet(s.c_str(), HB_UNKNOWN);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& s = names[i];
        i = (i + 7919) % names.size();
        d->addInterfaceToSubnet(s.c_str(), HB_UNKNOWN);
        d->interfaceStatusChangeOnSubnet(string(s.c_str()), HB_UNKNOWN, HB_UP);
        d->removeInterfaceFromSubnet(s.c_str(), HB_UP);
    }
    for (const std::string& s : names) d->removeInterfaceFromSubnet(s.c_str(), HB_UNKNOWN);
    state.counters["subnets"] = count;
}
BENCHMARK(BM_Subnet)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/hb-bench-secret-XXXXXX";
    return qvbench::runWithClusterSecret(argc, argv, tmpl);
}
