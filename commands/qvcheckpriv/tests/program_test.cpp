// qvcheckpriv through the program, and with its open and wait replaced where
// a case needs an error the file system does not give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commands/qvcheckpriv/Qvcheckpriv.h"
#include "configurator/tests/ProgramRun.h"

namespace fs = std::filesystem;

namespace {

const std::string Prog = QV_QVCHECKPRIV;
// Cases that must fail on permissions run under this uid, since root passes the mode checks and
// would open the 0600 file and write in the 0700 directory.
constexpr uid_t Nobody = 65534;

class CheckPriv : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/qv_chkpriv_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // Reachable by the other user some cases run as.
        chmod(dir.c_str(), 0755);
        run_dir = dir + "/run";
        fs::create_directory(run_dir);
        std::ofstream(dir + "/in") << "input\n";
        chmod((dir + "/in").c_str(), 0644);
    }
    void TearDown() override { fs::remove_all(dir); }
    cfgtest::Result run(const std::vector<std::string>& args, uid_t uid = 0) {
        std::vector<std::string> words{Prog};
        words.insert(words.end(), args.begin(), args.end());
        return cfgtest::runAs(uid, words, {}, run_dir);
    }
    std::string dir, run_dir;
};

// The directory is shared by the cases. "out" and "err" made by the first one belong to root, but
// the Nobody cases end before they would open either: one at stdin, the other at closed/out.
TEST_F(CheckPriv, EachFileAndItsExitCode) {
    std::ofstream(dir + "/secret") << "x";
    chmod((dir + "/secret").c_str(), 0600);
    fs::create_directory(dir + "/closed");
    chmod((dir + "/closed").c_str(), 0700);
    std::ofstream(dir + "/plain") << "x";
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the iwd
        uid_t uid;
        int rc;
        std::string line;
    };
    const Case cases[] = {
        {"all three open", {"in", "out", "err"}, 0, 0, ""},
        {"stdin missing", {"nope", "out", "err"}, 0, 255, dir + "/nope: No such file or directory (2)\n"},
        {"stdin unreadable by the user", {"secret", "out", "err"}, Nobody, 255,
         dir + "/secret: Permission denied (13)\n"},
        {"stdout directory missing", {"in", "gone/out", "err"}, 0, 254,
         dir + "/gone/out: No such file or directory (2)\n"},
        {"stdout in a directory the user cannot write", {"in", "closed/out", "err"}, Nobody, 254,
         dir + "/closed/out: Permission denied (13)\n"},
        {"stderr under a plain file", {"in", "out", "plain/err"}, 0, 253, dir + "/plain/err: Not a directory (20)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const cfgtest::Result r = run(args, c.uid);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.line, r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST_F(CheckPriv, AbsoluteNamesIgnoreTheInitialDirectoryAndMissingOutputsAreCreated) {
    // The program inherits this mask: 0666 less 027 leaves 0640. It is put back before the checks,
    // so a failed one cannot leave it set for later tests.
    const mode_t saved = umask(027);
    const std::string out = dir + "/abs.out", err = dir + "/abs.err";
    const cfgtest::Result r = run({"/no/such/iwd", dir + "/in", out, err});
    umask(saved);
    EXPECT_EQ(0, r.rc) << r.out;
    struct stat st{};
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777) << "0666 less the mask";
    ASSERT_EQ(0, stat(err.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(CheckPriv, AnExistingOutputIsNotTruncated) {
    std::ofstream(dir + "/out") << "kept\n";
    EXPECT_EQ(0, run({dir, "in", "out", "err"}).rc);
    EXPECT_EQ("kept\n", cfgtest::readFile(dir + "/out"));
}

TEST_F(CheckPriv, AFifoWithNoWriterAnswersAtOnce) {
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0644));
    // Were the open to wait for a writer, the run would never end.
    const cfgtest::Result r = run({dir, "fifo", "out", "err"});
    EXPECT_EQ(0, r.rc) << r.out;
}

// "-v" wins even where four words would make a full check, and a longer word that begins with it
// counts as well.
TEST_F(CheckPriv, UsageVersionAndMixedIds) {
    // "-v" in any place is the version line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v"}, {dir, "in", "-v", "err"}, {dir, "in", "out", "-verbose"}}) {
        const cfgtest::Result r = run(args);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(0u, r.out.find("qvcheckpriv ")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("1.0.0.0")) << r.out;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {dir}, {dir, "in", "out"}}) {
        const cfgtest::Result r = run(args);
        EXPECT_EQ(1, r.rc);
        EXPECT_EQ("Usage: qvcheckpriv iwd stdin stdout stderr\n", r.out);
    }
    // A set-user-id copy is what this looks like: real root, effective other.
    const cfgtest::Result r = cfgtest::runAs(
        0, {"/usr/bin/setpriv", "--euid=65534", "--", Prog, dir, "in", dir + "/made", "err"}, {}, run_dir);
    // setpriv changes the effective uid only, so the program starts with 0 and 65534. The refusal
    // has to come before the opens, which is why "made" must not exist afterwards.
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("qvcheckpriv: The real and effective user or group ids differ; the check answers for one identity "
              "only.\n",
              r.out);
    EXPECT_FALSE(fs::exists(dir + "/made")) << "nothing is created";
}

// The open answers from a script of errors per file; the waits are counted.
struct Injected {
    std::map<std::string, std::vector<int>> script;  // errno per attempt; the last repeats; 0 opens
    std::map<std::string, int> attempts;
    int waits = 0;
};
// openCall and waitCall are plain function pointers and can carry no captured state, so the
// current case is reached through this pointer.
Injected* injected = nullptr;

// Picks the error by the attempt's number: with {EIO, EIO, 0} attempts 0 and 1 fail and attempt 2
// goes to the real open. Past the end the last entry repeats, so {EIO} fails for good.
int scriptedOpen(const char* path, int flags, int mode) {
    const std::string p = path;
    const int n = injected->attempts[p]++;
    auto it = injected->script.find(p);
    if (it == injected->script.end()) return ::open(path, flags, mode);
    const std::vector<int>& s = it->second;
    const int e = s[std::min<size_t>(n, s.size() - 1)];
    if (e == 0) return ::open(path, flags, mode);
    errno = e;
    return -1;
}

// The program's run in this process, its standard output taken.
int runHere(std::vector<std::string> words, std::string& out) {
    const std::string file = "/tmp/qv_chkpriv_out." + std::to_string(getpid());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Flushed before the switch so that text buffered earlier goes to the real output and not into
    // the file.
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(fd, 1);
    // words is a copy owned by this call, so argv can point into its strings; it ends with a null
    // pointer as main's does.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = qvcheckpriv_main(static_cast<int>(words.size()), argv.data());
    // Flushed again while descriptor 1 is still the file, or the last lines would go to the test's
    // own output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    out = cfgtest::readFile(file);
    unlink(file.c_str());
    return rc;
}

// The count includes the first attempt and no wait follows the last, so an error that never clears
// gives 30 attempts and 29 waits; EIO twice and then success gives 3 and 2.
TEST_F(CheckPriv, TransientErrorsAreTriedThirtyTimesOthersOnce) {
    const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    struct Case {
        const char* what;
        std::string file;
        std::vector<int> script;
        int rc;
        int attempts;
        int waits;
        std::string line;
    };
    const Case cases[] = {
        {"EIO kept up on stdin", in, {EIO}, 255, 30, 29, in + ": Input/output error (5)\n"},
        {"EINTR kept up on stdout", out, {EINTR}, 254, 30, 29, out + ": Interrupted system call (4)\n"},
        {"ETIMEDOUT kept up on stderr", err, {ETIMEDOUT}, 253, 30, 29, err + ": Connection timed out (110)\n"},
        {"EIO twice, then open", in, {EIO, EIO, 0}, 0, 3, 2, ""},
        {"EACCES at once", in, {EACCES}, 255, 1, 0, in + ": Permission denied (13)\n"},
        {"ENOSPC at once", out, {ENOSPC}, 254, 1, 0, out + ": No space left on device (28)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Injected inj;
        inj.script[c.file] = c.script;
        injected = &inj;
        Qvcheckpriv::openCall = scriptedOpen;
        // Counting instead of sleeping saves the 89 seconds that the cases' 29 + 29 + 29 + 2 waits
        // would take.
        Qvcheckpriv::waitCall = [] { ++injected->waits; };
        std::string text;
        const int rc = runHere({"qvcheckpriv", dir, "in", "out", "err"}, text);
        // An exit status keeps the low eight bits only, so a result of -1 would count as 255 here.
        EXPECT_EQ(c.rc, rc & 0xff);
        EXPECT_EQ(c.attempts, inj.attempts[c.file]);
        EXPECT_EQ(c.waits, inj.waits);
        EXPECT_EQ(c.line, text);
        // inj ends with this iteration, so the pointer must not outlast it.
        injected = nullptr;
    }
    // Both hooks get working calls again for the tests that follow. The loop uses EXPECT only, so
    // a failed case does not skip this.
    Qvcheckpriv::openCall = [](const char* path, int flags, int mode) { return ::open(path, flags, mode); };
    Qvcheckpriv::waitCall = [] { ::sleep(1); };
}

}  // namespace
