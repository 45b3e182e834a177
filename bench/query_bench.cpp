// A query of the whole job queue (31, every job) through the submit
// stand-in's query side against the real schedd over TCP on 127.0.0.97, with
// 3,000 and with 10,000 queued one-step jobs (QV_QUERY_BENCH_SIZES, a comma
// list, changes them). The jobs are submitted by eight clients at once as
// the road's are and stay idle (no startd); each size is queried
// QV_QUERY_BENCH_QUERIES times (default 10) after one unmeasured query, and
// every answer must hold every job. The figures are milliseconds per query
// from the connect to the ending integer, the client's decoding of each job
// included.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/StreamSecurity.h"
#include "schedd/QueryInboundTransaction.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

int envCount(const char* name, int otherwise) {
    const char* s = std::getenv(name);
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : otherwise;
}

std::vector<int> sizes() {
    std::vector<int> out;
    const char* s = std::getenv("QV_QUERY_BENCH_SIZES");
    std::istringstream in(s && *s ? s : "3000,10000");
    std::string word;
    while (std::getline(in, word, ','))
        if (const int n = std::atoi(word.c_str()); n > 0) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Submits jobs until `total` were accepted, with eight clients; the error, or
// empty.
std::string fill(const SubmitClient& proto, const SubmitSpec& spec, int already, int total) {
    std::atomic<int> next{already};
    std::atomic<bool> refused{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            SubmitClient client = proto;
            while (!refused && next.fetch_add(1) < total)
                if (!client.submit(spec).accepted()) refused = true;
        });
    for (std::thread& t : clients) t.join();
    return refused ? "a submit was refused" : "";
}

void BM_QueryWholeQueue(benchmark::State& state) {
    const int queries = envCount("QV_QUERY_BENCH_QUERIES", 10);
    const E2eCluster::Programs p{QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM,
                                 QV_MAILDROP_PROGRAM};
    for (auto _ : state) {
        unsetenv(StreamSecurity::SecretFileVariable);
        E2eCluster cluster(97, p);
        setenv(StreamSecurity::SecretFileVariable, cluster.secretFile().c_str(), 1);
        if (StreamSecurity::setupDaemon() != 0) {
            state.SkipWithError("the cluster secret could not be read");
            break;
        }
        // No startd: the jobs stay in the queue.
        if (!cluster.startNegotiator() || !cluster.startSchedd()) {
            cluster.keep();
            state.SkipWithError(("the cluster did not come up: " + cluster.why() + " in " + cluster.root()).c_str());
            break;
        }
        const passwd* pw = getpwuid(getuid());
        const std::string home = cluster.root() + "/home";
        std::filesystem::create_directories(home);
        SubmitSpec spec;
        spec.owner = pw ? pw->pw_name : "root";
        spec.ownerUid = static_cast<int>(getuid());
        spec.executables = {"#!/bin/sh\nexit 0\n"};
        spec.executable = home + "/instant.sh";
        spec.initialDir = home;
        spec.acctingBits = 1;
        const SubmitClient client = SubmitClient::tcp(cluster.scheddPort(), cluster.address());

        std::string failed;
        int queued = 0;
        std::printf("query of the whole queue through the real client and schedd, %d queries each\n", queries);
        std::printf("  %8s %10s %10s %10s %10s   (ms per query)\n", "jobs", "median", "min", "mean", "max");
        for (int size : sizes()) {
            const int added = size - queued;
            const Clock::time_point fill_start = Clock::now();
            failed = fill(client, spec, queued, size);
            if (!failed.empty()) break;
            const double fill_s = ms(Clock::now() - fill_start) / 1000;
            queued = size;
            std::vector<double> took;
            for (int q = 0; q <= queries && failed.empty(); ++q) {
                SubmitClient c = client;
                const Clock::time_point t0 = Clock::now();
                auto got = c.query(QueryInboundTransaction::QUERY_ALL);
                const double t = ms(Clock::now() - t0);
                if (!got || static_cast<int>(got->size()) != size)
                    failed = "a query answered " + std::to_string(got ? static_cast<int>(got->size()) : -1) +
                             " of " + std::to_string(size) + " jobs";
                else if (q > 0)
                    took.push_back(t);
            }
            if (!failed.empty()) break;
            std::sort(took.begin(), took.end());
            double sum = 0;
            for (double t : took) sum += t;
            const double median = took[took.size() / 2];
            std::printf("  %8d %10.1f %10.1f %10.1f %10.1f   (filled at %.0f jobs/s)\n", size, median, took.front(),
                        sum / static_cast<double>(took.size()), took.back(), added / fill_s);
            std::fflush(stdout);
            state.counters["ms_per_query_" + std::to_string(size)] = median;
        }
        cluster.stopAll();
        if (!failed.empty()) {
            cluster.keep();
            state.SkipWithError((failed + "; kept " + cluster.root()).c_str());
            break;
        }
    }
}
BENCHMARK(BM_QueryWholeQueue)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
