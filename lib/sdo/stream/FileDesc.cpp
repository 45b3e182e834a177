/*
 * Moves bytes over an owned descriptor, with each wait for the peer limited by the caller's
 * time-out. The constructor sorts the descriptor into socket, pipe or plain, and read and write
 * adapt to that kind. A transfer first goes through waitFor, then makes one attempt, and returns
 * to waitFor when the attempt was interrupted or found nothing ready. The time-out therefore
 * starts afresh after progress or a retry and does not bound a whole transfer. Static
 * initialisation also hands ProcessMgr the functions that turn descriptors into numbers and back.
 */
#include "sdo/stream/FileDesc.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "thread/ProcessMgr.h"

namespace {
// Lets the child-process layer find the numbers of descriptors it hands on.
const bool kDescriptorNumbers = [] {
    // A null FileDesc maps to -1, the same number a closed or detached one gives.
    ProcessMgr::descriptor_number = [](FileDesc* f) { return f != nullptr ? f->fd() : -1; };
    ProcessMgr::make_descriptor = [](int fd) { return new FileDesc(fd); };
    ProcessMgr::free_descriptor = [](FileDesc* f) { delete f; };
    return true;
}();
}  // namespace

FileDesc::FileDesc(int fd) : fd_(fd), kind_(Plain) {
    struct stat st;
    // A regular file, or a number that fstat refuses, stays Plain, for which write sets no chunk
    // limit.
    if (fd_ >= 0 && fstat(fd_, &st) == 0) {
        if (S_ISSOCK(st.st_mode))
            kind_ = Socket;
        else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
            kind_ = Pipe;
    }
}

FileDesc::~FileDesc() { close(); }

FileDesc* FileDesc::open(const char* path, int flags, int mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? nullptr : new FileDesc(fd);
}

int FileDesc::close() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int rc = ::close(fd_);
    // Forgotten even when ::close failed, so the destructor cannot close a number the system may
    // have given out again.
    fd_ = -1;
    return rc;
}

int FileDesc::waitFor(short events, int timeout_ms) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so signals that interrupt poll do not lengthen the wait: with
    // 1000 ms and a signal after 300, the next poll gets at most 700. A negative time-out counts
    // as 0, a poll that does not wait.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        int wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        pollfd p{fd_, events, 0};
        int n = ::poll(&p, 1, wait_ms);
        if (n > 0)
            return 1;  // ready, or an error/hang-up the next call will report
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR)
            return -1;
    }
}

int FileDesc::read(void* buf, unsigned len, int timeout_ms) {
    if (len > INT_MAX)
        len = INT_MAX;
    for (;;) {
        if (waitFor(POLLIN, timeout_ms) < 0)
            return -1;
        // Readiness can be gone by the time of the call, so the socket read must not block; EAGAIN
        // then leads back to the wait.
        ssize_t n = kind_ == Socket ? ::recv(fd_, buf, len, MSG_DONTWAIT) : ::read(fd_, buf, len);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
}

int FileDesc::write(const void* buf, unsigned len, int timeout_ms) {
    if (kind_ == Socket)
        return send(buf, len, 0, timeout_ms);
    if (len > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    while (done < len) {
        // A blocking write to a pipe may wait for room indefinitely, but one
        // of at most PIPE_BUF bytes after POLLOUT does not.
        unsigned chunk = len - done;
        // Where PIPE_BUF is 4096, 10000 bytes go out as at most 4096, 4096 and 1808, with a wait
        // before each.
        if (kind_ == Pipe && chunk > PIPE_BUF)
            chunk = PIPE_BUF;
        if (waitFor(POLLOUT, timeout_ms) < 0)
            return -1;
        ssize_t n = ::write(fd_, p + done, chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}

int FileDesc::send(const void* buf, unsigned len, int flags, int timeout_ms) {
    if (len > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    while (done < len) {
        if (waitFor(POLLOUT, timeout_ms) < 0)
            return -1;
        // The loop continues after a partial send. On -1 some of the buffer may already have gone
        // out, and the caller is not told how much.
        ssize_t n = ::send(fd_, p + done, len - done, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}

int FileDesc::sendto(const void* buf, unsigned len, int flags, const sockaddr* to, socklen_t tolen,
                     int timeout_ms) {
    for (;;) {
        if (waitFor(POLLOUT, timeout_ms) < 0)
            return -1;
        // One successful call is one datagram, so there is no remainder to loop over as in send;
        // only an attempt that sent nothing is repeated.
        ssize_t n = ::sendto(fd_, buf, len, flags | MSG_DONTWAIT | MSG_NOSIGNAL, to, tolen);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
}

int FileDesc::recvfrom(void* buf, unsigned len, int flags, sockaddr* from, socklen_t* fromlen,
                       int timeout_ms) {
    for (;;) {
        if (waitFor(POLLIN, timeout_ms) < 0)
            return -1;
        ssize_t n = ::recvfrom(fd_, buf, len, flags | MSG_DONTWAIT, from, fromlen);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
}

off_t FileDesc::lseek(off_t offset, int whence) { return ::lseek(fd_, offset, whence); }

int FileDesc::ftruncate(off_t length) { return ::ftruncate(fd_, length); }

int FileDesc::sync() { return ::fsync(fd_); }
