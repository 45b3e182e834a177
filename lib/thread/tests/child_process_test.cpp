#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>

#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/ProcessMgr.h"
#include "thread/SignalThread.h"

// Stand-in for the framework's descriptor object: just its number.
class FileDesc {
public:
    explicit FileDesc(int fd) : fd(fd) {}
    int fd;
};

namespace {

int fd_of(FileDesc* f) { return f->fd; }

class ProcessTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set once, before the signal thread can read it.
        if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        ProcessMgr::descriptor_number = fd_of;
    }
};

// Runs initialize in the child (it sets an environment variable) and reports
// a failed exec on a pipe.
class Child : public Process {
public:
    void initialize() override { setenv("QV_CHILD_INITIALIZED", "yes", 1); }
    void exec_failure() override {
        if (report_fd >= 0) {
            std::string msg = "exec failed " + std::to_string(getpid());
            (void)!write(report_fd, msg.data(), msg.size());
        }
    }
    int report_fd = -1;
};

int run_shell(Child& c, Event& ev, const char* script) {
    char sh[] = "/bin/sh", dash_c[] = "-c";
    std::string s = script;
    char* argv[] = {sh, dash_c, s.data(), nullptr};
    return c.spawnv(&ev, -1, nullptr, "/bin/sh", argv);
}

TEST_F(ProcessTest, ChildEndsAreReapedWithTheirStatus) {
    struct Case {
        const char* script;
        bool exited;
        int code;  // exit code or signal
    };
    const Case cases[] = {
        {"exit 3", true, 3},
        {"exit 0", true, 0},
        {"test \"$QV_CHILD_INITIALIZED\" = yes", true, 0},  // initialize ran before the exec
        {"kill -TERM $$", false, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Child p;
        Event ended;
        int pid = run_shell(p, ended, c.script);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(pid, p.pid());
        ended.wait();
        int st = p.waitStatus();
        ASSERT_EQ(c.exited, WIFEXITED(st)) << st;
        EXPECT_EQ(c.code, c.exited ? WEXITSTATUS(st) : WTERMSIG(st));
    }
}

// A post that holds its poster until the test lets it go.
class HeldPost : public SynchronizationEvent {
public:
    void post_ready() override {
        std::unique_lock<std::mutex> lk(m);
        if (++posts > 1) return;
        in_post = true;
        cv.notify_all();
        cv.wait(lk, [this] { return released; });
        posted = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int posts = 0;
    bool in_post = false, released = false, posted = false;
};

// A second reaper (a thread that waits for its own child) while the first
// is posting the end leaves the status the first one took.
TEST_F(ProcessTest, AReapDuringThePostKeepsTheStatus) {
    // The child ends only once the spawn has returned: a child that ends
    // before is posted by the spawn itself, on this thread, which the held
    // post would then block for good.
    int in[2];
    ASSERT_EQ(0, pipe(in));
    FileDesc in_pipe(in[0]);
    FileDesc* fds[] = {&in_pipe};
    Child p;
    HeldPost post;
    char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "read x; exit 1";
    char* argv[] = {sh, dash_c, script, nullptr};
    ASSERT_GT(p.spawnv(&post, 1, fds, "/bin/sh", argv), 0);
    close(in[0]);
    ASSERT_EQ(1, write(in[1], "\n", 1));
    close(in[1]);
    {
        std::unique_lock<std::mutex> lk(post.m);
        ASSERT_TRUE(post.cv.wait_for(lk, std::chrono::seconds(30), [&] { return post.in_post; }));
    }
    ProcessQueuedInterrupt::process_manager->reap();
    {
        std::unique_lock<std::mutex> lk(post.m);
        post.released = true;
        post.cv.notify_all();
        ASSERT_TRUE(post.cv.wait_for(lk, std::chrono::seconds(30), [&] { return post.posted; }));
    }
    const int st = p.waitStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(post.posts, 1);
}

TEST_F(ProcessTest, FailedExecIsReportedToTheCaller) {
    // A file that exists but cannot be executed.
    char plain_tmpl[] = "/tmp/qv_noexec_XXXXXX";
    int plain = mkstemp(plain_tmpl);
    ASSERT_GE(plain, 0);
    close(plain);
    struct Case {
        const char* program;
        int count;  // descriptors handed to the child
        int err;
    };
    const Case cases[] = {
        {"/nonexistent/program", -1, ENOENT},
        {"/nonexistent/program", 3, ENOENT},
        {plain_tmpl, -1, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        FileDesc out(fds[1]);
        FileDesc* handed[] = {nullptr, nullptr, nullptr, &out};
        Child p;
        // With descriptors handed over, the report goes to the child's 3.
        p.report_fd = c.count > 0 ? 3 : fds[1];
        Event ended;
        std::string prog = c.program;
        char* argv[] = {prog.data(), nullptr};
        errno = 0;
        EXPECT_EQ(-1, p.spawnv(&ended, c.count > 0 ? 4 : c.count, c.count > 0 ? handed : nullptr, c.program, argv));
        EXPECT_EQ(c.err, errno);
        EXPECT_EQ(-1, p.pid());
        close(fds[1]);
        char buf[64] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        // exec_failure still ran in the child, which has been reaped (a
        // zombie would still answer kill) and whose end is not posted.
        std::string text(buf, n > 0 ? n : 0);
        ASSERT_EQ(0u, text.rfind("exec failed ", 0)) << text;
        const int child = std::stoi(text.substr(12));
        EXPECT_NE(0, kill(child, 0));
        EXPECT_EQ(127, WEXITSTATUS(p.waitStatus()));
        EXPECT_FALSE(ended.is_posted());
    }
    unlink(plain_tmpl);
}

// A process that asks for it sees a failed exec as a child that ran and
// ended with 127: the spawn answers its pid and the end is posted.
TEST_F(ProcessTest, ExecFailureAsAnEndedChild) {
    Child p;
    p.setExecFailureEnds(true);
    Event ended;
    char prog[] = "/nonexistent/program";
    char* argv[] = {prog, nullptr};
    const int pid = p.spawnv(&ended, -1, nullptr, prog, argv);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended.wait());
    EXPECT_TRUE(WIFEXITED(p.waitStatus()));
    EXPECT_EQ(127, WEXITSTATUS(p.waitStatus()));
}

TEST_F(ProcessTest, HandedDescriptorsBecomeTheChildsOwn) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    // The child's 0 is closed, its 1 is the pipe, and nothing else stays open:
    // not even the pipe's read end, which the parent holds.
    FileDesc out_pipe(out[1]);
    FileDesc* fds[] = {nullptr, &out_pipe};
    Child p;
    Event ended;
    std::string script = "if [ -e /proc/$$/fd/" + std::to_string(out[0]) + " ]; then echo leaked; fi; " +
                         "if [ -e /proc/$$/fd/0 ]; then echo stdin; fi; echo hi";
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, script.data(), nullptr};
    ASSERT_GT(p.spawnv(&ended, 2, fds, "/bin/sh", argv), 0);
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
    close(out[0]);
    ended.wait();
    EXPECT_EQ("hi\n", text);
    EXPECT_EQ(0, p.waitStatus());
}

TEST_F(ProcessTest, OtherChildrenAreLeftToTheirParent) {
    pid_t own = fork();
    if (own == 0) _exit(7);
    ASSERT_GT(own, 0);
    Child p;
    Event ended;
    ASSERT_GT(run_shell(p, ended, "exit 0"), 0);
    ended.wait();
    int st = 0;
    ASSERT_EQ(own, waitpid(own, &st, 0));
    EXPECT_EQ(7, WEXITSTATUS(st));
}

TEST_F(ProcessTest, DeletedProcessIsStillReaped) {
    int in[2];
    ASSERT_EQ(0, pipe(in));
    FileDesc child_in(in[0]);
    FileDesc* fds[] = {&child_in};
    auto* p = new Child;
    Event ended;
    char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "read x";
    char* argv[] = {sh, dash_c, script, nullptr};
    int pid = p->spawnv(&ended, 1, fds, "/bin/sh", argv);
    ASSERT_GT(pid, 0);
    close(in[0]);
    delete p;
    close(in[1]);  // the child reads end of file and exits
    // Reaped by the manager: gone, not a zombie.
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
        gone = kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(ended.is_posted());
}

void other_handler(int) {}

TEST_F(ProcessTest, LockRegistersTheChildHandlerOnce) {
    ProcessMgr m;
    m.lock();
    EXPECT_EQ(&Process::handle, SignalThread::handler(SIGCHLD));
    SignalThread::register_handler(SIGCHLD, other_handler);
    m.lock();
    EXPECT_EQ(&other_handler, SignalThread::handler(SIGCHLD));
    SignalThread::register_handler(SIGCHLD, Process::handle);
    EXPECT_EQ(0, m.initial_code());
}

void construct_without_manager() {
    ProcessQueuedInterrupt::process_manager = nullptr;
    Child p;
}

void spawn_without_manager() {
    Child p;
    ProcessQueuedInterrupt::process_manager = nullptr;
    char t[] = "/bin/true";
    char* argv[] = {t, nullptr};
    p.spawnv(nullptr, -1, nullptr, t, argv);
}

TEST_F(ProcessTest, NoManagerIsAnAssertion) {
    EXPECT_DEATH(construct_without_manager(), "process_manager");
    EXPECT_DEATH(spawn_without_manager(), "process_manager");
}

}  // namespace
