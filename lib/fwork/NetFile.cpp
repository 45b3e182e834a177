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

bool NetFile::readPiece(NetStream& s, char* buf, int64_t left, unsigned& n) {
    n = 0;
    u_int count = 0;
    if (!xdr_u_int(s.xdrs(), &count) || count == 0 || count > PieceSize || count > left) return false;
    if (!XDR_GETBYTES(s.xdrs(), buf, count)) return false;
    const unsigned pad = (BYTES_PER_XDR_UNIT - count % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
    char skip[BYTES_PER_XDR_UNIT];
    if (pad != 0 && !XDR_GETBYTES(s.xdrs(), skip, pad)) return false;
    n = count;
    return true;
}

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
    std::vector<char> buf(size > 0 ? PieceSize : 0);
    while (got < size) {
        unsigned n = 0;
        if (!readPiece(s, buf.data(), size - got, n)) {
            errno = EPROTO;
            return -1;
        }
        if (!writeAll(fd, buf.data(), n)) return -1;
        got += n;
    }
    return got;
}
