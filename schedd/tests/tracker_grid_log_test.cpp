// The owner's ways to follow a step: the tracker program, run as the owner
// with its error output logged, and the grid log line per state change,
// written as the owner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "EndDaemon.h"

using namespace scheddtest;

namespace {

bool eventually(const std::function<bool()>& f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

time_t fixedClock() { return 1700000000; }

struct FixedClock {
    RkDaemon::Clock saved = RkDaemon::clock;
    FixedClock() { RkDaemon::clock = &fixedClock; }
    ~FixedClock() { RkDaemon::clock = saved; }
};

// A directory everyone may write, removed with what is in it.
struct OpenDir {
    std::string path;
    OpenDir() {
        char t[] = "/tmp/schedd-follow-XXXXXX";
        path = mkdtemp(t);
        chmod(path.c_str(), 0777);
    }
    ~OpenDir() { std::error_code ec; std::filesystem::remove_all(path, ec); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// Records its arguments and its user in out.<state>, then writes 300 bytes
// on its error output.
const char* const Recorder =
    "d=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$0\" \"$@\" > \"$d/tmp.$3\"\n"
    "id -u >> \"$d/tmp.$3\"\n"
    "mv \"$d/tmp.$3\" \"$d/out.$3\"\n"
    "head -c 300 /dev/zero | tr '\\0' x >&2\n";

uid_t nobodyUid() {
    const passwd* p = getpwnam("nobody");
    return p != nullptr ? p->pw_uid : 0;
}

}  // namespace

TEST(Tracker, RunsAsTheOwnerWithItsArgumentsAndLogsItsErrorsInChunks) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
    LogCapture log(D_ALWAYS | 0x100000);
    OpenDir dir;
    writeScript(dir / "track", Recorder);
    EndDaemon d;
    StepRig rig(d, 1, Job::BATCH, {"tr-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    ownedBy(rig.job, "nobody");
    rig.step->trackerProgram(string((dir / "track").c_str()));
    d.trackerProcess(rig.ss, Step::STATE_RUNNING);
    const std::string want = dir / "track" + "\nrig.1.0\nARG NOT SET\nRUNNING\n0\n" + std::to_string(nobodyUid()) + "\n";
    EXPECT_EQ(want, slurp(dir / "out.RUNNING"));
    const std::string t = log.text();
    EXPECT_EQ(1u, count(t, "Output from monitor program:\n"));
    EXPECT_EQ(3u, count(t, "\tx"));
    EXPECT_EQ(2u, count(t, "\t" + std::string(132, 'x')));
    EXPECT_NE(std::string::npos, t.find("invokeTracker: invoked program " + (dir / "track") +
                                        " for rig.1.0 with state RUNNING and completion code 0.\n"));
}

TEST(Tracker, EachStateRunsOnAThreadOfItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
    LogCapture log(D_ALWAYS);
    OpenDir dir;
    writeScript(dir / "track", Recorder);
    EndDaemon d;
    StepRig rig(d, 2, Job::BATCH, {"tt-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    ownedBy(rig.job, "nobody");
    rig.step->trackerProgram(string((dir / "track").c_str()));
    rig.step->trackerArg(string("mine"));
    const int base = rig.ss->display_ref();
    d.invokeTracker(rig.ss, Step::STATE_RUNNING);
    rig.step->rc(0x0300);
    d.invokeTracker(rig.ss, Step::STATE_COMPLETED);
    ASSERT_TRUE(eventually([&] { return exists(dir / "out.RUNNING") && exists(dir / "out.COMPLETED"); }));
    ASSERT_TRUE(eventually([&] { return rig.ss->display_ref() == base; }));
    const std::string uid = std::to_string(nobodyUid());
    EXPECT_EQ(dir / "track" + "\nrig.2.0\nmine\nRUNNING\n0\n" + uid + "\n", slurp(dir / "out.RUNNING"));
    EXPECT_EQ(dir / "track" + "\nrig.2.0\nmine\nCOMPLETED\n768\n" + uid + "\n", slurp(dir / "out.COMPLETED"));
    EXPECT_EQ(2u, count(log.text(), "Output from monitor program:\n"));
}

TEST(Tracker, AnUnknownOwnerRunsNothingAndItsErrorIsLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "the identity switch needs root";
    LogCapture log(D_ALWAYS);
    OpenDir dir;
    writeScript(dir / "track", Recorder);
    EndDaemon d;
    StepRig rig(d, 3, Job::BATCH, {"tu-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    ownedBy(rig.job, "no-such-owner-here");
    rig.step->trackerProgram(string((dir / "track").c_str()));
    d.trackerProcess(rig.ss, Step::STATE_RUNNING);
    EXPECT_FALSE(exists(dir / "out.RUNNING"));
    EXPECT_NE(std::string::npos, log.text().find("Output from monitor program:\n"));
    EXPECT_NE(std::string::npos, log.text().find("Error: cannot set user to no-such-owner-here. errno = "));
}

TEST(Tracker, InteractiveStepsAndStepsWithoutATrackerStartNothing) {
    EndDaemon d;
    StepRig inter(d, 4, Job::INTERACTIVE, {"ti-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    inter.step->trackerProgram(string("/bin/true"));
    StepRig none(d, 5, Job::BATCH, {"ti-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    const int a = inter.ss->display_ref(), b = none.ss->display_ref();
    d.invokeTracker(inter.ss, Step::STATE_RUNNING);
    d.invokeTracker(none.ss, Step::STATE_RUNNING);
    EXPECT_EQ(a, inter.ss->display_ref());
    EXPECT_EQ(b, none.ss->display_ref());
}

TEST(Tracker, ABlockedTrackerDoesNotHoldTheCallerBack) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
    OpenDir dir;
    ASSERT_EQ(0, mkfifo((dir / "gate").c_str(), 0666));
    chmod((dir / "gate").c_str(), 0666);
    writeScript(dir / "track", "cat \"$(dirname \"$0\")/gate\" > /dev/null\n");
    EndDaemon d;
    StepRig rig(d, 6, Job::BATCH, {"tb-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    ownedBy(rig.job, "nobody");
    rig.step->trackerProgram(string((dir / "track").c_str()));
    const int base = rig.ss->display_ref();
    d.invokeTracker(rig.ss, Step::STATE_COMPLETED);
    // Back here while the tracker waits at the gate; it still holds the step.
    EXPECT_EQ(base + 1, rig.ss->display_ref());
    const int fd = open((dir / "gate").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(eventually([&] { return rig.ss->display_ref() == base; }));
}

// ---- The grid log

TEST(GridLog, EveryStateHasItsCode) {
    const int codes[Step::StateCount] = {1, 1, 2, 2, 2, 1, 4, 1, 8, 1, 4, 1, 4, 4,
                                         4, 4, 4, 1, 1, 1, 16, 2, 16, 4, 4, 4, 4};
    for (int s = 0; s < Step::StateCount; ++s)
        EXPECT_EQ(codes[s], RkDaemon::globusStateCode(static_cast<Step::state_code>(s))) << Step::stateName(
            static_cast<Step::state_code>(s));
}

TEST(GridLog, EachStateAppendsOneRecordAsTheOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "writes as another user";
    FixedClock fixed;
    OpenDir dir;
    EndDaemon d;
    StepRig rig(d, 10, Job::BATCH, {"gl-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    ownedBy(rig.job, "nobody");
    rig.step->getStepVars().environment.insert(string("GLOBUS_NOTIFY_USER=YES"));
    rig.step->getStepVars().environment.insert(string(("GLOBUS_LOG=" + (dir / "grid.log")).c_str()));
    rig.step->rc(0x0300);
    std::string want;
    for (int s = 0; s < Step::StateCount; ++s) {
        d.writeGlobusLogFile(rig.ss, static_cast<Step::state_code>(s));
        want += "001;1700000000;rig.10.0;" +
                std::to_string(RkDaemon::globusStateCode(static_cast<Step::state_code>(s))) + ";3\n";
    }
    EXPECT_EQ(want, slurp(dir / "grid.log"));
    struct stat st;
    ASSERT_EQ(0, stat((dir / "grid.log").c_str(), &st));
    EXPECT_EQ(nobodyUid(), st.st_uid);
    // Each move into a state queue writes its line.
    d.requeueStep(rig.ss, Step::STATE_PREEMPTED);
    EXPECT_EQ(want + "001;1700000000;rig.10.0;16;3\n", slurp(dir / "grid.log"));
}

TEST(GridLog, ARequestOtherThanTheExactOneWritesAndLogsNothing) {
    OpenDir dir;
    const std::string log = "GLOBUS_LOG=" + (dir / "grid.log");
    const std::vector<std::vector<std::string>> envs = {
        {"GLOBUS_NOTIFY_USER=yes", log}, {log, "GLOBUS_NOTIFY_USER=YES"}, {"GLOBUS_NOTIFY_USER=YES"},
        {"GLOBUS_NOTIFY_USER=YES", "GLOBUS_LOG"}, {}};
    for (const auto& env : envs) {
        LogCapture capture(D_ALWAYS);
        EndDaemon d;
        StepRig rig(d, 11, Job::BATCH, {"gn-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        ownedBy(rig.job, "root");
        for (const std::string& e : env) rig.step->getStepVars().environment.insert(string(e.c_str()));
        d.writeGlobusLogFile(rig.ss, Step::STATE_COMPLETED);
        EXPECT_FALSE(exists(dir / "grid.log"));
        EXPECT_EQ("", capture.text());
    }
}

TEST(GridLog, ALinkARootOnlyDirectoryOrAnUnknownOwnerOpensNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "writes as another user";
    OpenDir dir;
    std::ofstream(dir / "target") << "";
    ASSERT_EQ(0, symlink((dir / "target").c_str(), (dir / "link").c_str()));
    ASSERT_EQ(0, mkdir((dir / "closed").c_str(), 0700));
    struct Case {
        std::string path;
        const char* owner;
        std::string absent;
    } cases[] = {{dir / "link", "nobody", ""},
                 {dir / "closed/grid.log", "nobody", dir / "closed/grid.log"},
                 {dir / "fresh.log", "no-such-owner-here", dir / "fresh.log"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log(D_ALWAYS);
        EndDaemon d;
        StepRig rig(d, 12, Job::BATCH, {"gb-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        ownedBy(rig.job, c.owner);
        rig.step->getStepVars().environment.insert(string("GLOBUS_NOTIFY_USER=YES"));
        rig.step->getStepVars().environment.insert(string(("GLOBUS_LOG=" + c.path).c_str()));
        d.writeGlobusLogFile(rig.ss, Step::STATE_RUNNING);
        EXPECT_NE(std::string::npos, log.text().find("Cannot open globus Quarvel log file for rig.12.0.\n"));
        if (!c.absent.empty()) {
            EXPECT_FALSE(exists(c.absent));
        }
    }
    EXPECT_EQ("", slurp(dir / "target"));
}
