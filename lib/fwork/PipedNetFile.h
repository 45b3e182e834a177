#pragma once
// A file over the record streams of a helper's pipes, in NetFile's record
// form (its size, then counted pieces), and the forwarding of such a record
// from one stream to another without holding the file.
//
// Every operation throws a QvError on failure. Its code has
// QvError::FileFailed (0x40) when the file itself failed (open, read, write,
// a size over the limit) and lacks it when a stream failed (EPIPE, a broken
// or short record); file failures are SEVERROR, stream failures SEVINFO.
// A forwarding's stream failure also tells which side failed: ReadSide
// (the stream read from) or WriteSide (the stream written to).
#include <cstdint>

#include "fwork/NetFile.h"
#include "util/String.h"

class NetStream;
class QvStream;

class PipedNetFile : public NetFile {
public:
    static constexpr int ReadSide = 0x1;
    static constexpr int WriteSide = 0x2;
    // name is the file's name for messages; fd its open descriptor (not
    // owned); in and out the streams it is received from and sent on.
    PipedNetFile(const string& name, int fd, QvStream* in, QvStream* out);

    // The file from its current offset onto out, as one record.
    int64_t sendFile();
    // One file record from in into the file.
    int64_t receiveFile(int64_t limit = DefaultLimit);

    // One file record from the peer's stream into the helper's pipe, and the
    // other way; piece by piece, each piece written on as it is read. The
    // record read is consumed to its end; the record written is ended.
    static int64_t forwardFileToPipe(NetStream& from, NetStream& to, int64_t limit = DefaultLimit);
    static int64_t forwardFileToSocket(NetStream& from, NetStream& to, int64_t limit = DefaultLimit);

private:
    static int64_t forward(NetStream& from, NetStream& to, int64_t limit, const char* direction);
    int fd_;
    QvStream* in_;
    QvStream* out_;
};
