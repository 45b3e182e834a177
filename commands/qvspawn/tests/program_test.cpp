// qvspawn, qvspawn.stdio and qvspawn.sshd as programs: the names, the
// arguments of a remote shell, and what a peer playing the host's startd
// and the step's starter receives and answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrchgmstat/tests/AdminTestbed.h"
#include "commands/qvspawn/QvspawnMessages.h"
#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"

namespace {

namespace M = QvspawnMsg;
const std::string Spawn = QV_QVSPAWN;
const std::string Stdio = Spawn + ".stdio";
const std::string Sshd = Spawn + ".sshd";
constexpr const char* StepId = "node1.7.0";

struct Task {
    std::string step, command;
    int io = -1;
};

class Qvspawn : public ::testing::Test {
protected:
    void SetUp() override {
        bed.setUp();
        bed.setVar("QUARV_STEP_ID", StepId);
        port = startd.listenTcp("127.0.0.2");
        ASSERT_GT(port, 0);
        startd.on(SpawnMpichParallelTaskCmd, [this](Exchange& x) {
            Task t;
            t.step = x.body().readString();
            // The startd knows only the one step; the starter takes the
            // connection and then the command.
            std::optional<BodyReader> second;
            if (t.step == StepId && x.answer(1)) second = x.nextRecord();
            if (second) {
                t.command = second->readString();
                t.io = second->readInt();
            }
            {
                std::lock_guard<std::mutex> g(lock);
                tasks.push_back(t);
            }
            if (t.step != StepId) return (void)x.answer(-8);
            x.answer(task_answer);
            if (task_answer == 0) {
                const int fd = x.stream()->get_fd();
                for (size_t done = 0; done < output.size();) {
                    const ssize_t n = ::write(fd, output.data() + done, output.size() - done);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            }
            x.hangUp();
        });
        startd.on(SpawnSSHDCmd, [](Exchange& x) { x.answer(x.body().readString() == StepId ? 4321 : -8); });
        bed.configure({{"STARTD_STREAM_PORT", std::to_string(port)}});
    }
    void TearDown() override {
        startd.stop();
        bed.tearDown();
    }
    Task lastTask() {
        std::lock_guard<std::mutex> g(lock);
        return tasks.empty() ? Task{} : tasks.back();
    }

    admtest::Testbed bed{Spawn, "qvspawn"};
    Peer startd;
    int port = -1;
    int task_answer = 0;
    std::string output;
    std::mutex lock;
    std::vector<Task> tasks;
};

TEST_F(Qvspawn, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr);
    cmdtest::expectCatalogHolds(path, M::All);
}

TEST_F(Qvspawn, NamesAndArgumentsThatEndBeforeAnyConnection) {
    const std::string bad = bed.dir + "/qvspawn.bad";
    std::filesystem::create_symlink(Spawn, bad);
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int rc;
        std::string err;
    } const cases[] = {
        {"a wrong name", bad, {"node2", "date"}, {}, 255,
         "qvspawn.bad: Binary is named incorrectly. It must be qvspawn or qvspawn.stdio.  Cannot continue!\n"},
        {"kill anywhere", Spawn, {"node2", "pkill", "x"}, {}, 0, ""},
        {"kill in the program's words", Stdio, {"node2", "skill"}, {}, 0, ""},
        {"too few arguments", Spawn, {"node2"}, {}, 1, "qvspawn: Not enough arguments specified.  Cannot continue!\n"},
        {"options and no host", Spawn, {"-l", "alice"}, {}, 1,
         "qvspawn: Not enough arguments specified.  Cannot continue!\n"},
        {"no step", Spawn, {"node2", "date"}, {"QUARV_STEP_ID"}, 255,
         "qvspawn: QUARV_STEP_ID is not set! Cannot continue!\n"},
        {"an unknown option after the host", Spawn, {"node2", "-z", "date"}, {}, 255,
         "qvspawn: Error processing arguments.  Cannot continue!\n"},
        {"a command past its room", Spawn, {"node2", std::string(8191, 'x')}, {}, 255,
         "qvspawn: The command is longer than 8191 characters.  Cannot continue!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& v : c.env) bed.setVar(v, nullptr);
        const cfgtest::Result r = bed.runNamed(c.program, c.args);
        bed.setVar("QUARV_STEP_ID", StepId);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    const cfgtest::Result v = bed.run({"-v"});
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.out.rfind("qvspawn ", 0), 0u) << v.out;
    EXPECT_EQ(startd.connectionCount(), 0);
}

TEST_F(Qvspawn, TheTaskStartsOnTheNamedHostAndItsOutputIsCopied) {
    // More than one read of 8,192 bytes, and bytes of every value.
    for (int i = 0; i < 20000; ++i) output += static_cast<char>(i % 251);
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string command;
        int io;
    } const cases[] = {
        {"the remote shell's options before the host", Spawn, {"-l", "alice", "-n", "node2", "hostname", "-a"},
         "hostname -a ", 0},
        {"an option after the host", Spawn, {"node2", "-q", "date"}, "date ", 0},
        {"with standard error joined", Stdio, {"-x", "node2", "ls", "-l", "/tmp"}, "ls -l /tmp ", 1},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cfgtest::Result r = bed.runNamed(c.program, c.args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(r.out == output) << r.out.size() << " bytes " << r.err;
        ASSERT_TRUE(startd.waitForCount(++seen, SpawnMpichParallelTaskCmd));
        const Task t = lastTask();
        EXPECT_EQ(t.step, StepId);
        EXPECT_EQ(t.command, c.command);
        EXPECT_EQ(t.io, c.io);
    }
}

// A launcher reads a zero exit as started: each ends with 1.
TEST_F(Qvspawn, RefusalsAndFailuresPrintTheirMessageAndEndOne) {
    struct Case {
        const char* name;
        int answer;
        const char* step;
        const CmdMsg::Catalogued& message;
    } const cases[] = {
        {"all tasks started", -7, StepId, M::AllStarted},
        {"the step ended", -9, StepId, M::StepEnded},
        {"an unknown step", 0, "node1.8.0", M::NoStep},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task_answer = c.answer;
        bed.setVar("QUARV_STEP_ID", c.step);
        const cfgtest::Result r = bed.run({"node2", "date"});
        bed.setVar("QUARV_STEP_ID", StepId);
        EXPECT_EQ(r.rc, 1) << r.err;
        std::string text = bed.named(c.message.text);
        text.replace(text.find("%2$s"), 4, "node2");
        EXPECT_EQ(r.out, text) << r.err;
        ASSERT_TRUE(startd.waitForCount(++seen, SpawnMpichParallelTaskCmd));
    }
    startd.stop();
    const cfgtest::Result r = bed.run({"node2", "date"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvspawn: 2512-942 A communication error occurred while trying to connect to Quarv_startd on "
                     "node2.\n")
        << r.err;
}

TEST_F(Qvspawn, TheSshdsPortIsPrintedWithoutANewline) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* step;
        std::string out;
        int rc;
    } const cases[] = {
        {"the step's sshd", {"node2"}, StepId, "4321", 0},
        {"words after the host are ignored", {"node2", "-z", "what", "ever"}, StepId, "4321", 0},
        {"an unknown step", {"node2"}, "node1.8.0", "-8", 1},
        {"an empty step", {"node2"}, "", "-1", 1},
        {"no host", {}, StepId, "-3", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.setVar("QUARV_STEP_ID", c.step);
        const cfgtest::Result r = bed.runNamed(Sshd, c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    bed.setVar("QUARV_STEP_ID", StepId);
    startd.stop();
    const cfgtest::Result r = bed.runNamed(Sshd, {"node2"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "-2") << r.err;
}

// QV_COMMAND_DEBUG: the traces go to "/tmp/qvspawn.<pid>", made mode 0600;
// a file of that name that another user owns, or a link there, is left as
// it is and the traces go nowhere. qvspawn's pid is known before it runs.
TEST_F(Qvspawn, TheDebugFileIsMadeOnlyAsItsOwn) {
    output = "out\n";
    bed.setVar("QV_COMMAND_DEBUG", "1");
    auto runKnowing = [&](const std::function<void(const std::string&)>& before) {
        int go[2];
        EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
        const std::string out = bed.dir + "/debug.out";
        const pid_t pid = fork();
        if (pid == 0) {
            char c;
            if (read(go[0], &c, 1) != 1) _exit(126);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            const char* argv[] = {Spawn.c_str(), "node2", "date", nullptr};
            execv(argv[0], const_cast<char**>(argv));
            _exit(127);
        }
        close(go[0]);
        const std::string file = "/tmp/qvspawn." + std::to_string(pid);
        before(file);
        EXPECT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(cfgtest::readFile(out), "out\n");
        return file;
    };

    // Its own: made, 0600.
    std::string file = runKnowing([](const std::string&) {});
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    std::filesystem::remove(file);

    // Another user's file there.
    file = runKnowing([](const std::string& f) {
        std::ofstream(f) << "theirs\n";
        EXPECT_EQ(chown(f.c_str(), 65534, 65534), 0);
    });
    EXPECT_EQ(cfgtest::readFile(file), "theirs\n");
    std::filesystem::remove(file);

    // A link there.
    const std::string target = bed.dir + "/target";
    std::ofstream(target) << "kept\n";
    file = runKnowing([&](const std::string& f) { std::filesystem::create_symlink(target, f); });
    EXPECT_EQ(cfgtest::readFile(target), "kept\n");
    std::filesystem::remove(file);
    bed.setVar("QV_COMMAND_DEBUG", nullptr);
}

// A file-size limit reached while the task's output is copied ends the
// command with 1 (its handler), not with the signal's default.
TEST_F(Qvspawn, AFileSizeLimitEndsItWithOne) {
    output = std::string(20000, 'x');
    // The peer's write must not end this process should the command be gone.
    void (*was)(int) = signal(SIGPIPE, SIG_IGN);
    const cfgtest::Result r = bed.runNamed("/usr/bin/prlimit", {"--fsize=1000", Spawn, "node2", "date"});
    signal(SIGPIPE, was);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_LE(r.out.size(), 1000u);
}

}  // namespace
