// A child on three pipes (Process::open), its signal (kill), and the read of
// its standard error (reportStdErr), bounded in time and size.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/ProcessMgr.h"
#include "thread/tests/LogCapture.h"
#include "util/String.h"

// Stand-in for the framework's descriptor object: its number, closed with it.
class FileDesc {
public:
    explicit FileDesc(int fd) : fd(fd) {}
    // The object owns its number: two objects on one number would close it twice.
    ~FileDesc() { ::close(fd); }
    int fd;
};

namespace {

class ChildPipes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The manager is static and shared, so one that is already there is kept.
        if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        ProcessMgr::descriptor_number = [](FileDesc* f) { return f->fd; };
        ProcessMgr::make_descriptor = [](int fd) { return new FileDesc(fd); };
        ProcessMgr::free_descriptor = [](FileDesc* f) { delete f; };
    }
    int run(const char* script) {
        // argv takes writable char pointers, so the script is copied into a string that lives
        // until open has returned.
        std::string s = script;
        char sh[] = "/bin/sh", dash_c[] = "-c";
        char* argv[] = {sh, dash_c, s.data(), nullptr};
        return child.open(&ev, fvec, "/bin/sh", argv);
    }
    void TearDown() override {
        // Deleting a null slot does nothing, so tests that never opened a child, or emptied the
        // slots themselves, end here without harm.
        for (FileDesc* f : fvec) delete f;
    }
    Process child;
    Event ev;
    FileDesc* fvec[3] = {nullptr, nullptr, nullptr};
};

TEST_F(ChildPipes, TheChildsThreeStreams) {
    ASSERT_GT(run("read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 3"), 0);
    ASSERT_EQ(6, write(fvec[0]->fd, "hello\n", 6));
    char buf[64] = {};
    ssize_t n = 0;
    // A pipe may hand over its text in pieces, so this reads until end of file, which comes once
    // the child's end is closed.
    for (ssize_t got; (got = read(fvec[1]->fd, buf + n, sizeof buf - 1 - n)) > 0;) n += got;
    EXPECT_EQ("out:hello\n", std::string(buf, static_cast<size_t>(n)));
    string message("before ");
    LogCapture log(D_ALWAYS);
    // The answer counts only what was read: "err:hello\n" is 10 bytes, while the 7 of "before "
    // stay in front and are not counted.
    EXPECT_EQ(10, Process::reportStdErr(fvec[2], "label", 1, message, 30));
    EXPECT_EQ("before err:hello\n", std::string(message.data()));
    EXPECT_EQ("label: err:hello\n\n", log.take());
    ev.wait();
    // The exit code sits in bits 8 to 15 of the wait status: exit 3 gives 0x0300, and the shift
    // brings back 3.
    EXPECT_EQ(3, (child.waitStatus() >> 8) & 0xff);
}

TEST_F(ChildPipes, StandardErrorIsBoundedInSizeAndTime) {
    struct Case {
        const char* script;
        int timeout;
        size_t length;
        const char* tail;
    };
    const Case cases[] = {
        // 70,000 bytes: cut at 64 KiB with a note.
        {"head -c 70000 /dev/zero | tr '\\0' x >&2", 30, 65536 + 41, "\n... (standard error cut at 65536 bytes)\n"},
        // Written, then held open: what came before the time-out.
        {"echo early >&2; exec sleep 30", 1, 6, "early\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_GT(run(c.script), 0);
        string message;
        Process::reportStdErr(fvec[2], "label", 0, message, c.timeout);
        const std::string text = message.data();
        EXPECT_EQ(c.length, text.size());
        EXPECT_EQ(c.tail, text.substr(text.size() - std::string(c.tail).size()));
        // The sleeping child must be ended here; the other may be gone already, so the result is
        // not checked. The wait keeps this end from mixing with the next run, which uses the same
        // child and event.
        child.kill(SIGKILL);
        ev.wait();
        // The loop variable is a reference so that the slot itself becomes null; otherwise
        // TearDown would delete the object again.
        for (FileDesc*& f : fvec) {
            delete f;
            f = nullptr;
        }
    }
}

TEST_F(ChildPipes, KillAndFailures) {
    EXPECT_EQ(-1, child.kill(SIGTERM)) << "not spawned";
    EXPECT_EQ(ESRCH, errno);
    // With exec the sleep takes over the shell's pid, so the signal reaches it directly.
    ASSERT_GT(run("exec sleep 100"), 0);
    EXPECT_EQ(0, child.kill(SIGTERM));
    ev.wait();
    // The low seven bits of the status hold the signal that ended the child.
    EXPECT_EQ(SIGTERM, child.waitStatus() & 0x7f);
    // A program that is not there: no child, no descriptors.
    Process other;
    Event ev2;
    // Left unset on purpose of the check below: open has to write null into all three slots even
    // when it fails.
    FileDesc* v[3];
    char prog[] = "/no/such/program";
    char* argv[] = {prog, nullptr};
    EXPECT_EQ(-1, other.open(&ev2, v, prog, argv));
    EXPECT_EQ(ENOENT, errno);
    for (FileDesc* f : v) EXPECT_EQ(nullptr, f);
}

}  // namespace
