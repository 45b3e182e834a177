// The update mode: the master named in the pid file of the communication
// directory gets the signal of the option, and only when it runs as root and
// is the configured master program; with no pid file the segments go.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/QvShmConfig.h"
#include "config/tests/ConfigFiles.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/tests/ProgramRun.h"
#include "security/ClusterSecret.h"

// Handed to execve in startDaemon, so that the daemon sees the variable its child process added
// with putenv.
extern char** environ;

namespace {

// Serves as both user and group number wherever a test needs an owner other than root.
constexpr uid_t Nobody = 65534;

// Polls for cond, bounded; the effect waited for is the caller's own.
bool waitUntil(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches an effect that came during the final sleep.
    return cond();
}

// Holds a sandbox directory, the configuration files and at most one fake daemon at a time. daemon
// is above 0 only while there is a child to kill and reap; a test that reaps it must set it back
// to -1.
class ConfiguratorUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // Root is needed to give files to other users and to start the daemon under another uid.
        ASSERT_EQ(geteuid(), 0u) << "these tests run as root";
        comm = box.dir + "/comm";
        std::filesystem::create_directories(comm);
        // A daemon running as Nobody must be able to pass through the sandbox directory and create
        // its journal in comm, hence the open modes.
        chmod(box.dir.c_str(), 0755);
        chmod(comm.c_str(), 01777);
    }
    void TearDown() override {
        if (daemon > 0) {
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
        }
    }
    void configure(const std::string& master) {
        files.config("ADMIN_FILE = " + files.path("Quarv_admin") + "\nCOMM = " + comm + "\nMASTER = " + master +
                     "\n");
        files.admin("qv_cluster: type = cluster\n");
    }
    // The fake daemon under the name Quarv_master, run as uid; its journal
    // in the communication directory.
    void startDaemon(uid_t uid) {
        const std::string secret = box.dir + "/secret-" + std::to_string(++started);
        ASSERT_EQ(ClusterSecret::create(secret.c_str()), 0);
        // The daemon opens its secret after it has dropped root, so the file must belong to the
        // uid it will run as.
        ASSERT_EQ(chown(secret.c_str(), uid, uid), 0);
        // Built before the fork because putenv keeps a pointer to the text, which has to last
        // until execve.
        const std::string env_secret = "QV_CLUSTER_SECRET_FILE=" + secret;
        daemon = fork();
        if (daemon == 0) {
            putenv(const_cast<char*>(env_secret.c_str()));
            // The groups are dropped before the uid, since a process that has given up root may no
            // longer change them.
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
            // The daemon's first argument is Quarv_master although the file executed is
            // QV_FAKEDAEMON.
            const char* argv[] = {"Quarv_master", "-c", comm.c_str(), nullptr};
            execve(QV_FAKEDAEMON, const_cast<char**>(argv), environ);
            // _exit keeps a child whose execve failed from running on as a second copy of the test
            // program.
            _exit(127);
        }
        ASSERT_TRUE(waitUntil([&] { return cfgtest::has(journal(), "event=start"); })) << journal();
    }
    std::string journal() const { return cfgtest::readFile(comm + "/Quarv_master.journal"); }
    // The newline ends the number: without it, a search for signal 1 would also match "signal=15".
    bool journalHasSignal(int sig) const { return cfgtest::has(journal(), "signal=" + std::to_string(sig) + "\n"); }
    void writePidFile(pid_t pid, uid_t owner = 0, mode_t mode = 0644) {
        const std::string path = comm + "/Quarv_master.pid";
        std::ofstream(path) << pid << "\n";
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        // The mode is set explicitly because the umask could have narrowed the one given at
        // creation.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    cfgtest::Result run(const std::vector<std::string>& options) {
        std::vector<std::string> words{QV_CONFIGURATOR};
        words.insert(words.end(), options.begin(), options.end());
        return cfgtest::runAs(0, words, {}, box.dir);
    }
    // That nothing was signalled: a SIGUSR2 of the test's own is journaled
    // and no signal came before it.
    void expectNoSignalBefore() {
        // A daemon of -1 must not reach kill, which would then signal every process it may.
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(kill(daemon, SIGUSR2), 0);
        ASSERT_TRUE(waitUntil([&] { return journalHasSignal(SIGUSR2); })) << journal();
        const std::string j = journal();
        const size_t first = j.find("event=signal");
        ASSERT_NE(first, std::string::npos);
        // The cut keeps the line's newline, which the pattern searched for below ends with.
        const std::string line = j.substr(first, j.find('\n', first) - first + 1);
        EXPECT_TRUE(cfgtest::has(line, "signal=" + std::to_string(SIGUSR2) + "\n")) << j;
        // Looks through the whole journal, so it also catches a signal recorded after the SIGUSR2.
        for (int sig : {SIGHUP, SIGINT, SIGTERM}) EXPECT_FALSE(journalHasSignal(sig)) << j;
    }

    shmtest::ShmSandbox box;
    ConfigFiles files;
    std::string comm;
    pid_t daemon = -1;
    int started = 0;
};

// One daemon takes all three signals, so stop has to be the last row: the daemon must live through
// the first two and exits on SIGTERM.
TEST_F(ConfiguratorUpdate, EachOptionSendsItsSignalToTheMaster) {
    configure(QV_FAKEDAEMON);
    startDaemon(0);
    ASSERT_GT(daemon, 0);
    writePidFile(daemon);
    const std::string p = std::to_string(daemon);
    struct Row {
        const char* option;
        int sig;
        std::string line;
    } const rows[] = {
        {"reconfig", SIGHUP, "Sending SIGHUP(reconfig) to Quarv_master(" + p + ")\n"},
        {"recycle", SIGINT, "Sending SIGINT(recycle) to Quarv_master(" + p + ") and other daemons\n"},
        {"stop", SIGTERM, "Sending SIGTERM(shutdown) to Quarv_master(" + p + ")\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        const cfgtest::Result r = run({"-u", row.option});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, row.line);
        EXPECT_TRUE(waitUntil([&] { return journalHasSignal(row.sig); })) << journal();
    }
    int st = 0;
    ASSERT_EQ(waitpid(daemon, &st, 0), daemon);
    // The child is reaped, so TearDown must not signal a pid that may by now belong to another
    // process.
    daemon = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(ConfiguratorUpdate, AnUnknownWordSignalsNothing) {
    configure(QV_FAKEDAEMON);
    startDaemon(0);
    ASSERT_GT(daemon, 0);
    writePidFile(daemon);
    const int key = box.key(1);
    cfgtest::ourSegment(key);
    const cfgtest::Result r = run({"-u", "bogus"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    expectNoSignalBefore();
    // With size 0 and no flags, shmget only looks up an existing segment and creates nothing.
    EXPECT_GE(shmget(key, 0, 0), 0) << "a master runs: the segments stay";
}

// Each row breaks a single condition and keeps the others, so the reason printed can come only
// from that one. A refusal still exits with 0 and gives its reason on standard output.
TEST_F(ConfiguratorUpdate, AProcessThatIsNotTheRootMasterIsNotSignalled) {
    struct Row {
        const char* what;
        uid_t daemon_user;
        bool master_is_daemon;
        uid_t file_owner;
        mode_t file_mode;
        const char* why;
    } const rows[] = {
        {"not root", Nobody, true, 0, 0644, "does not run as root"},
        {"not the master program", 0, false, 0, 0644, "not the master program"},
        {"pid file of a user", 0, true, Nobody, 0644, "is not a plain file owned and written by root alone"},
        {"pid file writable by all", 0, true, 0, 0666, "is not a plain file owned and written by root alone"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Naming another program as MASTER makes the running daemon a process that is not the
        // configured master.
        configure(row.master_is_daemon ? QV_FAKEDAEMON : QV_CONFIGURATOR);
        startDaemon(row.daemon_user);
        ASSERT_GT(daemon, 0);
        writePidFile(daemon, row.file_owner, row.file_mode);
        const cfgtest::Result r = run({"-u", "stop"});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(cfgtest::has(r.out, row.why)) << r.out;
        EXPECT_FALSE(cfgtest::has(r.out, "Sending")) << r.out;
        expectNoSignalBefore();
        ASSERT_GT(daemon, 0);
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        daemon = -1;
        // An old journal would satisfy the next startDaemon at once with its "event=start", and
        // its SIGUSR2 would hide what the next row does.
        std::filesystem::remove(comm + "/Quarv_master.journal");
    }
}

TEST_F(ConfiguratorUpdate, WithoutAPidFileTheSegmentsAreRemoved) {
    configure(QV_FAKEDAEMON);
    for (const char* word : {"stop", "bogus"}) {
        SCOPED_TRACE(word);
        // Each word gets a key of its own, 2 for "stop" and 3 for "bogus", so the second pass does
        // not depend on the first one's removal.
        const int key = box.key(word[0] == 's' ? 2 : 3);
        cfgtest::ourSegment(key);
        const cfgtest::Result r = run({"-u", word});
        EXPECT_EQ(r.rc, 0) << r.err;
        // rfind from position 0 can match only at the start, so this tests that the output begins
        // with the line.
        EXPECT_EQ(r.out.rfind("Deleting shared memory\n", 0), 0u) << r.out;
        char line[64];
        std::snprintf(line, sizeof line, "key: 0x%08x, ", static_cast<unsigned>(key));
        EXPECT_TRUE(cfgtest::has(r.out, line)) << r.out;
        EXPECT_LT(shmget(key, 0, 0), 0);
        // The semaphore set under the same key must be gone as well as the segment.
        EXPECT_LT(semget(key, 0, 0), 0);
    }
}

}  // namespace
