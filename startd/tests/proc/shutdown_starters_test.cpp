// The orderly shutdown with real starters (the stand-in) in the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../RecordingStep.h"
#include "startd/Startd.h"
#include "startd/StarterProcess.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;

namespace {

// Tries f up to 1000 times, 10 ms apart, so a condition that never holds gives false after about
// 10 seconds.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Each test gets its own root directory and configuration. startStep puts a running child process
// behind a table entry, shutdownWait runs the shutdown over those entries, and TearDown ends
// whatever is left.
class ShutdownStarters : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        char tmpl[] = "/tmp/qvsh_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        fs::create_directories(root + "/c");
        std::ofstream(root + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/none\n";
        setenv("QV_MASTER_CFG", (root + "/Quarv.cfg").c_str(), 1);
        // Static because the commDirectory lambda captures nothing and is called after SetUp has
        // returned. The value is assigned separately since a static initializer would run for the
        // first test only.
        static std::string comm;
        comm = root + "/c";
        StarterProcess::starterProgram = [] { return string(QV_STARTER_PROGRAM); };
        StarterProcess::commDirectory = [] { return string(comm.c_str()); };
        d.execute_dir.sleep_ms = [](int) {};
        saved_wait = StarterTable::shutdown_wait_ms.load();
    }
    void TearDown() override {
        // SIGKILL cannot be ignored, so this also ends a starter scripted to ignore TERM. For one
        // already gone the call just fails.
        for (int pid : pids) kill(pid, SIGKILL);
        // Every starter reaped before the table goes.
        // (Without tracking an ended starter's pid is not kept: a reaped one
        // is simply gone.)
        EXPECT_TRUE(eventually([&] {
            // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH means
            // that the starter has been reaped and not merely that it ended.
            for (int pid : pids)
                if (kill(pid, 0) == 0 || errno != ESRCH) return false;
            return true;
        }));
        // The entries leave the table before held is cleared, so the table is not left with steps
        // whose holders are gone.
        for (auto& h : held) d.Starters.removeEntry(h->step);
        held.clear();
        StarterTable::shutdown_wait_ms = saved_wait;
        unsetenv("QV_STARTER_SCRIPT");
        fs::remove_all(root);
    }
    // A step in the table whose starter is a step-form stand-in.
    void startStep(const std::string& id) {
        auto h = std::make_unique<HeldStep>(&log, id.c_str());
        h->step->decr_on_reap = true;
        auto* p = new StarterProcess;
        const int pid = p->exec_starter(string(id.c_str()));
        // Keeps 0 and -1 out of pids: kill in TearDown would take 0 as the test's own process
        // group and -1 as every process it may signal.
        ASSERT_GT(pid, 1);
        p->release();
        pids.push_back(pid);
        h->step->pid(pid);
        ASSERT_EQ(1, d.Starters.addEntry(h->step));
        // The stand-in handles signals once it listens.
        const std::string sock = root + "/c/." + std::to_string(pid) + "_startd_sun";
        ASSERT_TRUE(eventually([&] { return fs::exists(sock); }));
        held.push_back(std::move(h));
    }
    // Holds the shutdown lock across both the signals and the wait. The result is the number of
    // starters still active when the wait ended, 0 if all of them went in time.
    int shutdownWait() {
        d.shutting_down = 1;
        d.shutdownLock("test");
        d.Starters.kill_starters(SIGTERM);
        const int left = d.Starters.active_starters_wait();
        d.shutdownUnLock("test");
        return left;
    }

    Startd d{1};
    CallLog log;
    std::string root;
    std::vector<std::unique_ptr<HeldStep>> held;
    std::vector<int> pids;
    int saved_wait = 0;
};

TEST_F(ShutdownStarters, StartersThatEndShortenTheWait) {
    // Logged below as 60 seconds. Both starters end on signal 15, so the wait should finish long
    // before that with nobody left.
    StarterTable::shutdown_wait_ms = 60000;
    startStep("h.1.0");
    startStep("h.2.0");
    EXPECT_EQ(2, d.Starters.shutdownActiveCount());
    LogCapture cap(D_ALWAYS);
    EXPECT_EQ(0, shutdownWait());
    EXPECT_NE(std::string::npos,
              cap.text().find("Attempt to shut down with 2 active starters. Will wait up to 60 seconds.\n"));
    EXPECT_NE(std::string::npos, cap.text().find("Queued work completed. Exiting now.\n"));
    for (int pid : pids)
        EXPECT_NE(std::string::npos, cap.text().find("kill_starter: Sending signal 15 to starter " +
                                                     std::to_string(pid) + ".\n"));
}

TEST_F(ShutdownStarters, AStarterThatIgnoresTermReachesTheTimer) {
    StarterTable::shutdown_wait_ms = 300;
    const std::string script = root + "/script";
    std::ofstream(script) << "ignore TERM\n";
    // Must be set before startStep, because the starter takes the script's path from the
    // environment it is spawned with.
    setenv("QV_STARTER_SCRIPT", script.c_str(), 1);
    startStep("h.3.0");
    LogCapture cap(D_ALWAYS);
    // The starter outlives the 300 ms, so it is still counted; TearDown then ends it with SIGKILL.
    EXPECT_EQ(1, shutdownWait());
    EXPECT_NE(std::string::npos, cap.text().find("Shutting down with 1 active starters\n"));
}

}  // namespace
