// Process tracking on the machine's own freezer hierarchy (real kernel): a
// real child registered as a starter is frozen (it makes no progress) and
// thawed, its group's tasks are killed, and the daemon's removal leaves
// nothing of its own. Skipped, with the reason, where no writable cgroup v1
// freezer is mounted.
#include <gtest/gtest.h>
#include <mntent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "startd/Startd.h"
#include "startd/tests/proc/RealFreezer.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether fd has a byte to read within ms.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

TEST(TrackingKernel, SuspendFreezesARealChildAndResumeThawsIt) {
    RealFreezer real;
    if (!real.why.empty()) GTEST_SKIP() << real.why;
    Thread::init_origin_thread();
    Startd::installCreationFunctions();
    unsetenv("QV_SYSROOT");
    SysRoot::set(nullptr);

    // The child answers every byte on cmd with one on ack.
    int cmd[2], ack[2];
    ASSERT_EQ(0, pipe(cmd));
    ASSERT_EQ(0, pipe(ack));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        while (read(cmd[0], &c, 1) == 1)
            if (write(ack[1], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    close(cmd[0]);
    close(ack[1]);

    {
        Startd d(1);
        d.process_tracking = 1;
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_DAEMON);
        ASSERT_EQ(0, d.process_tracking_start()) << log.text();
        EXPECT_EQ(real.mount, std::string(d.freezer_dir.data()));
        const std::string base = std::string(d.qv_freezer_dir.data()) + "/" + std::to_string(getpid());
        ASSERT_TRUE(fs::exists(base + "/tasks"));
        ASSERT_EQ(0, Startd::process_tracking_register_job(child)) << log.text();
        EXPECT_NE(std::string::npos, readAll(base + "/tasks").find(std::to_string(child) + "\n"));
        // As the starter puts its job into its own group.
        const std::string group = base + "/" + std::to_string(child);
        std::ofstream(group + "/tasks") << child << "\n";
        EXPECT_EQ(std::to_string(child) + "\n", readAll(group + "/tasks"));

        ASSERT_EQ(0, d.process_tracking_suspend_job(child, 0)) << log.text();
        EXPECT_EQ("FROZEN\n", readAll(group + "/freezer.state"));
        ASSERT_EQ(1, write(cmd[1], "x", 1));
        // Frozen, the child does not answer; no wait could prove more.
        EXPECT_FALSE(readable(ack[0], 300));
        ASSERT_EQ(0, d.process_tracking_resume_job(child, 0)) << log.text();
        EXPECT_EQ("THAWED\n", readAll(group + "/freezer.state"));
        EXPECT_TRUE(readable(ack[0], 60000)) << "thawed, the child answers";

        // Killed in its group; the check does not wait for the kernel, so
        // the group may still list it at the first try.
        d.terminate_tasks_of_group(group.c_str());
        int st = 0;
        ASSERT_EQ(child, waitpid(child, &st, 0));
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
        EXPECT_EQ(0, d.terminate_tasks_of_group(group.c_str())) << log.text();
        EXPECT_EQ("", readAll(group + "/tasks"));
        // The daemon's end removes its groups (and the root, unless another
        // daemon's group is still in it; other tests' daemons may come and
        // go meanwhile, so its result is theirs as much as ours).
        d.process_tracking_freezer_umount();
        EXPECT_FALSE(fs::exists(group));
        EXPECT_FALSE(fs::exists(base));
        d.process_tracking = 0;
    }
    close(cmd[1]);
    close(ack[0]);
}

}  // namespace
