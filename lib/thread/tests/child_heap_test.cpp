// The process manager's child takes nothing from the heap between the fork
// and the exec, also when it moves handed descriptors into place.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/ProcessMgr.h"
#include "thread/tests/ChildHeapTrap.h"

// Stand-in for the framework's descriptor object: just its number.
class FileDesc {
public:
    explicit FileDesc(int fd) : fd(fd) {}
    int fd;
};

namespace {

int fd_of(FileDesc* f) { return f->fd; }

TEST(ChildHeap, ASpawnedChildAllocatesNothingBeforeItsExec) {
    if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    ProcessMgr::descriptor_number = fd_of;
    // No descriptor, and a few handed on (the child then moves them).
    for (int count : {-1, 2, 3}) {
        SCOPED_TRACE(count);
        int out[2];
        ASSERT_EQ(0, pipe(out));
        FileDesc out_pipe(out[1]);
        FileDesc* fds[] = {nullptr, &out_pipe, &out_pipe};
        // Handed descriptors make the pipe the child's 1; else it keeps its number.
        std::string script = count > 0 ? "echo ran" : "echo ran >&" + std::to_string(out[1]);
        char sh[] = "/bin/sh", dash_c[] = "-c";
        char* argv[] = {sh, dash_c, script.data(), nullptr};
        Process p;
        Event ended;
        int pid;
        {
            ChildHeapTrap trap;
            pid = p.spawnv(&ended, count, count > 0 ? fds : nullptr, "/bin/sh", argv);
        }
        close(out[1]);
        ASSERT_GT(pid, 0);
        std::string text;
        char buf[64];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
        close(out[0]);
        ended.wait();
        ASSERT_TRUE(WIFEXITED(p.waitStatus())) << p.waitStatus();
        EXPECT_EQ(0, WEXITSTATUS(p.waitStatus()));
        EXPECT_EQ("ran\n", text);
    }
}

}  // namespace
