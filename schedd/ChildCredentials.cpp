/*
 * Drops a process to one user and group, and writes messages to a descriptor or to a checked file,
 * using system calls directly.
 */
#include "schedd/ChildCredentials.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int ChildCredentials::setpcred(int uid, int gid, int* error) {
    if (uid < 0 || gid < 0) {
        *error = EINVAL;
        return 1;
    }
    const gid_t g = static_cast<gid_t>(gid);
    // The user changes last: once the privileged uid is gone, the groups can no longer be set.
    if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 ||
        setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
        *error = errno;
        return 1;
    }
    return 0;
}

void ChildCredentials::writeAll(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        // A short write goes on from where it stopped: 10 bytes with 4 written leave 6.
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

bool ChildCredentials::appendFailureNote(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    // The checks use the open descriptor, so the file tested is the file written, even if the path
    // is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1) {
        close(fd);
        return false;
    }
    const size_t len = std::strlen(text);
    const ssize_t n = write(fd, text, len);
    close(fd);
    return n == static_cast<ssize_t>(len);
}
