#include "config/ConfiguratorChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fwork/QvConfigOutboundTx.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

extern char** environ;

namespace {

// Long enough for a refresh of a large configuration from a database; a
// child that says nothing for this long has its pipe closed.
constexpr int kPipeTimeoutSeconds = 120;

// Reads the two records into got; false when they break the rules.
bool readBuffers(QvStream& s, SimpleVector<datum>& got, unsigned maxBuffer, const char* program) {
    s.decode();
    s.setMaxDecodeLength(maxBuffer);
    int count = 0;
    if (!s.route(count) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "The configurator %s sent no count of raw configuration buffers.\n", program);
        return false;
    }
    if (count != ConfiguratorChild::BufferCount) {
        dprintfx(D_ALWAYS, "The configurator %s sent %d raw configuration buffers, %d were expected.\n", program,
                 count, ConfiguratorChild::BufferCount);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        datum d;
        const int ok = s.route(&d);
        got[i] = d;
        if (!ok) {
            dprintfx(D_ALWAYS, "The configurator %s sent no raw configuration buffer %d (or one beyond %u bytes).\n",
                     program, i, maxBuffer);
            return false;
        }
    }
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, "The configurator %s did not end its raw configuration buffers.\n", program);
        return false;
    }
    return true;
}

// Whether the child ended within seconds (it is then still to be reaped).
// Without process descriptors the wait is not bounded.
bool endsWithin(pid_t pid, int seconds) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool ended = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        struct pollfd p {fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) {
            ended = true;
            break;
        }
        if (n < 0 && errno != EINTR) {
            ended = true;  // nothing to wait with: the plain wait follows
            break;
        }
    }
    close(fd);
    return ended;
}

// The child's exit code, or -1 when it died by a signal or was stopped
// after the bound (logged).
int waitFor(pid_t pid, const char* program, int seconds) {
    if (!endsWithin(pid, seconds)) {
        dprintfx(D_ALWAYS, "The configurator %s did not end within %d seconds and is stopped.\n", program, seconds);
        kill(pid, SIGKILL);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            dprintfx(D_ALWAYS, "The configurator %s could not be waited for: %s.\n", program, std::strerror(errno));
            return -1;
        }
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    dprintfx(D_ALWAYS, "The configurator %s ended by signal %d.\n", program, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return -1;
}

}  // namespace

ConfiguratorChild::Result ConfiguratorChild::run(const string& program, bool forceParse, SimpleVector<datum>* raw,
                                                 unsigned maxBuffer, int waitSeconds) {
    Result r;
    const char* path = program.c_str();
    if (geteuid() != 0) return r;
    if (path[0] != '/' || access(path, X_OK) != 0) {
        r.outcome = MISSING;
        // No configurator is a setting (the files are read): no error.
        dprintfx(D_FULLDEBUG, "The configurator %s cannot be run: %s.\n", path,
                 path[0] != '/' ? "not an absolute path" : std::strerror(errno));
        return r;
    }

    int out[2] = {-1, -1};
    if (raw != nullptr && pipe2(out, O_CLOEXEC) != 0) {
        r.outcome = FAILED;
        dprintfx(D_ALWAYS, "The configurator %s cannot be run: no pipe: %s.\n", path, std::strerror(errno));
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (raw != nullptr)
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The daemons block their signals for the signal thread; the child must
    // not start with them blocked (or ignored).
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    std::string a0(path), p("-p"), rr("-r");
    argv.push_back(a0.data());
    if (forceParse) argv.push_back(p.data());
    if (raw != nullptr) argv.push_back(rr.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &fa, &at, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (raw != nullptr) close(out[1]);
    if (rc != 0) {
        if (raw != nullptr) close(out[0]);
        r.outcome = FAILED;
        dprintfx(D_ALWAYS, "The configurator %s cannot be run: %s.\n", path, std::strerror(rc));
        return r;
    }

    SimpleVector<datum> got(BufferCount, 5);
    if (raw != nullptr) {
        got.resize(BufferCount);
        {
            QvStream s(new FileDesc(out[0]), kPipeTimeoutSeconds);
            r.buffersRead = readBuffers(s, got, maxBuffer, path);
        }  // closes the pipe before the wait, so a child still writing cannot block it
        if (!r.buffersRead) clearDatumList(got);
    }
    r.exitCode = waitFor(pid, path, waitSeconds);
    r.outcome = r.exitCode < 0 ? FAILED : RAN;
    if (r.outcome == RAN) dprintfx(D_FULLDEBUG, "The configurator %s was run (exit %d).\n", path, r.exitCode);
    if (raw != nullptr && r.buffersRead) {
        clearDatumList(*raw);
        raw->resize(BufferCount);
        for (int i = 0; i < BufferCount; ++i) (*raw)[i] = got[i];
        got.clear();
    }
    return r;
}
