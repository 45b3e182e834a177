// qvrunproxy as the set-user-id root program it is installed as (a copy in
// the test's directory), run by the test users in a mount namespace whose
// /etc holds the node's master configuration file, against a peer playing
// the step's starter on its socket.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/qvuserproxy/tests/ProxyUsers.h"
#include "fwork/AllCommands.h"
#include "standins/peer/Peer.h"
#include "util/testing/RunProgram.h"

namespace fs = std::filesystem;
using namespace uptest;

extern char** environ;

namespace {

// The framework owns this object and sets it up before the first suite starts, so the suite's
// setup can already use the users and the scratch directory.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Users);

// The caller in nearly all the tests, and the step's user wherever a run as this user is to
// succeed.
const User& u1() { return Users::the->users[0]; }
// The other user, whose step the first one must not enter.
const User& u2() { return Users::the->users[1]; }
constexpr const char* StepId = "node1.5.0";

// rc is the exit code, or 128 plus the signal number when a signal ended the program: 137 for
// SIGKILL, which is 9.
struct Result {
    int rc = -1;
    std::string out, err;
};

// The suite shares one set-user-id copy of the program, one copy of /etc and one bin directory; a
// test has its own socket file and starter. The tests need root, for the change of owner, the
// mounts and the change of ids.
class RunProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string s = Users::the->scratch;
        prog = s + "/qvrunproxy";
        fs::copy_file(QV_QVRUNPROXY, prog, fs::copy_options::overwrite_existing);
        // The owner is set before the mode, because a change of owner may clear the set-user-id
        // bit.
        chown(prog.c_str(), 0, 0);
        chmod(prog.c_str(), 04755);
        etc = s + "/etc";
        std::error_code ec;
        // An entry that cannot be read or copied is passed over, as its error goes to an error
        // code nobody looks at; the copy need not be complete.
        for (auto it = fs::recursive_directory_iterator("/etc", fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path to = etc / fs::relative(it->path(), "/etc");
            std::error_code one;
            // Links are tested first, because is_directory and is_regular_file follow them and
            // would copy the target in place of the link.
            if (it->is_symlink(one))
                fs::copy_symlink(it->path(), to, one);
            else if (it->is_directory(one))
                fs::create_directories(to, one);
            else if (it->is_regular_file(one))
                fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, one);
        }
        // Written after the copying, so that it replaces a file of this name taken from the
        // machine's own /etc.
        std::ofstream(etc + "/Quarv.cfg", std::ios::trunc) << readFile(s + "/Quarv.cfg");
        bin = s + "/bin";
        fs::create_directories(bin);
        // Prints the name of its parent process, which tells a command run as a child of the shell
        // from one that took the shell's place.
        std::ofstream(bin + "/showparent") << "#!/bin/sh\ncat /proc/$PPID/comm\n";
        chmod((bin + "/showparent").c_str(), 0755);
    }
    void SetUp() override {
        struct statvfs v{};
        ASSERT_EQ(0, statvfs(Users::the->scratch.c_str(), &v));
        // On a nosuid mount the kernel ignores the set-user-id bit, and the program would run with
        // just the caller's rights.
        if (v.f_flag & ST_NOSUID) GTEST_SKIP() << "the scratch directory is on a nosuid mount";
        // The same name that fetch_user_env builds: the directory, "/.", the step id and
        // "_child_sun".
        socket_path = Users::the->scratch + "/comm/." + StepId + "_child_sun";
        // A socket file left behind by an earlier run would make the bind fail.
        fs::remove(socket_path);
    }
    void TearDown() override {
        starter.stop();
        fs::remove(socket_path);
    }
    // The starter's answer: the step's user and environment.
    void serve(const std::string& user, const std::vector<std::string>& env) { serveOn(starter, user, env); }
    void serveOn(Peer& peer, const std::string& user, const std::vector<std::string>& env) {
        ASSERT_TRUE(peer.listenUnix(socket_path));
        // user and env are captured by value, because the handler runs when the program connects,
        // after this function has returned.
        peer.on(QueryUserEnvCmd, [user, env](Exchange& x) {
            Outgoing r = Outgoing::record();
            // The order in which do_command reads: the user, the number of entries, then the
            // entries.
            r.putString(user).putInt(static_cast<int>(env.size()));
            for (const std::string& e : env) r.putString(e);
            x.reply(r);
        });
    }
    std::vector<std::string> stepEnv() const {
        // The bin directory comes first in PATH so that "showparent" is found by its bare name;
        // "step:0" is the value that a caller's DISPLAY has to replace.
        return {"JOBVAR=fromjob", "DISPLAY=step:0", "PATH=" + bin + ":/usr/bin:/bin", "HOME=" + u1().home};
    }
    // The program as uid (with its own group), in a namespace whose /etc is the copy.
    Result run(const User& who, const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {},
               const std::string& input = "") {
        // Input and output go through files and not pipes, so a long output cannot block the
        // program while the parent waits for it to end.
        Result r;
        const std::string out = Users::the->scratch + "/run.out", err = Users::the->scratch + "/run.err",
                          in = Users::the->scratch + "/run.in";
        std::ofstream(in, std::ios::trunc) << input;
        chmod(in.c_str(), 0644);
        std::vector<std::string> words{prog};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env;
        // The tester's own DISPLAY is left out; otherwise the case without one would not be
        // tested. A test adds its own through env_extra.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
        for (const std::string& e : env_extra) env.push_back(e);
        const pid_t pid = fork();
        if (pid == 0) {
            // Opened before the ids change, so the user needs no rights to these files.
            const int fi = open(in.c_str(), O_RDONLY);
            const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fi, 0);
            dup2(fo, 1);
            dup2(fe, 2);
            // The mounts are made private in the new namespace before /etc is covered, so that the
            // bind mount does not spread to the machine's own /etc. Exit code 125 marks a failure
            // here, 126 one in the change of ids and 127 one in the exec.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
                _exit(125);
            // The groups go first and the uid last, since after setuid the process no longer has
            // the right to change its groups.
            if (who.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0))
                _exit(126);
            std::vector<char*> argv, envp;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            for (std::string& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // execve keeps the process id, so this is also the id in the name of the program's debug
        // file.
        last_pid = pid;
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }
    static std::string prog, etc, bin;
    std::string socket_path;
    pid_t last_pid = -1;
    Peer starter;
};
std::string RunProxy::prog, RunProxy::etc, RunProxy::bin;

// With uid 0 the child skips the change of ids and runs the program as root.
User rootUser() { return User{"root", "/root", 0, 0}; }

TEST_F(RunProxy, TheStepsEnvironmentWithTheCallersDisplay) {
    serve(u1().name, stepEnv());
    // Long enough to show a value cut short on its way to the command.
    const std::string long_display(2000, 'd');
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string display;
    };
    const Case cases[] = {
        {"the caller's DISPLAY replaces the step's", {"DISPLAY=caller:1"}, "DISPLAY=caller:1\n"},
        {"without one the step's stays", {}, "DISPLAY=step:0\n"},
        {"a DISPLAY of any length", {"DISPLAY=" + long_display}, "DISPLAY=" + long_display + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // env prints a line for each variable, so the newline in the expected text also pins the
        // end of the value.
        const Result r = run(u1(), {"-s", StepId, "/usr/bin/env"}, c.env);
        EXPECT_EQ(0, r.rc) << r.err;
        // JOBVAR is set only by the starter's answer, so finding it shows that the step's
        // environment arrived.
        EXPECT_NE(std::string::npos, r.out.find("JOBVAR=fromjob\n")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.display)) << r.out;
    }
}

TEST_F(RunProxy, TheCommandRunsAsTheStepsUserThroughTheShell) {
    serve(u1().name, stepEnv());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string out;
    };
    // In the last case the shell reads its line from standard input; "shell:0:/bin/sh" says that
    // it got no arguments and was called by its full path.
    const Case cases[] = {
        {"the user", {"-s", StepId, "/usr/bin/id", "-un"}, "", u1().name + "\n"},
        {"by name: a child of the shell", {"-s", StepId, "showparent"}, "", "sh\n"},
        {"no command: the shell alone", {"-s", StepId}, "echo shell:$#:$0\n", "shell:0:/bin/sh\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run(u1(), c.args, {}, c.input);
        EXPECT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(c.out, r.out);
    }
    // By its absolute path the command replaces the shell.
    const Result r = run(u1(), {"-s", StepId, bin + "/showparent"});
    EXPECT_EQ(0, r.rc) << r.err;
    // The parent is now whatever started the program, so the test only rules out the shell's name.
    EXPECT_NE("sh\n", r.out);
}

TEST_F(RunProxy, AnEmptyShellIsBinSh) {
    ASSERT_EQ(0, qvtest::runProgram({"usermod", "-s", "", u2().name}, true));
    // The copy of /etc was made before usermod ran, and the program sees only the copy, so the
    // changed passwd file must be brought over.
    std::ofstream(etc + "/passwd", std::ios::trunc) << readFile("/etc/passwd");
    serve(u2().name, {"PATH=/usr/bin:/bin"});
    // Run by root for a step of u2's, which also covers root entering another user's step.
    const Result r = run(rootUser(), {"-s", StepId}, {}, "echo $0\n");
    (void)qvtest::runProgram({"usermod", "-s", "/bin/sh", u2().name}, true);
    // The account and the copy are restored before the results are checked, so the tests that
    // follow find u2 with a shell again.
    std::ofstream(etc + "/passwd", std::ios::trunc) << readFile("/etc/passwd");
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ("/bin/sh\n", r.out);
}

TEST_F(RunProxy, AStarterThatDoesNotAnswer) {
    ASSERT_TRUE(starter.listenUnix(socket_path));
    // Closing without a reply fails the attempt while the reply is being read, and the transaction
    // then tries again.
    starter.on(QueryUserEnvCmd, [](Exchange& x) { x.hangUp(); });
    const Result r = run(u1(), {"-s", StepId, "/usr/bin/env"});
    EXPECT_EQ(255, r.rc);
    EXPECT_EQ("qvrunproxy: Failed to fetch job step environment variables to run \"/usr/bin/env \".\n", r.err);
    EXPECT_EQ(4, starter.connectionCount()) << "four attempts";
}

TEST_F(RunProxy, ArgumentsAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string err;
    };
    const std::string bad = "qvrunproxy: Error processing arguments.  Cannot continue!\n";
    // The program's name counts in argc: no words give 1 and "-s" alone gives 2, both below three,
    // so they end with code 1 before getopt runs. "-x y" gives 3 and fails as a bad option.
    const Case cases[] = {
        {{}, 1, "qvrunproxy: Not enough arguments specified.  Cannot continue!\n"},
        {{"-s"}, 1, "qvrunproxy: Not enough arguments specified.  Cannot continue!\n"},
        {{"-x", "y"}, 255, bad},
        {{"-s", "", "/bin/true"}, 255, bad},
        {{"-s", "a/b", "/bin/true"}, 255, bad},
        {{"-s", "..", "/bin/true"}, 255, bad},
        {{"-s", "x..y", "/bin/true"}, 255, bad},
        {{"-v"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const Result r = run(u1(), c.args);
        EXPECT_EQ(c.rc, r.rc);
        // Compared as a whole, so a message from getopt itself would fail the test as well.
        EXPECT_EQ(c.err, r.err);
        if (c.rc == 0) {
            EXPECT_EQ(0u, r.out.find("qvrunproxy ")) << r.out;
        }
    }
}

TEST_F(RunProxy, NobodyActsForAnotherUser) {
    const std::string line = "qvrunproxy: The job step node1.5.0 does not belong to the caller.  Cannot continue!\n";
    {
        // u1 asks for a step of u2's.
        Peer peer;
        // Each block has its own peer and stops it, because the next one listens on the same path.
        serveOn(peer, u2().name, {"PATH=/usr/bin:/bin"});
        const Result r = run(u1(), {"-s", StepId, "/usr/bin/id", "-un"});
        EXPECT_EQ(255, r.rc);
        EXPECT_EQ(line, r.err);
        EXPECT_EQ("", r.out) << "nothing ran";
        peer.stop();
        fs::remove(socket_path);
    }
    {
        // The caller's environment names another configuration: not read.
        const std::string other = Users::the->scratch + "/other.cfg";
        std::ofstream(other) << "QuarvUserid = root\nQuarvConfig = /nonexistent\n";
        Peer peer;
        serveOn(peer, u1().name, stepEnv());
        // The real user is not root, so QV_MASTER_CFG is to be ignored; the run must succeed with
        // the configuration in /etc.
        const Result r = run(u1(), {"-s", StepId, "/usr/bin/id", "-un"}, {"QV_MASTER_CFG=" + other});
        EXPECT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(u1().name + "\n", r.out);
        peer.stop();
        fs::remove(socket_path);
    }
    {
        // A socket that is not root's counts as no starter.
        Peer peer;
        serveOn(peer, u2().name, {"PATH=/usr/bin:/bin"});
        // Changes only the owner of the socket file; the peer behind it still runs as root.
        // fetch_user_env must give up at its lstat, which is why no connection is counted below.
        ASSERT_EQ(0, chown(socket_path.c_str(), u1().uid, u1().gid));
        const Result r = run(u1(), {"-s", StepId, "/usr/bin/id", "-un"});
        EXPECT_EQ(255, r.rc);
        EXPECT_EQ("qvrunproxy: Failed to fetch job step environment variables to run \"/usr/bin/id -un \".\n", r.err);
        EXPECT_EQ(0, peer.connectionCount());
        peer.stop();
    }
}

TEST_F(RunProxy, APeerThatIsNotRootIsNoStarter) {
    // Bound by root (the file is root's), listening as u1 (the peer's ids).
    const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
    // Bound before the fork, while still root, so that the file passes the owner test and the
    // result depends on the peer's ids alone.
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t pid = fork();
    if (pid == 0) {
        // For a Unix-domain socket the kernel records the ids reported by SO_PEERCRED at listen,
        // so the change of uid has to come before it.
        if (setresuid(u1().uid, u1().uid, 0) != 0 || listen(l, 8) != 0) _exit(1);
        (void)!write(ready[1], "r", 1);
        // Eight connections are more than the four attempts one run makes.
        for (int i = 0; i < 8; ++i) {
            const int c = accept(l, nullptr, nullptr);
            if (c < 0) break;
            char buf[256];
            // Reads until the program closes its end and never answers, so the program has to
            // leave by its own check of the peer.
            while (read(c, buf, sizeof buf) > 0) {
            }
            close(c);
        }
        _exit(0);
    }
    char r1;
    // Waits for the child's byte, so that the program does not connect before the socket listens.
    ASSERT_EQ(1, read(ready[0], &r1, 1));
    const Result r = run(u1(), {"-s", StepId, "/usr/bin/id", "-un"});
    // The child would otherwise stay in accept for the connections that do not come.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(l);
    EXPECT_EQ(255, r.rc);
    EXPECT_EQ("qvrunproxy: Failed to fetch job step environment variables to run \"/usr/bin/id -un \".\n", r.err);
}

}  // namespace

namespace {

TEST_F(RunProxy, TheDebugFileIsTheCallersOwn) {
    serve(u1().name, stepEnv());
    const Result r = run(u1(), {"-s", StepId, "/usr/bin/id", "-un"}, {"QV_COMMAND_DEBUG=1"});
    EXPECT_EQ(0, r.rc) << r.err;
    const std::string file = "/tmp/qvrunproxy." + std::to_string(last_pid);
    struct stat st{};
    // lstat, so that a link at this path would show as a link and fail the test for a regular
    // file.
    ASSERT_EQ(0, lstat(file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(u1().uid, st.st_uid);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so none of
    // the latter may be set either.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, readFile(file).find("-s specified, with value = node1.5.0.")) << readFile(file);
    fs::remove(file);
}

}  // namespace
