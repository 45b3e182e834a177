// qvsetpenv in a child of the test (which runs as root): the user's identity,
// the environment it forms, and an exec that fails.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fwork/QvSetPenv.h"

namespace {

// Forks a child that calls qvsetpenv with its standard output on a pipe, and compares all that the
// child, or the program it became, wrote. If the call returns, the child writes errno as text, so
// a failed exec is checked in the same way as a successful one.
constexpr uid_t Nobody = 65534;

struct ChildRun {
    // Stays -1 if no pipe could be made; 100 means that the child did not exit normally.
    int rc = -1;
    std::string out;
};

ChildRun run(int mode, std::vector<std::string> env, std::vector<std::string> args) {
    int p[2];
    ChildRun r;
    if (pipe(p) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        // These arrays point into the strings of env and args, which outlive the call, and each
        // ends with the null that exec expects.
        std::vector<char*> e, a;
        for (std::string& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        for (std::string& s : args) a.push_back(s.data());
        a.push_back(nullptr);
        qvsetpenv(getpwuid(Nobody)->pw_name, nullptr, mode, e.data(), a.data());
        const std::string why = "failed " + std::to_string(errno) + "\n";
        (void)!write(1, why.data(), why.size());
        // _exit leaves without running the exit handlers or flushing the stdio buffers copied from
        // the test process.
        _exit(3);
    }
    // The parent's copy of the write end must go, or read would never see the end of the pipe.
    // Reading comes before waitpid, as a child blocked on a full pipe could not exit.
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
    return r;
}

TEST(SetPenv, TheEnvironmentAndTheIdentity) {
    ASSERT_EQ(0u, geteuid()) << "these tests run as root";
    const struct passwd* pw = getpwuid(Nobody);
    // Copied into strings, since a later getpwuid may overwrite the record.
    const std::string name = pw->pw_name, home = pw->pw_dir, shell = pw->pw_shell;
    struct Case {
        const char* what;
        int mode;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string out;
    };
    // PATH=/x takes the place of the login value where it stood, while EXTRA is new and goes last.
    // USRENVIRON: itself does not appear in the result. In the last case errno 2 is ENOENT,
    // because a bare "env" is not searched for.
    const Case cases[] = {
        {"the login environment, added to and replaced",
         9,
         {"USRENVIRON:", "EXTRA=1", "PATH=/x"},
         {"/usr/bin/env"},
         "HOME=" + home + "\nUSER=" + name + "\nLOGNAME=" + name + "\nSHELL=" + shell + "\nPATH=/x\nEXTRA=1\n"},
        {"exactly the entries given", 8, {"ONLY=this"}, {"/usr/bin/env"}, "ONLY=this\n"},
        {"the user's ids", 9, {}, {"/usr/bin/id", "-u", "-r"}, "65534\n"},
        {"no shell: the name is not looked up", 9, {}, {"env"}, "failed 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildRun r = run(c.mode, c.env, c.args);
        EXPECT_EQ(c.out, r.out);
    }
}

}  // namespace
