#include "dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/dprintf.h"

namespace {

constexpr size_t MaxPath = 4096;
// Room for a few entries of the longest name: a directory holds only this
// much of its listing while the walk is below it.
constexpr size_t ListingBytes = 1024;

// No heap in the walk (an allocator's lock may have been held by another
// thread at the fork): the path is one buffer for the whole walk and a
// directory is read with getdents64 onto the stack.
struct Path {
    char text[MaxPath + 1];
    size_t len = 0;

    // Appends "/name"; false (and the path unchanged) when it grows too long.
    bool push(const char* name) {
        const size_t n = strlen(name);
        if (len + 1 + n > MaxPath) return false;
        text[len] = '/';
        memcpy(text + len + 1, name, n + 1);
        len += 1 + n;
        return true;
    }
    void cut(size_t at) {
        len = at;
        text[at] = '\0';
    }
};

void say(const RemoveDirLog& log, const char* fmt, ...) {
    char line[MaxPath + 384];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (log)
        log(line);
    else
        dprintfx(D_ALWAYS, "%s", line);
}

// Removes what is inside the directory open at fd (path names it in the
// log); 0, or -1 when anything failed. Takes over fd.
int removeContents(int fd, Path& path, const RemoveDirLog& log) {
    alignas(dirent64) char listing[ListingBytes];
    int rc = 0;
    ssize_t got;
    while ((got = getdents64(fd, listing, sizeof listing)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(listing + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
            const size_t parent = path.len;
            if (!path.push(name)) {
                say(log, "Unable to fetch status on %s/%s, errno(%d)\n", path.text, name, ENAMETOOLONG);
                close(fd);
                return -1;
            }
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {  // gone meanwhile
                    path.cut(parent);
                    continue;
                }
                say(log, "Unable to fetch status on %s, errno(%d)\n", path.text, errno);
                close(fd);
                return -1;
            }
            if (S_ISDIR(st.st_mode)) {
                int sfd = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sfd < 0) {
                    if (errno != ENOENT) {
                        say(log, "Unable to open %s, errno(%d)\n", path.text, errno);
                        rc = -1;
                    }
                } else if (removeContents(sfd, path, log) != 0) {
                    rc = -1;
                } else if (unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                    say(log, "Failed to remove %s, errno(%d)\n", path.text, errno);
                    rc = -1;
                }
            } else if (unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
                say(log, "Failed to remove %s inode(%d), errno(%d)\n", path.text, static_cast<int>(st.st_ino), errno);
                rc = -1;
            }
            path.cut(parent);
        }
    }
    close(fd);
    return rc;
}

}  // namespace

int removeDir(const char* dir, const RemoveDirLog& log) {
    say(log, "ruid(%d) euid(%d)\n", static_cast<int>(getuid()), static_cast<int>(geteuid()));
    const size_t n = strlen(dir);
    int fd = n > MaxPath ? -1 : open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say(log, "Unable to open %s, errno(%d)\n", dir, n > MaxPath ? ENAMETOOLONG : errno);
        return -1;
    }
    Path path;
    memcpy(path.text, dir, n + 1);
    path.len = n;
    if (removeContents(fd, path, log) != 0) return -1;
    if (rmdir(dir) != 0) {
        say(log, "Failed to remove %s, errno(%d)\n", dir, errno);
        return -1;
    }
    return 0;
}
