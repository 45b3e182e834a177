// Freezing a real freezer group of 100 processes through the startd's state
// writer, verified (the time to "FROZEN"); each iteration thaws the group
// again outside the timing. Needs root and a writable cgroup v1 freezer;
// elsewhere the benchmark reports why it cannot run.
#include <benchmark/benchmark.h>
#include <mntent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "startd/Startd.h"
#include "util/SysRoot.h"

namespace {

std::string freezerMount() {
    std::string mount;
    if (FILE* f = setmntent("/proc/mounts", "r")) {
        while (mntent* m = getmntent(f))
            if (hasmntopt(m, "freezer") != nullptr) mount = m->mnt_dir;
        endmntent(f);
    }
    return mount;
}

void BM_FreezeGroupOf100(benchmark::State& state) {
    if (geteuid() != 0 || freezerMount().empty()) {
        state.SkipWithError("needs root and a cgroup v1 freezer");
        return;
    }
    unsetenv("QV_SYSROOT");
    SysRoot::set(nullptr);
    Startd::installCreationFunctions();
    Startd d(1);
    d.process_tracking = 1;
    if (d.process_tracking_start() != 0) {
        state.SkipWithError("the freezer is not writable here");
        d.process_tracking = 0;
        return;
    }
    const std::string group = std::string(d.qv_freezer_dir.data()) + "/" + d.the_startd_pid.data() + "/1000000";
    mkdir(group.c_str(), 0755);
    std::vector<pid_t> kids;
    for (int i = 0; i < 100; ++i) {
        const pid_t p = fork();
        if (p == 0) {
            for (;;) pause();
        }
        kids.push_back(p);
        std::ofstream(group + "/tasks", std::ios::app) << p << "\n";
    }
    const std::string file = group + "/freezer.state";
    for (auto _ : state) {
        const int rc = d.send_process_tracking_cmd(file.c_str(), "FROZEN", 5);
        state.PauseTiming();
        if (rc != 1) state.SkipWithError("the group did not freeze");
        d.send_process_tracking_cmd(file.c_str(), "THAWED", 5);
        state.ResumeTiming();
    }
    for (pid_t p : kids) kill(p, SIGKILL);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    // The daemon's end removes the groups.
    d.process_tracking_freezer_umount();
    d.process_tracking = 0;
}
BENCHMARK(BM_FreezeGroupOf100)->Unit(benchmark::kMicrosecond);

}  // namespace
