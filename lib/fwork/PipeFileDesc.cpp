#include "fwork/PipeFileDesc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

PipeFileDesc::PipeFileDesc(int fd) : FileDesc(fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    const int flags = ::fcntl(fd, F_GETFL);
    nonblocking_ = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int PipeFileDesc::wait(short events, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd p{fd(), events, 0};
        const int n = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
        if (n > 0) return 1;
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

int PipeFileDesc::read(void* buf, unsigned len, int timeout_ms) {
    if (!nonblocking_) return FileDesc::read(buf, len, timeout_ms);
    if (len > INT_MAX) len = INT_MAX;
    for (;;) {
        const ssize_t n = ::read(fd(), buf, len);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait(POLLIN, timeout_ms) < 0) return -1;
    }
}

int PipeFileDesc::write(const void* buf, unsigned len, int timeout_ms) {
    if (!nonblocking_) return FileDesc::write(buf, len, timeout_ms);
    if (len > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd(), p + done, len - done);
        if (n >= 0) {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait(POLLOUT, timeout_ms) < 0) return -1;
    }
    return static_cast<int>(len);
}
