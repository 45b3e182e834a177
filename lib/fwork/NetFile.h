#pragma once
// One whole file over a record stream, as one record: its size (a 64-bit
// int), then its bytes in counted pieces of at most PieceSize. The receiver
// checks the size against its limit before it writes anything.
#include <cstdint>

#include "sdo/stream/NetStream.h"
#include "util/String.h"

class NetFile {
public:
    static constexpr unsigned PieceSize = 64 * 1024;
    // The largest file a receiver takes unless it says otherwise.
    static constexpr int64_t DefaultLimit = int64_t(16) << 30;

    explicit NetFile(const string& name = string()) : name_(name) {}

    // Sends what is left of fd (from its offset) and ends the record. The
    // bytes sent, or -1 (errno set).
    int64_t sendFile(NetStream& s, int fd);
    // Reads one file record into fd; the bytes written, or -1 (errno set:
    // EFBIG over the limit, EPROTO for a bad record, else the write's).
    int64_t receiveFile(NetStream& s, int fd, int64_t limit = DefaultLimit);

    // One counted piece of a file record into buf (PieceSize bytes), read
    // straight from the record layer: no copy beyond the one into buf. n is
    // its length; false for a broken record or a piece that is empty, over
    // PieceSize or over `left`.
    static bool readPiece(NetStream& s, char* buf, int64_t left, unsigned& n);

    const string& name() const { return name_; }

private:
    string name_;
};
