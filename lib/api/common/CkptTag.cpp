#include "api/common/CkptTag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int getZelmarCkptTag(const char* dir) {
    if (dir == nullptr || *dir == '\0') return -1;
    std::string path(dir);
    if (path.back() != '/') path += '/';
    path += ZelmarCkptTagFile;
    // O_NONBLOCK: a fifo planted at the name must not hang the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    char buf[4];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            n = ::read(fd, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n < 1 || buf[0] < '0' || buf[0] > '9') return -1;
    if (n == 1 || (n == 2 && buf[1] == '\n')) return buf[0] - '0';
    return -1;
}

std::string nextZelmarCkptSubdir(const std::string& dir) {
    return dir + "/ckpt_" + std::to_string(nextZelmarCkptDigit(getZelmarCkptTag(dir.c_str())));
}
