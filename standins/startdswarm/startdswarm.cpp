// The startd swarm: plays N startds reporting to one resource manager, or
// to one region manager.
//
//   qvstartdswarm -h host -p port -n count [-P prefix] [-F first]
//                 [-g groups] [-G group_prefix] [-k in_flight]
//                 [-r rounds] [-i interval_s] [-d duration_s] [-t times_file]
//                 [-D to_whom]
//
// Node i is named <prefix><first+i> (default "swarm" 0); its name resolves
// through QV_HOSTS_FILE to its own 127.x.y.z address, which its connections
// leave from. It belongs to group <group_prefix><(i * groups) / count>
// (default "frame", 1 group). The daemon and every node must be on
// 127.0.0.0/8. With QV_CLUSTER_SECRET_FILE set the swarm
// holds the cluster secret and authenticates as the startd does. -D 2
// writes and sends the reports as a startd does for its region manager
// (default 1: for the resource manager).
//
// Round 0 sends every node's first (full) report as fast as the in-flight
// bound (-k, default 64) lets it. Each later round sends every node's
// incremental report, node i at interval * i / count into the round (a
// startd's context interval, default 10 s). The run ends after the rounds
// (default 1), or earlier when the duration passes.
//
// On standard output, as key=value lines: the burst's and the steady
// state's report counts, failures, rates and stage times. With -t, every
// report as one line: round, node, then microseconds from the run's start
// to its start, connection, handshake end, report sent and the daemon's
// close (-1 for a stage it did not reach).
//
// Exit code 0 when every report was delivered, 1 when one was not, 2 for a
// bad call.
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fwork/HostResolver.h"
#include "fwork/StreamSecurity.h"
#include "standins/startdswarm/SwarmNodes.h"
#include "standins/startdswarm/SwarmSend.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

using Clock = SwarmSendTimes::Clock;

int usage() {
    std::fprintf(stderr,
                 "usage: qvstartdswarm -h host -p port -n count [-P prefix] [-F first] [-g groups] "
                 "[-G group_prefix] [-k in_flight] [-r rounds] [-i interval_s] [-d duration_s] [-t times_file] "
                 "[-D to_whom]\n");
    return 2;
}

bool loopback(const std::string& host) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (HostResolver::addressOf(host.c_str(), AF_INET, a, len) != 0 || a.ss_family != AF_INET) return false;
    return (ntohl(reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
}

struct Record {
    SwarmSendTimes t;
    bool tried = false;
};

long long micros(Clock::time_point origin, Clock::time_point t) {
    if (t == Clock::time_point()) return -1;
    return std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

// The figures of one set of reports.
void summarize(const char* tag, const std::vector<Record>& recs, size_t from, size_t to) {
    size_t tried = 0, ok = 0;
    Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
    double connect = 0, handshake = 0, send = 0, close = 0;
    std::vector<double> total;
    for (size_t k = from; k < to; ++k) {
        const Record& r = recs[k];
        if (!r.tried) continue;
        ++tried;
        first = std::min(first, r.t.start);
        if (!r.t.ok) continue;
        ++ok;
        last = std::max(last, r.t.closed);
        connect += ms(r.t.connected - r.t.start);
        handshake += ms(r.t.authenticated - r.t.connected);
        send += ms(r.t.sent - r.t.authenticated);
        close += ms(r.t.closed - r.t.sent);
        total.push_back(ms(r.t.closed - r.t.start));
    }
    std::printf("%s_reports=%zu\n%s_failed=%zu\n", tag, ok, tag, tried - ok);
    if (ok == 0) return;
    const double wall = ms(last - first) / 1000.0;
    const double n = static_cast<double>(ok);
    const double sum = connect + handshake + send + close;
    std::printf("%s_seconds=%.3f\n%s_rate=%.0f\n", tag, wall, tag, wall > 0 ? n / wall : 0);
    std::printf("%s_connect_ms=%.3f\n%s_handshake_ms=%.3f\n%s_send_ms=%.3f\n%s_close_ms=%.3f\n", tag, connect / n, tag,
                handshake / n, tag, send / n, tag, close / n);
    std::printf("%s_handshake_share=%.3f\n", tag, sum > 0 ? handshake / sum : 0);
    std::printf("%s_p50_ms=%.3f\n%s_p99_ms=%.3f\n", tag, percentile(total, 0.5), tag, percentile(total, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    std::string host, prefix = "swarm", group_prefix = "frame", times_file;
    int port = 0, count = 0, first = 0, groups = 1, in_flight = 64, rounds = 1, to_whom = 1;
    double interval = 10, duration = 0;
    int c;
    while ((c = getopt(argc, argv, "h:p:n:P:F:g:G:k:r:i:d:t:D:")) != -1) {
        switch (c) {
        case 'h': host = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 'n': count = std::atoi(optarg); break;
        case 'P': prefix = optarg; break;
        case 'F': first = std::atoi(optarg); break;
        case 'g': groups = std::atoi(optarg); break;
        case 'G': group_prefix = optarg; break;
        case 'k': in_flight = std::atoi(optarg); break;
        case 'r': rounds = std::atoi(optarg); break;
        case 'i': interval = std::atof(optarg); break;
        case 'd': duration = std::atof(optarg); break;
        case 't': times_file = optarg; break;
        case 'D': to_whom = std::atoi(optarg); break;
        default: return usage();
        }
    }
    if (host.empty() || port <= 0 || count <= 0 || groups <= 0 || in_flight <= 0 || rounds <= 0 || interval <= 0 ||
        (to_whom != 1 && to_whom != 2))
        return usage();

    SignalThread::block_signals();
    Thread::init_origin_thread();
    if (std::getenv(StreamSecurity::SecretFileVariable) != nullptr && StreamSecurity::setupDaemon() != 0) {
        std::fprintf(stderr, "qvstartdswarm: the cluster secret cannot be read\n");
        return 1;
    }

    // Nothing leaves the machine: the daemon and every node are on loopback.
    if (!loopback(host)) {
        std::fprintf(stderr, "qvstartdswarm: %s is not a loopback address\n", host.c_str());
        return 2;
    }
    SwarmNodes nodes;
    nodes.setDestination(to_whom);
    std::string why;
    const Clock::time_point built_from = Clock::now();
    if (!nodes.build(prefix, first, count, group_prefix, groups, why)) {
        std::fprintf(stderr, "qvstartdswarm: %s\n", why.c_str());
        return 2;
    }
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!loopback(nodes.node(i).address)) {
            std::fprintf(stderr, "qvstartdswarm: %s is not on loopback\n", nodes.node(i).name.c_str());
            return 2;
        }
    // The first reports are made before the burst, as each startd has its
    // own ready when it starts.
    std::vector<std::vector<unsigned char>> firsts(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        firsts[i] = nodes.report(i);
        if (firsts[i].empty()) {
            std::fprintf(stderr, "qvstartdswarm: no report for %s\n", nodes.node(i).name.c_str());
            return 1;
        }
    }
    std::printf("nodes=%zu\nprepare_seconds=%.3f\nfirst_report_bytes=%zu\n", nodes.size(),
                ms(Clock::now() - built_from) / 1000.0, firsts[0].size());
    std::fflush(stdout);

    const size_t n = nodes.size();
    const size_t total = n * static_cast<size_t>(rounds);
    std::vector<Record> recs(total);
    const int timeout = 60;
    const Clock::time_point origin = Clock::now();
    const Clock::time_point stop_at =
        duration > 0 ? origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration))
                     : Clock::time_point::max();
    std::atomic<size_t> next{0};
    std::atomic<size_t> burst_left{n};
    std::atomic<long long> steady_origin_us{-1};
    std::mutex steady_lock;
    std::condition_variable steady_cv;

    // Worker w takes the next report in order: all of round 0, then round by
    // round. A report of a later round waits for its moment.
    auto worker = [&] {
        for (;;) {
            const size_t k = next.fetch_add(1);
            if (k >= total) return;
            const size_t round = k / n, i = k % n;
            if (round > 0) {
                // The rounds begin when the burst is over.
                long long o;
                {
                    std::unique_lock<std::mutex> g(steady_lock);
                    steady_cv.wait(g, [&] { return steady_origin_us.load() >= 0; });
                    o = steady_origin_us.load();
                }
                const double at = static_cast<double>(o) / 1e6 + interval * static_cast<double>(round - 1) +
                                  interval * static_cast<double>(i) / static_cast<double>(n);
                std::this_thread::sleep_until(origin + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(at)));
            }
            // The burst always runs whole; the duration ends the rounds.
            if (round > 0 && Clock::now() >= stop_at) return;
            std::vector<unsigned char> incremental;
            if (round > 0) incremental = nodes.report(i);
            const std::vector<unsigned char>& bytes = round == 0 ? firsts[i] : incremental;
            Record& r = recs[k];
            r.tried = true;
            if (!bytes.empty()) sendSwarmReport(host, port, nodes.node(i).address, bytes, timeout, r.t,
                                                SwarmNodes::routeWord(to_whom));
            if (round == 0 && burst_left.fetch_sub(1) == 1) {
                std::lock_guard<std::mutex> g(steady_lock);
                steady_origin_us = micros(origin, Clock::now());
                steady_cv.notify_all();
            }
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < in_flight; ++w) workers.emplace_back(worker);
    for (std::thread& t : workers) t.join();

    summarize("burst", recs, 0, n);
    if (rounds > 1) summarize("steady", recs, n, total);
    std::fflush(stdout);

    size_t failed = 0;
    for (const Record& r : recs)
        if (r.tried && !r.t.ok) ++failed;
    if (!times_file.empty()) {
        std::ofstream out(times_file, std::ios::trunc);
        for (size_t k = 0; k < total; ++k) {
            const Record& r = recs[k];
            if (!r.tried) continue;
            out << k / n << ' ' << k % n << ' ' << micros(origin, r.t.start) << ' ' << micros(origin, r.t.connected)
                << ' ' << micros(origin, r.t.authenticated) << ' ' << micros(origin, r.t.sent) << ' '
                << micros(origin, r.t.closed) << '\n';
        }
    }
    return failed == 0 ? 0 : 1;
}
