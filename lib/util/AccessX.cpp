/*
 * Answers access questions from the file system, reporting failure through errno, and cuts the
 * directory part out of a path purely as text.
 */
#include "util/AccessX.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int qv_accessx(const char* path, int mode, int who) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (who != QV_ACCESS_ALL_USERS) return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0 ? 0 : -1;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    // Existence was all that was asked, and stat has just shown it.
    if (mode == 0) return 0;
    // Every user: the bits of "others" must grant it (the owner and the
    // group are only some users).
    mode_t need = 0;
    if (mode & R_OK) need |= S_IROTH;
    if (mode & W_OK) need |= S_IWOTH;
    if (mode & X_OK) need |= S_IXOTH;
    if ((st.st_mode & need) != need) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

char* dirname_qv(const char* path, char* buf, size_t size) {
    // Two bytes are the least that hold "." or "/" with the terminator.
    if (buf == nullptr || size < 2) return nullptr;
    const char* p = path ? path : "";
    size_t len = std::strlen(p);
    while (len > 1 && p[len - 1] == '/') --len;
    // For "/a/b/" the trailing slash is dropped first, cut then stops at 3, after "/a/", and the
    // next loop takes it to 2, giving "/a". A leading slash is never removed.
    size_t cut = len;
    while (cut > 0 && p[cut - 1] != '/') --cut;
    if (cut == 0) {
        std::strcpy(buf, ".");
        return buf;
    }
    while (cut > 1 && p[cut - 1] == '/') --cut;
    if (cut + 1 > size) return nullptr;
    std::memcpy(buf, p, cut);
    buf[cut] = '\0';
    return buf;
}
