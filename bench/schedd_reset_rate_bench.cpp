// ScheddReset (22) of a schedd the resource manager knows already, each on a
// fresh authenticated connection, from 8 client threads at once: the real
// Quarv_resource_mgr beside the peer library answering the same request
// with the same int, measured the same way. The clients leave from the
// node's own address, the schedd's address on a one-node cluster; the
// process shares its cluster secret with the program, so every connection
// runs the security layer's exchange.
//
// QV_RESET_BENCH_ROUNDS: requests per thread and run (default 4,000). The
// two cases open more connections from one address than the ephemeral
// range has ports, so ports of closed ones are taken again while in
// TIME-WAIT (loopback allows it after a second). A port some other process
// bound explicitly (its port chosen at bind) is out of that reuse while its
// socket lasts: on a machine where others do that by the thousand, fewer
// rounds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEnv.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "resmgr/tests/net/ResMgrNode.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRange = 0x10000;  // the node's one schedd: the first range

ResMgrNode* node = nullptr;
int echo_port = -1;
std::atomic<int> failures{0};

// One request on a fresh connection; what failed, or null.
const char* reset(int port) {
    auto c = PeerConnection::tcp(node->address.c_str(), port, node->address.c_str());
    if (!c) return "no connection";
    if (!c->send(Outgoing(ScheddResetCmd).from(QV_XactSchedd).to(QV_XactResd))) return "request not sent";
    if (c->readAck() != std::optional<int>(kRange)) return "no range or a wrong one";
    return nullptr;
}

// Requests per second over all threads: 8 threads, each QV_RESET_BENCH_ROUNDS
// requests back to back, timed from the first start to the last end.
double run(benchmark::State& state, int port) {
    const int rounds = envCount("QV_RESET_BENCH_ROUNDS", 4000);
    double rate = 0;
    for (auto _ : state) {
        std::atomic<int> done{0};
        std::atomic<const char*> failed{nullptr};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int t = 0; t < kThreads; ++t)
            clients.emplace_back([&] {
                for (int i = 0; i < rounds && failed.load() == nullptr; ++i) {
                    if (const char* why = reset(port)) {
                        failed = why;
                        return;
                    }
                    ++done;
                }
            });
        for (std::thread& c : clients) c.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        if (const char* why = failed.load()) {
            ++failures;
            state.SkipWithError(why);
            return 0;
        }
        rate = done.load() / s;
        state.counters["requests"] = done.load();
        state.counters["per_second"] = rate;
    }
    return rate;
}

double echo_rate = 0, reset_rate = 0;

void BM_PeerEcho(benchmark::State& state) { echo_rate = run(state, echo_port); }
BENCHMARK(BM_PeerEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScheddResetKnown(benchmark::State& state) { reset_rate = run(state, node->port); }
BENCHMARK(BM_ScheddResetKnown)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    benchmark::Initialize(&argc, argv);
    ResMgrNode rm(96);
    node = &rm;
    const std::string secret = rm.root + "/etc/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) return 1;
    rm.writeConfiguration();
    setenv("QV_HOSTS_FILE", rm.hostsFile().c_str(), 1);
    rm.start(QV_RESMGR_BIN);
    if (!rm.waitListening()) {
        fprintf(stderr, "the resource manager did not come to listen:\n%s", ResMgrNode::read(rm.err()).c_str());
        return 1;
    }
    Peer echo;
    echo.on(ScheddResetCmd, [](Exchange& x) { x.answer(kRange); });
    echo_port = echo.listenTcp(rm.address.c_str());
    // The first request records the schedd's set; every later one is known.
    if (echo_port < 0 || reset(rm.port) != nullptr) {
        fprintf(stderr, "no first range:\n%s", ResMgrNode::read(rm.err()).c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (echo_rate > 0 && reset_rate > 0)
        printf("22 against the peer's echo: %.0f / %.0f per second = %.2f\n", reset_rate, echo_rate,
               reset_rate / echo_rate);
    echo.stop();
    rm.stop();
    return failures.load() == 0 && rm.status == 0 ? 0 : 1;
}
