// Startd verification in the resource manager with 10,000 startds, an
// in-process daemon and one cluster secret for the process:
//
// BM_DirectRequests: every startd's own 263 in one period, each on a fresh
//   authenticated connection from the startd's own address, 8 client
//   threads at once. Counters: per_second, recorded (names in the daemon's
//   table afterwards).
// BM_Forwarding: the forwarding pass that takes those 10,000 names for 10
//   schedds that are up: the 10 263s and the 10,000 264s built and handed to
//   their machines' queues (which have no port here, so they go at once),
//   then ten 10,000-name 263 records encoded to /dev/null. Counters:
//   heap_before_kb (in use before the burst of requests), heap_after_kb
//   (after the pass), record_bytes.
// BM_VerifyOver100Regions: a central manager's 50 of the 10,000 names over
//   100 regions, each with an active manager at protocol version 238: the
//   names grouped by region and one 50 per region manager built and queued
//   (no port: they go at once), then the 100 records encoded to /dev/null.
//
// QV_VERIFY_BENCH_STARTDS: the number of startds (default 10,000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEnv.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StartdVerifyTransactions.h"
#include "fwork/StreamSecurity.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/PeerConnection.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/RefcountedHashtable.h"

namespace {

constexpr int kThreads = 8;
constexpr int kSchedds = 10;
constexpr int kRegions = 100;

int startds = 10000;

// A prefix and a number (built with += for GCC's -O3 warnings).
std::string named(const char* prefix, int n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}
std::string nodeName(int i) { return named("vnode", i); }
// 127.1.0.1 upwards, 250 to a third octet.
std::string nodeAddress(int i) {
    std::string s = named("127.1.", i / 250);
    s += '.';
    s += std::to_string(i % 250 + 1);
    return s;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// A record stream to /dev/null.
QvStream* devNull() { return new QvStream(new FileDesc(open("/dev/null", O_WRONLY | O_CLOEXEC)), 60); }

struct Cluster {
    Cluster() {
        char tmpl[] = "/tmp/rmverify-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        std::string secret = root;
        secret += "/secret";
        if (ClusterSecret::create(secret.c_str()) != 0) return;
        setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
        if (StreamSecurity::setupDaemon() != 0) return;
        std::ostringstream hosts, admin;
        hosts << "127.0.0.1 rmbench localhost\n";
        admin << "rmbench: type = machine\n";
        for (int i = 0; i < startds; ++i) {
            hosts << nodeAddress(i) << " " << nodeName(i) << "\n";
            admin << nodeName(i) << ": type = machine\n  region = r" << i % kRegions << "\n";
        }
        for (int s = 0; s < kSchedds; ++s) admin << "vschedd" << s << ": type = machine\n  schedd_runs_here = true\n";
        for (int r = 0; r < kRegions; ++r) {
            admin << "vmgr" << r << ": type = machine\n  region = r" << r << "\n";
            admin << "r" << r << ": type = region\n  region_mgr_list = vmgr" << r << "\n";
        }
        std::ofstream(root + "/hosts") << hosts.str();
        std::ofstream(root + "/Quarv_admin") << admin.str();
        std::ofstream(root + "/Quarv_config") << "ADMIN_FILE = " << root << "/Quarv_admin\nREGION_MGR_STREAM_PORT = 0\n";
        std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/Quarv_config\n";
        setenv("QV_MASTER_CFG", (root + "/Quarv.cfg").c_str(), 1);
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        HostResolver::setLocalName("rmbench");
        daemon = new ResMgrDaemon;
        daemon->registerCommands();
        QvConfigReader::install();
        QvConfig cfg;
        if (QvConfigReader::read(cfg) != 1 || QvConfig::this_cluster == nullptr) return;
        for (int i = 0; i < startds; ++i) machine(nodeName(i))->setMyRegion(named("r", i % kRegions).c_str());
        for (int s = 0; s < kSchedds; ++s) {
            ResMgrMachine* m = machine(named("vschedd", s));
            m->status_flags = ResMgrMachine::ACTIVE | ResMgrMachine::SCHEDD_UP;
            m->setVersion(238);
        }
        for (int r = 0; r < kRegions; ++r) {
            const std::string mgr = named("vmgr", r);
            machine(mgr)->setVersion(238);
            QvRegion* region = QvConfig::this_cluster->getRegion(named("r", r).c_str());
            if (region == nullptr) return;
            region->set_activeRegMgr(mgr.c_str());
            region->rel_ref();
        }
        QvMachine::schedd_stream_port = -1;
        QvMachine::startd_stream_port = -1;
        auto* li = new InetListenInfo(0, "bench");
        if (daemon->startListener(li) != 0) return;
        port = li->port();
        ready = true;
    }
    ~Cluster() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    static ResMgrMachine* machine(const std::string& name) {
        return dynamic_cast<ResMgrMachine*>(QvMachine::get_machine(name.c_str()));
    }
    std::string root;
    ResMgrDaemon* daemon = nullptr;
    int port = 0;
    bool ready = false;
    size_t heap_before = 0;
};

Cluster* the_cluster = nullptr;

// Made at first use; its files go when main ends (the daemon stays).
Cluster& cluster() {
    if (the_cluster == nullptr) the_cluster = new Cluster;
    return *the_cluster;
}

// The startd's own request on a fresh connection from its address; what
// failed, or null.
const char* request(const Cluster& c, int i) {
    const std::string from = nodeAddress(i);
    auto conn = PeerConnection::tcp("127.0.0.1", c.port, from.c_str(), 20);
    if (!conn) return "no connection";
    if (!conn->send(Outgoing(StartdVerifyNeededCmd).from(QV_XactStartd).to(QV_XactResd).putInt(0)))
        return "request not sent";
    if (conn->readAck() != std::optional<int>(1)) return "no answer 1";
    conn->endOfTransmission();
    return nullptr;
}

int recorded(ResMgrDaemon* d) {
    return d->startd_hosts_to_verify != nullptr ? static_cast<int>(d->startd_hosts_to_verify->size()) : 0;
}

void BM_DirectRequests(benchmark::State& state) {
    Cluster& c = cluster();
    if (!c.ready) {
        state.SkipWithError("the cluster could not be set up");
        return;
    }
    for (auto _ : state) {
        c.heap_before = heapInUse();
        std::atomic<int> next{0};
        std::atomic<const char*> failed{nullptr};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int t = 0; t < kThreads; ++t)
            clients.emplace_back([&] {
                for (int i = next++; i < startds && failed.load() == nullptr; i = next++)
                    if (const char* why = request(c, i)) failed = why;
            });
        for (std::thread& t : clients) t.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        if (const char* why = failed.load()) {
            state.SkipWithError(why);
            return;
        }
        state.counters["per_second"] = startds / s;
        state.counters["recorded"] = recorded(c.daemon);
    }
}
BENCHMARK(BM_DirectRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Forwarding(benchmark::State& state) {
    Cluster& c = cluster();
    if (!c.ready || recorded(c.daemon) != startds) {
        state.SkipWithError("the requests were not recorded");
        return;
    }
    QvStream* out = devNull();
    double bytes = 0;
    for (auto _ : state) {
        // The first tick starts the clock; the one five seconds later forwards.
        ResMgrDaemon::verify_clock = [] { return static_cast<time_t>(1000); };
        c.daemon->forwardStartdVerificationRequests();
        ResMgrDaemon::verify_clock = [] { return static_cast<time_t>(1005); };
        const auto t0 = std::chrono::steady_clock::now();
        c.daemon->forwardStartdVerificationRequests();
        // What each schedd is sent: one record of all names.
        auto* names = new RefcountedHashtable(19, 0.75f);
        names->get_ref("bench");
        for (int i = 0; i < startds; ++i) names->add(nodeName(i).c_str());
        for (int s = 0; s < kSchedds; ++s) {
            auto* t = new ForwardStartdVerifyOutboundTransaction(names);
            t->get_ref(nullptr);
            t->setMachine(Cluster::machine(named("vschedd", s)));
            // Only the record counts: /dev/null gives no answer.
            t->executeCommand(out);
            t->rel_ref(nullptr);
        }
        names->rel_ref("bench");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        bytes = static_cast<double>(lseek(out->get_fd(), 0, SEEK_CUR));
    }
    state.counters["heap_before_kb"] = static_cast<double>(c.heap_before) / 1024;
    state.counters["heap_after_kb"] = static_cast<double>(heapInUse()) / 1024;
    state.counters["left_in_table"] = recorded(c.daemon);
    (void)bytes;
    delete out;
}
BENCHMARK(BM_Forwarding)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VerifyOver100Regions(benchmark::State& state) {
    Cluster& c = cluster();
    if (!c.ready) {
        state.SkipWithError("the cluster could not be set up");
        return;
    }
    Cluster::machine("rmbench")->setMyRegion("r0");
    QvStream* out = devNull();
    for (auto _ : state) {
        auto* hosts = new RefcountedHashtable(19, 0.75f);
        hosts->get_ref("bench");
        for (int i = 0; i < startds; ++i) hosts->add(nodeName(i).c_str());
        const auto t0 = std::chrono::steady_clock::now();
        ResMgrDaemon::processVerifyStartds(hosts);
        // What each region manager is sent: its region's names.
        for (int r = 0; r < kRegions; ++r) {
            auto* names = new RefcountedHashtable(19, 0.75f);
            names->get_ref("bench");
            for (int i = r; i < startds; i += kRegions) names->add(nodeName(i).c_str());
            auto* t = new VerifyJobsOutboundTransaction(names);
            t->get_ref(nullptr);
            t->setMachine(Cluster::machine(named("vmgr", r)));
            if (t->executeCommand(out) == 0) state.SkipWithError("a 50 failed");
            t->rel_ref(nullptr);
            names->rel_ref("bench");
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    delete out;
}
BENCHMARK(BM_VerifyOver100Regions)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    benchmark::Initialize(&argc, argv);
    startds = envCount("QV_VERIFY_BENCH_STARTDS", 10000);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (the_cluster != nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(the_cluster->root, ec);
    }
    return 0;
}
