#include "fwork/PipedNetFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fwork/PipeFileDesc.h"
#include "sdo/stream/QvStream.h"
#include "util/QvError.h"

namespace {

// The file failed, or a stream did: only a file's own errors carry the bit.
[[noreturn]] void fail(const char* what, const string& name, int e, bool file, int side = 0) {
    throw QvError(file ? QvError::SEVERROR : QvError::SEVINFO, file ? QvError::FileFailed | side : side,
                  "%s %s failed, errno = %d [%s].\n", what, name.data(), e, std::strerror(e));
}

}  // namespace

PipedNetFile::PipedNetFile(const string& name, int fd, QvStream* in, QvStream* out)
    : NetFile(name), fd_(fd), in_(in), out_(out) {}

int64_t PipedNetFile::sendFile() {
    errno = 0;
    PipeFileDesc::Bulk bulk(*out_);
    int64_t n = NetFile::sendFile(*out_, fd_);
    if (n >= 0 && !bulk.end()) {
        n = -1;
        errno = EPIPE;
    }
    if (n < 0) {
        const int e = errno;
        // EPIPE is what a failed stream leaves; anything else is the file's read.
        fail("Sending file", name(), e, e != EPIPE, e == EPIPE ? PipedNetFile::WriteSide : 0);
    }
    return n;
}

int64_t PipedNetFile::receiveFile(int64_t limit) {
    errno = 0;
    PipeFileDesc::Bulk bulk(*in_);
    const int64_t n = NetFile::receiveFile(*in_, fd_, limit);
    bulk.end();
    if (n < 0) {
        const int e = errno;
        fail("Receiving file", name(), e, e != EPROTO, e == EPROTO ? PipedNetFile::ReadSide : 0);
    }
    return n;
}

int64_t PipedNetFile::forwardFileToPipe(NetStream& from, NetStream& to, int64_t limit) {
    return forward(from, to, limit, "Forwarding file to pipe");
}

int64_t PipedNetFile::forwardFileToSocket(NetStream& from, NetStream& to, int64_t limit) {
    return forward(from, to, limit, "Forwarding file to socket");
}

int64_t PipedNetFile::forward(NetStream& from, NetStream& to, int64_t limit, const char* direction) {
    const string label;
    // The pipe side of the record crosses in bulk (the other side is the
    // peer's connection, left as it is).
    PipeFileDesc::Bulk reading(from), writing(to);
    from.decode();
    to.encode();
    int64_t size = 0;
    if (!from.route(size) || size < 0) fail(direction, label, EPROTO, false, ReadSide);
    if (size > limit) fail(direction, label, EFBIG, true);
    if (!to.route(size)) fail(direction, label, EPIPE, false, WriteSide);
    int64_t got = 0;
    // One buffer for the whole file: each piece is read into it and written
    // on from it.
    std::vector<char> buf(size > 0 ? PieceSize : 0);
    while (got < size) {
        unsigned n = 0;
        if (!readPiece(from, buf.data(), size - got, n)) fail(direction, label, EPROTO, false, ReadSide);
        datum d{buf.data(), static_cast<int>(n)};
        if (!to.route(&d)) fail(direction, label, EPIPE, false, WriteSide);
        got += n;
    }
    if (!to.endofrecord(TRUE) || !writing.end()) fail(direction, label, EPIPE, false, WriteSide);
    reading.end();
    return got;
}
