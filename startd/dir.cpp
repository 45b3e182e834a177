#include "dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/dprintf.h"

namespace {

constexpr size_t MaxPath = 4096;

void say(const RemoveDirLog& log, const char* fmt, ...) {
    char line[MaxPath + 128];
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
int removeContents(int fd, const std::string& path, const RemoveDirLog& log) {
    DIR* d = fdopendir(fd);
    if (!d) {
        say(log, "Unable to open %s, errno(%d)\n", path.c_str(), errno);
        close(fd);
        return -1;
    }
    int rc = 0;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string sub = path + "/" + e->d_name;
        if (sub.size() > MaxPath) {
            say(log, "Unable to fetch status on %s, errno(%d)\n", sub.c_str(), ENAMETOOLONG);
            closedir(d);
            return -1;
        }
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            say(log, "Unable to fetch status on %s, errno(%d)\n", sub.c_str(), errno);
            closedir(d);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            int sfd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sfd < 0) {
                if (errno == ENOENT) continue;
                say(log, "Unable to open %s, errno(%d)\n", sub.c_str(), errno);
                rc = -1;
                continue;
            }
            if (removeContents(sfd, sub, log) != 0) {
                rc = -1;
                continue;
            }
            if (unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                say(log, "Failed to remove %s, errno(%d)\n", sub.c_str(), errno);
                rc = -1;
            }
        } else if (unlinkat(dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
            say(log, "Failed to remove %s inode(%d), errno(%d)\n", sub.c_str(), static_cast<int>(st.st_ino), errno);
            rc = -1;
        }
    }
    closedir(d);
    return rc;
}

}  // namespace

int removeDir(const char* dir, const RemoveDirLog& log) {
    say(log, "ruid(%d) euid(%d)\n", static_cast<int>(getuid()), static_cast<int>(geteuid()));
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say(log, "Unable to open %s, errno(%d)\n", dir, errno);
        return -1;
    }
    if (removeContents(fd, dir, log) != 0) return -1;
    if (rmdir(dir) != 0) {
        say(log, "Failed to remove %s, errno(%d)\n", dir, errno);
        return -1;
    }
    return 0;
}
