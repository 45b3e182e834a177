/*
 * Forks a child that trades its ids for the user's and does the work there, while the parent waits
 * for the outcome. call runs a function and gets a Report, with at most one descriptor, back over
 * a socket pair; program runs an executable and hears of a failed start over a close-on-exec pipe.
 * In both, the parent closes its copy of the child's end before it reads, so a child that dies
 * early shows as end of file and not as a hang.
 */
#include "fwork/RunAsUser.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What the child reports: whether it ran the work as the user, and the result.
struct Report {
    // ran stays 0 when the drop failed, and error then holds the errno; result counts only when
    // ran is 1.
    int ran;
    int result;
    int error;
};

// Drops to uid/gid with these supplementary groups for good; 0, or -1 with
// errno.
int drop_to(uid_t uid, gid_t gid, const gid_t* groups, size_t count) {
    if (setgroups(count, groups) != 0 && errno != EPERM) return -1;
    // The group id goes before the user id: once setuid has given up root, setgid to another group
    // would be refused.
    if (setgid(gid) != 0 || setuid(uid) != 0) return -1;
    // The drop must be final: no id of the old user may remain.
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
        errno = EPERM;
        return -1;
    }
    if (uid != 0 && setuid(0) == 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

// The descriptor travels as SCM_RIGHTS because its number means nothing in another process; the
// kernel gives the receiver a new one for the same open file.
int send_report(int sock, const Report& r, int fd) {
    iovec iov{const_cast<Report*>(&r), sizeof r};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof r) ? 0 : -1;
}

// 1 with a report (and maybe a descriptor), 0 when the child sent none.
int receive_report(int sock, Report& r, int& fd) {
    fd = -1;
    iovec iov{&r, sizeof r};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return n == static_cast<ssize_t>(sizeof r) ? 1 : 0;
}

int wait_for(pid_t pid, int& status) {
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    return w == pid ? 0 : -1;
}

}  // namespace

int RunAsUser::call(uid_t uid, gid_t gid, const Work& work, int& result, int& fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(sv[0]);
        close(sv[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        close(sv[0]);
        Report r{0, 0, 0};
        int out = -1;
        if (drop_to(uid, gid, &gid, 1) != 0) {
            r.error = errno;
        } else {
            r.ran = 1;
            r.result = work(out);
        }
        send_report(sv[1], r, out);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(0);
    }
    close(sv[1]);
    Report r{0, 0, EPIPE};
    int got_fd = -1;
    int have = receive_report(sv[0], r, got_fd);
    close(sv[0]);
    int status = 0;
    wait_for(pid, status);
    if (!have || !r.ran) {
        if (got_fd >= 0) close(got_fd);
        // A child that sent no report gives EPIPE, a failed drop gives the child's own errno.
        errno = have ? r.error : EPIPE;
        return -1;
    }
    result = r.result;
    fd = got_fd;
    return 0;
}

int RunAsUser::program(uid_t uid, gid_t gid, const char* path, char* const argv[], int& status) {
    return program(uid, gid, std::vector<gid_t>{gid}, path, argv, status);
}

int RunAsUser::program(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const char* path, char* const argv[],
                       int& status, int* exec_error) {
    // The child tells the parent through this pipe why it could not run the
    // program; a pipe closed by the exec means it did.
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(pfd[0]);
        close(pfd[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        close(pfd[0]);
        // {stage, errno}: 1 the drop failed, 2 the exec.
        int report[2] = {1, 0};
        if (drop_to(uid, gid, groups.data(), groups.size()) != 0) {
            report[1] = errno;
            (void)!write(pfd[1], report, sizeof report);
            _exit(127);
        }
        // Marks the descriptors from 3 up instead of closing them, because the pipe must still
        // carry the errno if execv fails.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        execv(path, argv);
        report[0] = 2;
        report[1] = errno;
        (void)!write(pfd[1], report, sizeof report);
        _exit(127);
    }
    close(pfd[1]);
    int report[2] = {0, 0};
    ssize_t n;
    do {
        n = read(pfd[0], report, sizeof report);
    } while (n < 0 && errno == EINTR);
    close(pfd[0]);
    int st = 0;
    if (wait_for(pid, st) != 0) return -1;
    // A successful exec closes the pipe, so read gives 0 and reported is false. For a path that
    // does not exist the child writes {2, ENOENT} and exits: the call returns 0, status holds exit
    // code 127 and exec_error gets ENOENT, which tells this from a program that itself exits with
    // 127.
    const bool reported = n == static_cast<ssize_t>(sizeof report);
    if (reported && report[0] == 1) {
        errno = report[1];
        return -1;
    }
    status = st;
    if (exec_error) *exec_error = reported ? report[1] : 0;
    return 0;
}
