/*
 * Reads and replaces small files through descriptors, reporting failure by -1 and errno. Both read
 * and write check the path with lstat first and accept regular files alone. write gives a
 * temporary the old owner and mode, fills it through writeAll, syncs it and renames it last, so a
 * failure before the rename leaves the target untouched.
 */
#include "util/FileReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that came before any byte was written means a retry; a short write just
        // advances done, and a return of 0 fails instead of looping forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

namespace FileReplace {

int read(const char* file, std::string& text, struct stat* st) {
    text.clear();
    if (file == nullptr || *file == 0) {
        errno = EINVAL;
        return -1;
    }
    struct stat old {};
    if (lstat(file, &old) == 0 && !S_ISREG(old.st_mode)) {
        errno = S_ISLNK(old.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the path since the lstat;
    // the fstat below checks what was really opened.
    const int in = ::open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return errno == ENOENT ? 1 : -1;
    if (fstat(in, &old) != 0 || !S_ISREG(old.st_mode)) {
        ::close(in);
        errno = EINVAL;
        return -1;
    }
    char buf[8192];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    const bool read_ok = n == 0;
    ::close(in);
    if (!read_ok) {
        errno = EIO;
        return -1;
    }
    if (st != nullptr) *st = old;
    return 0;
}

int write(const char* file, const std::string& text, mode_t mode_if_new) {
    if (file == nullptr || *file == 0) {
        errno = EINVAL;
        return -1;
    }
    struct stat old {};
    bool had_old = false;
    if (lstat(file, &old) == 0) {
        if (!S_ISREG(old.st_mode)) {
            errno = S_ISLNK(old.st_mode) ? ELOOP : EINVAL;
            return -1;
        }
        had_old = true;
    } else if (errno != ENOENT) {
        return -1;
    }

    // Beside the file, so the rename stays on one file system.
    const std::string path(file);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const mode_t mode = had_old ? (old.st_mode & 07777) : mode_if_new;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // For "etc/a.cf", process 12 tries "etc/.a.cf.12.0", then "etc/.a.cf.12.1" if that exists;
        // a bare "a.cf" gives "./.a.cf.12.0".
        tmp = dir;
        if (slash == std::string::npos) tmp += "/";
        tmp += ".";
        tmp += base;
        tmp += ".";
        tmp += std::to_string(getpid());
        tmp += ".";
        tmp += std::to_string(attempt);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    bool ok = true;
    // Owner before mode, since fchown may clear the set-user-ID and set-group-ID bits that fchmod
    // then puts back.
    if (had_old && (old.st_uid != geteuid() || old.st_gid != getegid()))
        ok = fchown(fd, old.st_uid, old.st_gid) == 0;
    ok = ok && fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    // close and unlink may change errno, so the first failure's value is kept for the caller.
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(tmp.c_str(), file) == 0) return 0;
    if (ok) e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return -1;
}

}  // namespace FileReplace
