// qvrunproxy in a running step: the real programs on 127.0.0.97 (the central
// manager stand-in, the schedd, the startd and the starter stand-in), one
// step of a user of the benchmark's own that waits on a flag file, and
// "qvrunproxy -s <step> /bin/true" run to its end again and again: from the
// fork of the command to its reaping (the fetch of the step's environment
// from the starter's socket, the user's shell, /bin/true). Beside it, the
// same fork and reaping of /bin/true alone, the cost of starting any
// program from this process. Run as root: the benchmark makes its user with
// useradd and removes it.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/StreamSecurity.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "util/testing/RunProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

struct BenchUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool made = false;
    BenchUser() {
        name = "qvrpb" + std::to_string(getpid() % 1000000);
        made = qvtest::runProgram({"useradd", "-M", "-N", "-s", "/bin/sh", name}, true) == 0;
        if (const passwd* pw = made ? getpwnam(name.c_str()) : nullptr) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        } else {
            made = false;
        }
    }
    ~BenchUser() {
        if (made) (void)qvtest::runProgram({"userdel", name}, true);
    }
};

// The program from fork to reaping, in milliseconds; -1 when it did not
// start or did not exit with 0.
double timedRun(E2eCluster& c, const std::vector<std::string>& argv, const std::string& base) {
    const Clock::time_point t0 = Clock::now();
    const pid_t pid = c.spawnCommand(argv, base + ".out", base + ".err");
    if (pid <= 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    const Clock::time_point t1 = Clock::now();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void percentiles(benchmark::State& state, const char* name, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[std::string(name) + "_median_ms"] = ms[ms.size() / 2];
    state.counters[std::string(name) + "_p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_RunProxyTrue(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("runs the step as a user of its own: needs root");
        return;
    }
    BenchUser u;
    if (!u.made) {
        state.SkipWithError("no bench user");
        return;
    }
    const E2eCluster::Programs p{QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM,
                                 QV_MAILDROP_PROGRAM, {}, {}, {}};
    unsetenv(StreamSecurity::SecretFileVariable);
    E2eCluster c(97, p);
    setenv(StreamSecurity::SecretFileVariable, c.secretFile().c_str(), 1);
    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) {
        state.SkipWithError("the cluster secret could not be read");
        return;
    }
    if (!c.start()) {
        c.keep();
        state.SkipWithError(("the cluster did not come up: " + c.why() + " in " + c.root()).c_str());
        return;
    }
    const std::string home = c.root() + "/home-" + u.name;
    std::filesystem::create_directories(home);
    if (chown(home.c_str(), u.uid, u.gid) != 0) {
        state.SkipWithError("cannot give the job directory to its owner");
        return;
    }
    SubmitSpec spec;
    spec.owner = u.name;
    spec.executables = {"#!/bin/sh\nwhile [ ! -e flag ]; do sleep 0.1; done\n"};
    spec.executable = home + "/job.sh";
    spec.initialDir = home;
    spec.output = "job.out";
    spec.error = "job.err";
    SubmitResult r = SubmitClient::tcp(c.scheddPort(), c.address()).submit(spec);
    if (!r.accepted()) {
        state.SkipWithError("the submit was refused");
        return;
    }
    const std::string step = r.jobId + ".0";
    const std::string socket = c.root() + "/comm/." + step + "_child_sun";
    bool there = false;
    for (int i = 0; i < 1200 && !(there = std::filesystem::exists(socket)); ++i) usleep(100000);
    const std::string base = c.root() + "/log/bench";
    const std::vector<std::string> proxy{QV_QVRUNPROXY_BIN, "-s", step, "/bin/true"};
    // One run first: the step answers, and the configuration segment is there.
    if (!there || timedRun(c, proxy, base) < 0) {
        c.keep();
        state.SkipWithError(("the step did not run or qvrunproxy failed; kept " + c.root()).c_str());
        return;
    }
    std::vector<double> runs, plain;
    for (auto _ : state) {
        const double ms = timedRun(c, proxy, base);
        if (ms < 0) {
            c.keep();
            state.SkipWithError(("qvrunproxy failed: " + E2eCluster::read(base + ".err")).c_str());
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        runs.push_back(ms);
        plain.push_back(timedRun(c, {"/bin/true"}, base + "-plain"));
    }
    percentiles(state, "runproxy", runs);
    percentiles(state, "plain_true", plain);
    // The step ends; the cluster stops with it.
    std::ofstream(home + "/flag") << "go\n";
    for (int i = 0; i < 600 && std::filesystem::exists(socket); ++i) usleep(100000);
}
BENCHMARK(BM_RunProxyTrue)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
