/*
 * Starts a child through the process manager and gives the parent its pipes, signals and error
 * text. Both open() and direct callers go through spawnv(), which replaces the owned spawn record
 * before the manager forks from it. The manager later finds the command, descriptors and event in
 * that record, so it has to stay in place until the end has been posted.
 */
#include "thread/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "thread/ProcessMgr.h"
#include "util/String.h"
#include "util/dprintf.h"

Process::Process() : code(initial_code()) {}

Process::~Process() {
    // Comes before the delete: forget() waits out a post in progress, and that post reads
    // process_args.
    if (process_manager) process_manager->forget(this);
    delete process_args;
}

// Returns only when the exec failed, with errno set.
int Process::execIt() { return execv(process_args->_command, process_args->_arg_array); }

void Process::init_failure() {}
void Process::initialize() {}
void Process::exec_failure() {}
void Process::terminated() {}

void Process::setProcessArgs(ProcessArgs* args) {
    // Setting the current record again must not delete it, or process_args would dangle.
    if (args == process_args) return;
    delete process_args;
    process_args = args;
}

int Process::spawnv(SynchronizationEvent* sync, int count, FileDesc** fds, const char* path, char* const* argv) {
    setProcessArgs(new ProcessArgs(SPAWNV, 0, sync, count, fds, path, argv, nullptr));
    assert_manager(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    return process_manager->spawn(this);
}

void Process::handle(int) {
    if (process_manager) process_manager->reap();
}

int Process::open(SynchronizationEvent* sync, FileDesc** fvec, const char* path, char* const* argv) {
    // Cleared first, so that every failing return leaves fvec without descriptors.
    for (int i = 0; i < 3; ++i) fvec[i] = nullptr;
    if (ProcessMgr::make_descriptor == nullptr || ProcessMgr::free_descriptor == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int p[3][2];
    int made = 0;
    // O_CLOEXEC keeps these pipes out of programs that other threads start meanwhile; the child's
    // copies made by dup2 do not carry the flag.
    for (; made < 3; ++made)
        if (pipe2(p[made], O_CLOEXEC) != 0) break;
    // If the third pipe fails, made is 2 and the four descriptors of the first two are closed.
    if (made < 3) {
        const int e = errno;
        for (int i = 0; i < made; ++i) {
            ::close(p[i][0]);
            ::close(p[i][1]);
        }
        errno = e;
        return -1;
    }
    // The child reads its input and writes its output and error.
    FileDesc* child[3] = {ProcessMgr::make_descriptor(p[0][0]), ProcessMgr::make_descriptor(p[1][1]),
                          ProcessMgr::make_descriptor(p[2][1])};
    const int pid = spawnv(sync, 3, child, path, argv);
    // Saved because the cleanup calls below may change errno.
    const int e = errno;
    // The parent must not keep the child's ends: with a write end still open here, reading the
    // output would never reach end of file.
    for (FileDesc* f : child) ProcessMgr::free_descriptor(f);
    if (pid < 0) {
        // Picks the parent's ends: the write end of pipe 0, the read ends of pipes 1 and 2.
        for (int i = 0; i < 3; ++i) ::close(p[i][i == 0 ? 1 : 0]);
        errno = e;
        return -1;
    }
    fvec[0] = ProcessMgr::make_descriptor(p[0][1]);
    fvec[1] = ProcessMgr::make_descriptor(p[1][0]);
    fvec[2] = ProcessMgr::make_descriptor(p[2][0]);
    return pid;
}

int Process::kill(int sig) {
    const int p = pid();
    // A pid of 0 or -1 would make ::kill signal a process group or every process it may reach.
    if (p <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(p, sig);
}

int Process::reportStdErr(FileDesc* fd, const char* label, int flag, string& message, int timeout_s) {
    const int n = fd != nullptr && ProcessMgr::descriptor_number ? ProcessMgr::descriptor_number(fd) : -1;
    if (n < 0) return 0;
    // One deadline covers the whole read, so a child that keeps writing slowly cannot extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s > 0 ? timeout_s : 0);
    std::string text;
    bool cut = false;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{n, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // A timeout or a poll error ends the reading, and what was gathered so far is still
        // reported.
        if (r <= 0) break;
        const ssize_t got = ::read(n, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // With 65000 bytes gathered, room is 536; a read of 4096 then adds 536 and sets cut.
        // Output of exactly 65536 bytes is not cut.
        const size_t room = StdErrLimit - text.size();
        text.append(buf, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
        if (static_cast<size_t>(got) > room) {
            cut = true;
            break;
        }
    }
    if (cut) {
        text += "\n... (standard error cut at ";
        text += std::to_string(StdErrLimit);
        text += " bytes)\n";
    }
    if (text.empty()) return 0;
    message += string(text.data(), static_cast<int>(text.size()));
    if (flag) dprintfx(D_ALWAYS, "%s: %s\n", label, text.c_str());
    return static_cast<int>(text.size());
}
