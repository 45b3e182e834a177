// The schedd's children take the wanted identity before their program runs,
// and never run it as the daemon's own user when the identity is unknown.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "schedd/ChildCredentials.h"
#include "schedd/QuarvProcess.h"
#include "schedd/TrackerProcess.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Event.h"
#include "thread/ProcessMgr.h"

namespace {

// Spawns real children through TrackerProcess and QuarvProcess and judges them from outside, by
// their wait status and by what arrives on two pipes, then checks which paths the failure note may
// be appended to. The child tests share the process manager that ChildTest sets up, and runId
// takes each child from spawn to collected status. The tracker and note tests skip unless run by
// root.
int fd_of(FileDesc* f) { return f->fd(); }

class ChildTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A manager that is already there is kept, so suites in one program share it.
        if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        ProcessMgr::descriptor_number = fd_of;
    }
};

struct ChildRun {
    int status = 0;
    std::string out, err;
};

// Runs `id -u` in p with its standard output and error on pipes.
ChildRun runId(Process& p) {
    int out[2], err[2];
    ChildRun r;
    // A failed pipe leaves status 0 and no output, which no caller accepts: they expect a uid,
    // exit code 255 or a signal.
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    FileDesc* o = new FileDesc(out[1]);
    FileDesc* e = new FileDesc(err[1]);
    FileDesc* fds[] = {nullptr, o, e};
    Event ended;
    char id[] = "/usr/bin/id", u[] = "-u";
    char* argv[] = {id, u, nullptr};
    const int pid = p.spawnv(&ended, 3, fds, "/usr/bin/id", argv);
    // The reads below end only when no write end is open, so the parent gives up its own two
    // first; otherwise they would hang.
    delete o;
    delete e;
    char buf[256];
    // Output is read to its end before error, so this suits only programs whose error text fits in
    // the pipe's buffer.
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(out[0]);
    close(err[0]);
    // Without a positive pid there is no child to end the wait.
    if (pid > 0) ended.wait();
    r.status = p.waitStatus();
    return r;
}

}  // namespace

TEST_F(ChildTest, TrackerRunsAsItsUserAndNeverForAnUnknownOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    {
        TrackerProcess t("nobody", static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid));
        ChildRun r = runId(t);
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
        EXPECT_EQ(r.out, std::to_string(nobody->pw_uid) + "\n");
    }
    {
        TrackerProcess t("nosuchuser", -1, -1);
        ChildRun r = runId(t);
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 255);
        // The program never ran; the refusal is on its error output.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(0u, r.err.find("Error: cannot set user to nosuchuser. errno = "));
    }
}

TEST_F(ChildTest, QuarvProcessWithUnknownIdsAbortsBeforeItsProgram) {
    // One known id is not enough: a -1 in either place must abort, even beside a 0.
    const int ids[][2] = {{-1, -1}, {-1, 0}, {0, -1}};
    for (const auto& id : ids) {
        QuarvProcess q(id[0], id[1]);
        ChildRun r = runId(q);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
        EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
        EXPECT_EQ(r.out, "");
    }
}

TEST(FailureNote, AppendsOnlyToAPlainFileOfRootsWithOneLink) {
    if (geteuid() != 0) GTEST_SKIP() << "the note is root's";
    char tmpl[] = "/tmp/schedd-note-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string plain = dir + "/note", link = dir + "/link", hard = dir + "/hard", other = dir + "/other",
                      sub = dir + "/sub", fresh = dir + "/fresh";
    auto make = [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); };
    make(plain);
    ASSERT_EQ(symlink(plain.c_str(), link.c_str()), 0);
    make(hard);
    ASSERT_EQ(::link(hard.c_str(), (hard + "2").c_str()), 0);
    make(other);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // Of the six paths only fresh does not exist yet, and the note creates it. The link is refused
    // although it points to plain, which is itself accepted.
    struct Case {
        const std::string& path;
        bool written;
    } cases[] = {{plain, true}, {fresh, true}, {link, false}, {hard, false}, {other, false}, {sub, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(ChildCredentials::appendFailureNote(k.path.c_str(), "one line\n"), k.written);
    }
    struct stat st;
    ASSERT_EQ(stat(plain.c_str(), &st), 0);
    // "one line\n" is 9 bytes. An append that had followed the link would have made it 18.
    EXPECT_EQ(st.st_size, 9);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
