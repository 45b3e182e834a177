// The master's entry: it forks, and the parent waits until the child's
// start-up checks release it (a byte on a pipe) or the child ends before
// that (the parent then ends with the child's exit code).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "master/Master.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

int waitForRelease(int fd, pid_t child) {
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) return 0;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    quietmode = 0;
    if (argc > 1 && std::strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    } else if (Master::background == 1 && getppid() != 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
        pid_t pid = fork();
        if (pid < 0) {
            dprintfx(D_CATALOG | D_ALWAYS, 30, 107, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
                     argv[0], errno);
            return 1;
        }
        if (pid > 0) {
            if (fds[1] >= 0) close(fds[1]);
            if (fds[0] < 0) {
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return 0;
            }
            return waitForRelease(fds[0], pid);
        }
        if (fds[0] >= 0) close(fds[0]);
        Master::release_fd = fds[1];
    } else {
        Master::background = 0;
    }
    int rc;
    {
        Master master(1);
        rc = master.main(argc, argv);
    }
    return rc;
}
