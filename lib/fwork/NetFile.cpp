#include "fwork/NetFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int64_t NetFile::sendFile(NetStream& s, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) here = 0;
    int64_t size = st.st_size > here ? static_cast<int64_t>(st.st_size - here) : 0;
    s.encode();
    if (!s.route(size)) {
        errno = EPIPE;
        return -1;
    }
    std::vector<char> buf(PieceSize);
    int64_t left = size;
    while (left > 0) {
        size_t want = left < static_cast<int64_t>(PieceSize) ? static_cast<size_t>(left) : PieceSize;
        ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file shrank under us: the receiver would wait for bytes that
            // never come, so the record is not ended as whole.
            if (n == 0) errno = EIO;
            return -1;
        }
        datum d{buf.data(), static_cast<int>(n)};
        if (!s.route(&d)) {
            errno = EPIPE;
            return -1;
        }
        left -= n;
    }
    if (!s.endofrecord(TRUE)) {
        errno = EPIPE;
        return -1;
    }
    return size;
}

int64_t NetFile::receiveFile(NetStream& s, int fd, int64_t limit) {
    s.decode();
    int64_t size = 0;
    if (!s.route(size)) {
        errno = EPROTO;
        return -1;
    }
    if (size < 0) {
        errno = EPROTO;
        return -1;
    }
    if (size > limit) {
        errno = EFBIG;
        return -1;
    }
    int64_t got = 0;
    while (got < size) {
        datum d{nullptr, 0};
        if (!s.route(&d) || d.dsize <= 0 || static_cast<unsigned>(d.dsize) > PieceSize || got + d.dsize > size) {
            std::free(d.dptr);
            errno = EPROTO;
            return -1;
        }
        bool ok = writeAll(fd, d.dptr, static_cast<size_t>(d.dsize));
        got += d.dsize;
        std::free(d.dptr);
        if (!ok) return -1;
    }
    return got;
}
