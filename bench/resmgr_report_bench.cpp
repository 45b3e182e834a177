// The resource manager under the startd reports of a whole cluster: the real
// Quarv_resource_mgr with N machines (QV_REPORT_BENCH_NODES, 10,000) in 100
// groups, peers playing the central manager and 10 schedds (each announces
// itself with a 22), and the startd swarm playing the N startds.
//
// BM_BurstThenSteady: every startd's first report with 64 connections in
// flight (the burst), then QV_REPORT_BENCH_ROUNDS (3) rounds of incremental
// reports, each startd every 10 s. Counters:
//   burst_rate, burst_s           reports per second, first send to last receipt
//   handshake_share, connect_ms, handshake_ms, send_ms, close_ms
//                                 the client's view of one report's connection
//   applied_s                     first send until the central manager's 228s
//                                 named all N machines available (-1: never,
//                                 within QV_REPORT_BENCH_WAIT seconds, 60)
//   applied_log_s                 the same by a log line count, when
//                                 QV_REPORT_BENCH_APPLIED_LINE names a text the
//                                 daemon logs once per applied report (under
//                                 QV_REPORT_BENCH_DEBUG, its RESOURCE_MGR_DEBUG)
//   cm_228s, cm_machines_max      the 228s the central manager got, and the
//                                 most machines one of them carried
//   steady_rate, steady_p99_ms    reports per second in the rounds, and the
//                                 client's 99th percentile (send to receipt)
//   apply_p99_ms, apply_burst_p99_ms
//                                 when QV_REPORT_BENCH_LATENCY_LINE names a
//                                 text followed by microseconds (receipt to
//                                 the end of the apply) in the daemon's log
//                                 ("applied " with QV_REPORT_BENCH_DEBUG
//                                 0x80000): the rounds', and the burst's
//   steady_cpu                    the daemon's CPU seconds per second in the rounds
//   burst_cpu_us_per_report, steady_cpu_us_per_report
//                                 the daemon's CPU per report; beside a run
//                                 whose daemon discards its 20s, the
//                                 difference is the decode and the apply
//   rss_mb_config, rss_mb, bytes_per_machine
//                                 resident memory after start-up and after the
//                                 burst, and the latter per machine
//   threads_idle, threads_peak    the daemon's threads before and during the run
// BM_Simulator: with QV_SIMULATOR=1 and all N machines in one group, one
// report fills the group: seconds until the central manager's 228 names
// all N available (simulator_s, -1: never).
// QV_REPORT_BENCH_KEEP set keeps each cluster's files (logs, the swarm's
// times) and names them.
// BM_DecodeReport: a swarm report (full, incremental) decoded into existing
// records as the framework decodes, beside the daemon's CPU per report.
// BM_HostLookup: a peer address looked up in a hosts file of N lines; the
// file reads during the loop (hosts_file_reads, 0 when none is read).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEnv.h"
#include "bench/ResMgrCluster.h"
#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "standins/startdswarm/SwarmNodes.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/testing/TestPort.h"

namespace {

using namespace rmbench;

int nodes() { return envCount("QV_REPORT_BENCH_NODES", 10000); }
int waitBound() { return envCount("QV_REPORT_BENCH_WAIT", 60); }

void BM_BurstThenSteady(benchmark::State& state) {
    const int n = nodes();
    const int rounds = envCount("QV_REPORT_BENCH_ROUNDS", 3);
    for (auto _ : state) {
        Cluster cluster(n, 100, false);
        if (!cluster.start(false)) {
            state.SkipWithError("the resource manager did not come to listen");
            break;
        }
        const int schedds = cluster.announceSchedds();
        cluster.announceCentralManager();
        const ProcSample idle = sampleOf(cluster.pid());
        ProcMonitor monitor(cluster.pid());
        const std::string times = cluster.root() + "/log/swarm.times";
        int rc = 0;
        const Clock::time_point t0 = Clock::now();
        std::map<std::string, double> kv =
            cluster.swarm({"-k", "64", "-r", std::to_string(1 + rounds), "-i", "10", "-t", times}, rc);
        const Clock::time_point t1 = Clock::now();
        // The burst's first send, as the swarm measured it.
        const double prepare = kv["prepare_seconds"];
        const std::optional<Clock::time_point> all = cluster.watch().waitAll(1);
        monitor.stop();
        state.SetIterationTime(seconds(t1 - t0));
        if (rc != 0) state.SkipWithError("the swarm did not deliver every report");

        // The burst's window in the swarm's times (microseconds from its origin).
        long long burst_first = -1, burst_last = -1, steady_last = -1;
        {
            std::ifstream in(times);
            long long round, node, start, con, auth, sent, closed;
            while (in >> round >> node >> start >> con >> auth >> sent >> closed) {
                if (round == 0) {
                    if (burst_first < 0 || start < burst_first) burst_first = start;
                    burst_last = std::max(burst_last, closed);
                } else {
                    steady_last = std::max(steady_last, closed);
                }
            }
        }
        const std::vector<ProcSample> samples = monitor.samples();
        int peak_threads = idle.threads;
        long long rss_after_burst = idle.rss;
        for (const ProcSample& s : samples) peak_threads = std::max(peak_threads, s.threads);
        // The swarm's origin lies after its preparation; the samples are
        // placed by the wall clock from t0.
        const double origin = prepare;
        auto cpuAt = [&](double at) {
            double cpu = idle.cpu;
            for (const ProcSample& s : samples)
                if (seconds(s.at - t0) <= at) cpu = s.cpu;
            return cpu;
        };
        for (const ProcSample& s : samples)
            if (seconds(s.at - t0) <= origin + static_cast<double>(burst_last) / 1e6 + 0.5) rss_after_burst = s.rss;
        const double steady_from = origin + static_cast<double>(burst_last) / 1e6;
        const double steady_to = origin + static_cast<double>(steady_last) / 1e6;

        state.counters["nodes"] = n;
        state.counters["schedds_announced"] = schedds;
        state.counters["burst_rate"] = kv["burst_rate"];
        state.counters["burst_s"] = kv["burst_seconds"];
        state.counters["connect_ms"] = kv["burst_connect_ms"];
        state.counters["handshake_ms"] = kv["burst_handshake_ms"];
        state.counters["send_ms"] = kv["burst_send_ms"];
        state.counters["close_ms"] = kv["burst_close_ms"];
        state.counters["handshake_share"] = kv["burst_handshake_share"];
        state.counters["first_report_bytes"] = kv["first_report_bytes"];
        state.counters["applied_s"] =
            all ? seconds(*all - t0) - origin - static_cast<double>(burst_first) / 1e6 : -1.0;
        state.counters["cm_228s"] = cluster.watch().count();
        state.counters["cm_machines_max"] = static_cast<double>(cluster.watch().biggest());
        if (const char* line = std::getenv("QV_REPORT_BENCH_APPLIED_LINE"))
            state.counters["applied_log"] = static_cast<double>(cluster.logLines(line));
        state.counters["steady_rate"] = kv["steady_rate"];
        state.counters["steady_p99_ms"] = kv["steady_p99_ms"];
        state.counters["burst_p99_ms"] = kv["burst_p99_ms"];
        if (const char* line = std::getenv("QV_REPORT_BENCH_LATENCY_LINE")) {
            // In log order: the burst's n first reports, then the rounds'.
            std::vector<double> us = cluster.logFigures(line);
            auto p99 = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<size_t>(0.99 * (v.size() - 1) + 0.5))] / 1000;
            };
            const size_t burst = std::min(us.size(), static_cast<size_t>(n));
            state.counters["apply_burst_p99_ms"] = p99(std::vector<double>(us.begin(), us.begin() + static_cast<long>(burst)));
            state.counters["apply_p99_ms"] = p99(std::vector<double>(us.begin() + static_cast<long>(burst), us.end()));
        }
        const double steady_cpu =
            steady_to > steady_from ? (cpuAt(steady_to) - cpuAt(steady_from)) / (steady_to - steady_from) : 0;
        state.counters["steady_cpu"] = steady_cpu;
        state.counters["steady_cpu_us_per_report"] = kv["steady_rate"] > 0 ? 1e6 * steady_cpu / kv["steady_rate"] : 0;
        // Sampled every 50 ms: the burst's window is widened to whole samples.
        const double burst_from = origin + static_cast<double>(burst_first) / 1e6;
        state.counters["burst_cpu_us_per_report"] = 1e6 * (cpuAt(steady_from + 0.1) - cpuAt(burst_from - 0.1)) / n;
        state.counters["rss_mb_config"] = static_cast<double>(idle.rss) / 1048576.0;
        state.counters["rss_mb"] = static_cast<double>(rss_after_burst) / 1048576.0;
        state.counters["bytes_per_machine"] = static_cast<double>(rss_after_burst) / n;
        state.counters["threads_idle"] = idle.threads;
        state.counters["threads_peak"] = peak_threads;
        cluster.stop();
    }
}
BENCHMARK(BM_BurstThenSteady)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Simulator(benchmark::State& state) {
    const int n = nodes();
    for (auto _ : state) {
        Cluster cluster(n, 1, true);
        if (!cluster.start(true)) {
            state.SkipWithError("the resource manager did not come to listen");
            break;
        }
        cluster.announceCentralManager();
        int rc = 0;
        const Clock::time_point t0 = Clock::now();
        // One startd of the group reports.
        {
            std::vector<std::string> one{QV_SWARM_PROGRAM, "-h", "rmreport", "-p", std::to_string(cluster.port()),
                                         "-n", "1", "-g", "1"};
            const std::string out = cluster.root() + "/log/swarm1.out";
            const pid_t p = spawnProgram(one, {}, out);
            rc = p > 0 ? waitProgram(p) : -1;
        }
        const std::optional<Clock::time_point> all = cluster.watch().waitAll(waitBound());
        state.SetIterationTime(seconds(Clock::now() - t0));
        if (rc != 0) state.SkipWithError("the swarm did not deliver its report");
        state.counters["simulator_s"] = all ? seconds(*all - t0) : -1.0;
        state.counters["cm_228s"] = cluster.watch().count();
        state.counters["cm_machines_max"] = static_cast<double>(cluster.watch().biggest());
        cluster.stop();
    }
}
BENCHMARK(BM_Simulator)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HostLookup(benchmark::State& state) {
    const int n = nodes();
    char tmpl[] = "/tmp/rmreport-hosts-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
        state.SkipWithError("no hosts file");
        return;
    }
    close(fd);
    {
        std::ofstream out(tmpl);
        out << "127.0.0.1 localhost\n";
        for (int i = 0; i < n; ++i) out << swarmAddress(i) << " swarm" << i << "\n";
    }
    settle(tmpl);
    setenv("QV_HOSTS_FILE", tmpl, 1);
    std::vector<sockaddr_in> addrs(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        addrs[static_cast<size_t>(i)].sin_family = AF_INET;
        inet_pton(AF_INET, swarmAddress(i).c_str(), &addrs[static_cast<size_t>(i)].sin_addr);
    }
    // The first look-up reads the file.
    HostResolver::nameOf(reinterpret_cast<sockaddr*>(&addrs[0]), sizeof addrs[0]);
    const long reads = HostResolver::hostsFileReads();
    size_t k = 0;
    bool right = true;
    for (auto _ : state) {
        const size_t i = (k = (k * 7919 + 17) % addrs.size());
        string name = HostResolver::nameOf(reinterpret_cast<sockaddr*>(&addrs[i]), sizeof addrs[i]);
        right = right && name.data()[0] == 's';
        benchmark::DoNotOptimize(name);
    }
    state.counters["hosts_file_reads"] = static_cast<double>(HostResolver::hostsFileReads() - reads);
    if (!right) state.SkipWithError("a look-up gave no name from the file");
    std::remove(tmpl);
}
BENCHMARK(BM_HostLookup)->Unit(benchmark::kMicrosecond);

// One report made by the swarm (the startd's encoder) decoded as the
// framework decodes into existing records: the group instance, then the
// machine. arg 0 the first (full) report, 1 an incremental one.
void BM_DecodeReport(benchmark::State& state) {
    char tmpl[] = "/tmp/rmreport-decode-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
        state.SkipWithError("no hosts file");
        return;
    }
    close(fd);
    std::ofstream(tmpl) << "127.0.0.1 localhost\n" << swarmAddress(0) << " swarm0\n";
    settle(tmpl);
    setenv("QV_HOSTS_FILE", tmpl, 1);
    SwarmNodes nodes;
    std::string why;
    std::vector<unsigned char> report;
    if (nodes.build("swarm", 0, 1, "frame", 1, why)) {
        report = nodes.report(0);
        if (state.range(0) == 1) report = nodes.report(0);
    }
    std::remove(tmpl);
    if (report.empty()) {
        state.SkipWithError("no report");
        return;
    }
    auto* gi = new QvMachineGroupInstance;
    gi->get_ref("bench");
    auto* m = new QvMachine("swarm0-record");
    m->get_ref("bench");
    bool ok = true;
    for (auto _ : state) {
        datum d;
        d.dptr = reinterpret_cast<char*>(report.data());
        d.dsize = static_cast<int>(report.size());
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(SwarmNodes::routeWord());
        ok = ok && gi->route(in) && m->route(in);
        // The stream must not give back bytes it does not own.
        d.dptr = nullptr;
        d.dsize = 0;
    }
    if (!ok || m->startd_state().length() == 0) state.SkipWithError("the report did not decode");
    state.counters["bytes"] = static_cast<double>(report.size());
    m->rel_ref("bench");
    gi->rel_ref("bench");
}
BENCHMARK(BM_DecodeReport)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/rmreport-secret-XXXXXX";
    return rmbench::runWithClusterSecret(argc, argv, tmpl);
}
