// The road of many instant jobs through the real programs on one machine:
// the central manager stand-in, the schedd and the startd with 4 slots on
// 127.0.0.95. QV_ROAD_BENCH_JOBS one-step jobs (default 500) of a command
// that exits at once are submitted back to back; the figures are jobs per
// second from the first submit to the last history record, and each job's
// submit-to-history latency with where it went: the time from the submit to
// each of 7, 3, 9, 10 and the history record. Each is measured from the
// submit because the journal's lines and the history record do not keep one
// order: the schedd tells the central manager of a start (9) and of the
// completion (10) through its queue while the step goes on, and writes the
// history record on its own. The journal stamps whole seconds, so a watcher thread
// notes when each journal line and history record first appears (polled
// every 2 ms) and the stages are measured on those times. QV_ROAD_BENCH_WINDOW
// bounds the jobs submitted and not yet in the history file (0: no bound).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchEnv.h"
#include "fwork/StreamSecurity.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

// When each journal line (by direction, command and id) and each history
// record (by job id) was first seen.
class Watcher {
public:
    Watcher(std::string journal, const E2eCluster& cluster) : journal_(std::move(journal)), cluster_(cluster) {}

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool seen(const std::string& key, Clock::time_point& at) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = seen_.find(key);
        if (it == seen_.end()) return false;
        at = it->second;
        return true;
    }
    size_t historyCount() {
        std::lock_guard<std::mutex> g(lock_);
        return history_;
    }

private:
    void run() {
        std::streamoff offset = 0;
        std::string partial;
        std::uintmax_t history_size = 0;
        while (!stop_) {
            // Each time is taken after the read that found the line, so no
            // event is stamped before it happened.
            std::ifstream in(journal_, std::ios::binary);
            if (in) {
                in.seekg(offset);
                std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const Clock::time_point now = Clock::now();
                offset += static_cast<std::streamoff>(chunk.size());
                partial += chunk;
                size_t nl;
                while ((nl = partial.find('\n')) != std::string::npos) {
                    line(partial.substr(0, nl), now);
                    partial.erase(0, nl + 1);
                }
            }
            // The history file is decoded again only when it grew.
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(cluster_.history(), ec);
            if (!ec && size != history_size) {
                history_size = size;
                const auto records = cluster_.historyRecords();
                const Clock::time_point now = Clock::now();
                std::lock_guard<std::mutex> g(lock_);
                for (const auto& r : records) seen_.emplace("history " + r.job, now);
                history_ = records.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void line(const std::string& text, Clock::time_point now) {
        std::map<std::string, std::string> m;
        std::istringstream words(text);
        std::string w;
        while (words >> w) {
            const auto eq = w.find('=');
            if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
        }
        if (m["id"].empty()) return;
        std::lock_guard<std::mutex> g(lock_);
        seen_.emplace(m["dir"] + " " + m["cmd"] + " " + m["id"], now);
    }

    std::string journal_;
    const E2eCluster& cluster_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<std::string, Clock::time_point> seen_;
    size_t history_ = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double median = 0, p95 = 0, mean = 0, max = 0;
};

Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    f.median = at(0.5);
    f.p95 = at(0.95);
    f.max = v.back();
    double sum = 0;
    for (double x : v) sum += x;
    f.mean = sum / static_cast<double>(v.size());
    return f;
}

void BM_RoadOfInstantJobs(benchmark::State& state) {
    const int jobs = envCount("QV_ROAD_BENCH_JOBS", 500);
    const int window = envCount("QV_ROAD_BENCH_WINDOW", 0);
    const E2eCluster::Programs p{QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM,
                                 QV_MAILDROP_PROGRAM, ""};
    for (auto _ : state) {
        unsetenv(StreamSecurity::SecretFileVariable);
        E2eCluster cluster(95, p);
        cluster.slots = 4;
        setenv(StreamSecurity::SecretFileVariable, cluster.secretFile().c_str(), 1);
        setenv("QV_HOSTS_FILE", cluster.hostsFile().c_str(), 1);
        if (StreamSecurity::setupDaemon() != 0) {
            state.SkipWithError("the cluster secret could not be read");
            break;
        }
        if (!cluster.start() || !E2eCluster::waitFor(cluster.log("ScheddLog"), "@@@ EnableNegotiatorQueue")) {
            cluster.keep();
            state.SkipWithError(("the cluster did not come up: " + cluster.why() + " in " + cluster.root()).c_str());
            break;
        }
        const passwd* pw = getpwuid(getuid());
        const std::string home = cluster.root() + "/home";
        std::filesystem::create_directories(home);
        if (pw != nullptr && chown(home.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            state.SkipWithError("cannot give the job directory to its owner");
            break;
        }
        SubmitSpec spec;
        spec.owner = pw ? pw->pw_name : "root";
        spec.ownerUid = static_cast<int>(getuid());
        spec.executables = {"#!/bin/sh\nexit 0\n"};
        spec.executable = home + "/instant.sh";
        spec.initialDir = home;
        spec.acctingBits = 1;  // the cluster's ACCT = A_ON: a history record

        Watcher watcher(cluster.journal(), cluster);
        watcher.start();
        SubmitClient client = SubmitClient::tcp(cluster.scheddPort(), cluster.address());
        std::vector<std::string> ids;
        std::vector<Clock::time_point> submitted;
        ids.reserve(static_cast<size_t>(jobs));
        const Clock::time_point first = Clock::now();
        std::string failed;
        for (int i = 0; i < jobs && failed.empty(); ++i) {
            while (window > 0 && watcher.historyCount() + static_cast<size_t>(window) <= static_cast<size_t>(i)) {
                if (Clock::now() - submitted.back() > std::chrono::seconds(300)) {
                    failed = "job " + std::to_string(i - window) + " did not end";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!failed.empty()) break;
            submitted.push_back(Clock::now());
            SubmitResult r = client.submit(spec);
            if (!r.accepted()) failed = "submit " + std::to_string(i) + " was refused";
            ids.push_back(r.jobId);
        }
        const Clock::time_point submits_done = Clock::now();
        // Generous on a loaded machine: the bound only stops a stuck run.
        const Clock::time_point bound = Clock::now() + std::chrono::seconds(300 + 2 * jobs);
        while (failed.empty() && watcher.historyCount() < static_cast<size_t>(jobs)) {
            if (Clock::now() > bound) failed = "only " + std::to_string(watcher.historyCount()) + " history records";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The central manager may hear of the last completions after their
        // history records were written: each job's every line is waited for.
        auto stages = [&](size_t i, Clock::time_point* at) {
            const std::string step = ids[i] + ".0";
            return watcher.seen("in 7 " + ids[i], at[1]) && watcher.seen("out 3 " + step, at[2]) &&
                   watcher.seen("in 9 " + step, at[3]) && watcher.seen("in 10 " + step, at[4]) &&
                   watcher.seen("history " + ids[i], at[5]);
        };
        const Clock::time_point lines_bound = Clock::now() + std::chrono::seconds(60);
        for (size_t i = 0; failed.empty() && i < ids.size(); ++i) {
            Clock::time_point at[6];
            while (!stages(i, at) && Clock::now() < lines_bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        watcher.stop();
        if (!failed.empty()) {
            cluster.keep();
            state.SkipWithError((failed + "; kept " + cluster.root()).c_str());
            break;
        }

        // Each job's stages on the watcher's times.
        const char* names[] = {"submit->7", "submit->3", "submit->9", "submit->10", "submit->history"};
        std::vector<std::vector<double>> stage(5);
        Clock::time_point last = first;
        int incomplete = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            Clock::time_point at[6];
            at[0] = submitted[i];
            if (watcher.seen("history " + ids[i], at[5])) last = std::max(last, at[5]);
            if (!stages(i, at)) {
                ++incomplete;
                continue;
            }
            for (int s = 0; s < 5; ++s) stage[static_cast<size_t>(s)].push_back(ms(at[s + 1] - at[0]));
        }
        const double seconds = std::chrono::duration<double>(last - first).count();
        state.SetIterationTime(seconds);
        state.counters["jobs"] = jobs;
        state.counters["jobs_per_s"] = seconds > 0 ? jobs / seconds : 0;
        state.counters["submit_s"] = std::chrono::duration<double>(submits_done - first).count();
        const Figures total = figures(stage[4]);
        state.counters["latency_median_ms"] = total.median;
        state.counters["latency_p95_ms"] = total.p95;
        state.counters["incomplete"] = incomplete;
        std::printf("road of %d instant jobs, 4 slots, %d out at most: %.2f s, %.1f jobs/s (submits took %.2f s)\n",
                    jobs, window, seconds,
                    seconds > 0 ? jobs / seconds : 0, std::chrono::duration<double>(submits_done - first).count());
        std::printf("  %-16s %10s %10s %10s %10s   (ms, %d jobs with every stage seen)\n", "stage", "median", "p95",
                    "mean", "max", jobs - incomplete);
        for (size_t s = 0; s < stage.size(); ++s) {
            const Figures f = figures(stage[s]);
            std::printf("  %-16s %10.1f %10.1f %10.1f %10.1f\n", names[s], f.median, f.p95, f.mean, f.max);
        }
        std::fflush(stdout);
        cluster.stopAll();
    }
}
BENCHMARK(BM_RoadOfInstantJobs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
