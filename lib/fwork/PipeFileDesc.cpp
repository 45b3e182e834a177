/*
 * Reads and writes a pipe or socket by trying the system call first and polling only on EAGAIN. In
 * bulk mode, small reads are served from rbuf_ and small writes collect in wbuf_, while pieces as
 * large as the buffer bypass it. Collected bytes leave when the next piece does not fit, when bulk
 * mode ends, on flush or in the destructor. If the descriptor could not be made non-blocking,
 * reads and writes fall through to FileDesc.
 */
#include "fwork/PipeFileDesc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "sdo/stream/NetRecordStream.h"

PipeFileDesc::PipeFileDesc(int fd) : FileDesc(fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    const int flags = ::fcntl(fd, F_GETFL);
    nonblocking_ = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    // A roomier pipe lets the writer run ahead of the reader instead of
    // handing over every 64 KiB; only ever grown.
    if (S_ISFIFO(st.st_mode)) {
        const int now = ::fcntl(fd, F_GETPIPE_SZ);
        if (now >= 0 && now < PipeCapacity) (void)::fcntl(fd, F_SETPIPE_SZ, PipeCapacity);
    }
}

PipeFileDesc::~PipeFileDesc() {
    // Gathered bytes are part of what was written.
    if (wlen_ > 0 && fd() >= 0) (void)flush();
}

int PipeFileDesc::wait(short events, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a poll interrupted by a signal resumes with the time left
    // instead of starting over. A negative time-out counts as 0: one look without waiting.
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
    if (rpos_ < rend_) {
        const size_t n = std::min<size_t>(len, rend_ - rpos_);
        std::memcpy(buf, rbuf_.data() + rpos_, n);
        rpos_ += n;
        // Back to the start once drained, because a refill writes from offset 0 and sets only
        // rend_.
        if (rpos_ == rend_) rpos_ = rend_ = 0;
        return static_cast<int>(n);
    }
    if (!nonblocking_) return FileDesc::read(buf, len, timeout_ms);
    if (len > INT_MAX) len = INT_MAX;
    // In bulk mode a small read fills the buffer instead; a large one goes
    // straight into the caller's.
    if (bulk_ && rbuf_.empty()) rbuf_.resize(BulkSize);
    const bool ahead = bulk_ && len < rbuf_.size();
    char* into = ahead ? rbuf_.data() : static_cast<char*>(buf);
    const size_t want = ahead ? rbuf_.size() : len;
    for (;;) {
        const ssize_t n = ::read(fd(), into, want);
        if (n >= 0) {
            // 0 is end of file and is returned as it is, leaving the buffer marked empty.
            if (!ahead || n == 0) return static_cast<int>(n);
            rend_ = static_cast<size_t>(n);
            // Now served by the copy branch at the top. If 10000 bytes arrived and the caller asks
            // for 4096 at a time, it gets 4096, 4096 and 1808 before the pipe is read again.
            return read(buf, len, timeout_ms);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait(POLLIN, timeout_ms) < 0) return -1;
    }
}

// The time-out bounds each wait, not the whole write, so a slow reader that keeps draining can
// stretch the total. After -1 part of the data may already be out.
int PipeFileDesc::writeWhole(const char* p, unsigned len, int timeout_ms) {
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

int PipeFileDesc::write(const void* buf, unsigned len, int timeout_ms) {
    if (!nonblocking_) return FileDesc::write(buf, len, timeout_ms);
    if (len > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    if (!bulk_ && wlen_ == 0) return writeWhole(p, len, timeout_ms);
    wtimeout_ms_ = timeout_ms;
    if (bulk_ && wbuf_.empty()) wbuf_.resize(BulkSize);
    // Gathered bytes go first to keep the order. With 260000 held, 4096 more would make 264096,
    // over 262144, so the buffer is flushed and the new piece starts at 0. A gathered piece is
    // reported as written; its failure shows only at a later flush.
    if (wlen_ + len > wbuf_.size() && !flush()) return -1;
    if (!bulk_ || len >= wbuf_.size()) return writeWhole(p, len, timeout_ms);
    std::memcpy(wbuf_.data() + wlen_, p, len);
    wlen_ += len;
    return static_cast<int>(len);
}

bool PipeFileDesc::flush() {
    if (wlen_ == 0) return true;
    const int n = writeWhole(wbuf_.data(), static_cast<unsigned>(wlen_), wtimeout_ms_);
    // What could not go out is dropped: the stream has failed either way.
    wlen_ = 0;
    return n >= 0;
}

bool PipeFileDesc::bulk(bool on) {
    if (!nonblocking_) return true;
    if (on) {
        // The buffers come with the first bulk read or write: an end is
        // used one way only.
        bulk_ = true;
        return true;
    }
    bulk_ = false;
    return flush();
}

PipeFileDesc* PipeFileDesc::of(NetStream& s) {
    auto* r = dynamic_cast<NetRecordStream*>(&s);
    return r != nullptr ? dynamic_cast<PipeFileDesc*>(r->connection()) : nullptr;
}

PipeFileDesc::Bulk::Bulk(NetStream& s) : pipe_(of(s)) {
    if (pipe_ != nullptr) pipe_->bulk(true);
}

PipeFileDesc::Bulk::~Bulk() { (void)end(); }

bool PipeFileDesc::Bulk::end() {
    // Cleared first, so the destructor after an explicit end(), or a second end(), does nothing
    // and reports success.
    PipeFileDesc* p = pipe_;
    pipe_ = nullptr;
    return p == nullptr || p->bulk(false);
}
