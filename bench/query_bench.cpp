// A query of the whole job queue (31, every job) through the submit
// stand-in's query side against the real schedd over TCP on 127.0.0.97, with
// 3,000 and with 10,000 queued one-step jobs (QV_QUERY_BENCH_SIZES, a comma
// list, changes them). The jobs are submitted by eight clients at once as
// the road's are and stay idle (no startd); each size is queried
// QV_QUERY_BENCH_QUERIES times (default 10) after one unmeasured query, and
// every answer must hold every job. The figures are milliseconds per query
// from the connect to the ending integer, the client's decoding of each job
// included, and the processor time each side spent on a query (the client
// process's and the schedd's, which a loaded machine does not stretch). Beside it, each side's share in one process: 1,000 such jobs
// encoded on the query's route word into memory, and decoded from it.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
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
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "sdo/stream/QvStream.h"
#include "schedd/QueryInboundTransaction.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// Processor time (user and system) in milliseconds: this process's, or
// another's from /proc.
double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
double cpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime
    // are the 12th and 13th of them.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12) ticks += std::atof(field.c_str());
    return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
                                 QV_MAILDROP_PROGRAM, ""};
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
        std::printf("  %8s %10s %10s %10s %10s %12s %12s   (ms per query)\n", "jobs", "median", "min", "mean", "max",
                    "client cpu", "schedd cpu");
        for (int size : sizes()) {
            const int added = size - queued;
            const Clock::time_point fill_start = Clock::now();
            failed = fill(client, spec, queued, size);
            if (!failed.empty()) break;
            const double fill_s = ms(Clock::now() - fill_start) / 1000;
            queued = size;
            std::vector<double> took;
            double client_cpu = 0, schedd_cpu = 0;
            for (int q = 0; q <= queries && failed.empty(); ++q) {
                SubmitClient c = client;
                if (q == 1) {
                    client_cpu = cpuMs();
                    schedd_cpu = cpuMs(cluster.scheddPid());
                }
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
            client_cpu = (cpuMs() - client_cpu) / queries;
            schedd_cpu = (cpuMs(cluster.scheddPid()) - schedd_cpu) / queries;
            std::sort(took.begin(), took.end());
            double sum = 0;
            for (double t : took) sum += t;
            const double median = took[took.size() / 2];
            std::printf("  %8d %10.1f %10.1f %10.1f %10.1f %12.1f %12.1f   (filled at %.0f jobs/s)\n", size, median,
                        took.front(), sum / static_cast<double>(took.size()), took.back(), client_cpu, schedd_cpu,
                        added / fill_s);
            std::fflush(stdout);
            state.counters["ms_per_query_" + std::to_string(size)] = median;
            state.counters["client_cpu_ms_" + std::to_string(size)] = client_cpu;
            state.counters["schedd_cpu_ms_" + std::to_string(size)] = schedd_cpu;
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

constexpr RouteFlag_t QueryRouteWord = 0x2100001f;

// A one-step job as the submit side makes it, queued.
Job* queuedJob(int n) {
    Job* job = new Job();
    job->get_ref(nullptr);
    const std::string id = "bench.example." + std::to_string(n);
    job->number(n);
    job->scheddHost(string("bench.example"));
    job->id(string(id.c_str()));
    job->name(string("job"));
    job->queueKey(n);
    job->executableCount(1);
    job->queued(1700000000);
    Credential* cred = new Credential();
    cred->userName(string("alice"));
    cred->uid(501);
    cred->gid(20);
    job->credential(*cred);
    Step* s = new Step();
    s->id(string((id + ".0").c_str()));
    s->setAcctingBits(1);
    StepVars& v = s->getStepVars();
    v.jobClass = string("No_Class");
    v.executable = string("/home/alice/instant.sh");
    v.initialDir = string("/home/alice");
    job->addStep(s);
    return job;
}

std::vector<Job*> queuedJobs(int n) {
    std::vector<Job*> jobs;
    for (int i = 1; i <= n; ++i) jobs.push_back(queuedJob(i));
    return jobs;
}

void BM_EncodeQueryAnswer(benchmark::State& state) {
    std::vector<Job*> jobs = queuedJobs(1000);
    size_t bytes = 0;
    for (auto _ : state) {
        datum d{nullptr, 0};
        {
            QvStream out(&d, XDR_ENCODE);
            out.routeFlag(QueryRouteWord);
            for (Job* j : jobs) {
                Element* e = j;
                out.route(e);
            }
            out.endofrecord(TRUE);
        }
        bytes = static_cast<size_t>(d.dsize);
        std::free(d.dptr);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(jobs.size()));
    state.counters["bytes_per_job"] = static_cast<double>(bytes) / static_cast<double>(jobs.size());
    for (Job* j : jobs) j->rel_ref(nullptr);
}
BENCHMARK(BM_EncodeQueryAnswer)->Unit(benchmark::kMillisecond);

void BM_DecodeQueryAnswer(benchmark::State& state) {
    std::vector<Job*> jobs = queuedJobs(1000);
    datum d{nullptr, 0};
    {
        QvStream out(&d, XDR_ENCODE);
        out.routeFlag(QueryRouteWord);
        for (Job* j : jobs) {
            Element* e = j;
            out.route(e);
        }
        out.endofrecord(TRUE);
    }
    for (Job* j : jobs) j->rel_ref(nullptr);
    for (auto _ : state) {
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(QueryRouteWord);
        for (size_t i = 0; i < jobs.size(); ++i) {
            Element* e = nullptr;
            if (!Element::route_decode(in, e)) {
                state.SkipWithError("a job did not decode");
                break;
            }
            Element::discard(e);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(jobs.size()));
    std::free(d.dptr);
}
BENCHMARK(BM_DecodeQueryAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
