// Crash safety of the job queue: a program storing jobs in a loop is killed
// with SIGKILL at random moments, twenty times over one spool; the schedd
// then recovers every job whose store had returned, each with all its steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "SpoolFixtures.h"
#include "schedd/ScheddJob.h"

using namespace scheddtest;

namespace {

off_t sizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

TEST(SpoolCrash, EveryStoredJobSurvivesTwentyKills) {
    SpoolDir dir;
    const std::string report = dir.path + ".report";
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 30);
    for (int round = 0; round < 20; ++round) {
        const off_t before = sizeOf(report);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(QV_SPOOL_STORE_LOOP, QV_SPOOL_STORE_LOOP, dir.path.c_str(), report.c_str(), nullptr);
            _exit(127);
        }
        // Kill it only once it has stored something this round, then at a
        // random moment.
        int status = 0;
        bool exited = false;
        while (sizeOf(report) == before) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(exited) << "the store loop ended by itself, status " << status;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    std::set<int> stored;
    {
        std::ifstream in(report);
        int n;
        while (in >> n) EXPECT_TRUE(stored.insert(n).second) << "number " << n << " handed out twice";
    }
    ASSERT_FALSE(stored.empty());

    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    ASSERT_EQ(d.readQueues(), 0);
    for (int n : stored) {
        const std::string id = "host." + std::to_string(n);
        ScheddJob* sj = d.findJob(string(id.c_str()));
        ASSERT_NE(sj, nullptr) << id;
        EXPECT_EQ(sj->job()->stepCount(), 3) << id;
        sj->rel_jobRef("test");
        EXPECT_EQ(treeState(d, (id + ".0").c_str()), Step::STATE_RUNNING) << id;
        EXPECT_EQ(treeState(d, (id + ".2").c_str()), Step::STATE_IDLE) << id;
    }
    // A job in flight at a kill may be there too, but never in part.
    const RkDaemon::Counts c = d.counts();
    EXPECT_GE(c.jobsRunning, static_cast<int>(stored.size()));
    EXPECT_EQ(c.jobsIdle, 2 * c.jobsRunning);
    ::unlink(report.c_str());
}
