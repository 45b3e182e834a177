#pragma once
// The byte pipe a handshake runs over. Over an XDR record stream, write and
// read are fixed-length opaques (every field is a multiple of four bytes),
// endRecord ends and flushes the outgoing record and nextRecord leaves the
// incoming one, so the next read starts the peer's next record.
#include <cstddef>
#include <cstdint>

class HandshakeTransport {
public:
    virtual ~HandshakeTransport() = default;
    virtual bool write(const unsigned char* p, size_t n) = 0;
    virtual bool endRecord() = 0;
    virtual bool read(unsigned char* p, size_t n) = 0;
    virtual bool nextRecord() = 0;

    // XDR ints: four bytes, big-endian.
    bool writeInt(int32_t v);
    bool readInt(int32_t& v);
};
