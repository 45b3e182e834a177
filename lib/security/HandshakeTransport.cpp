/*
 * Converts 32-bit integers to and from four big-endian bytes on top of the virtual write and read.
 */
#include "security/HandshakeTransport.h"

bool HandshakeTransport::writeInt(int32_t v) {
    // Shifting the unsigned form keeps negative values well defined: -2 is sent as FF FF FF FE.
    uint32_t u = static_cast<uint32_t>(v);
    unsigned char b[4] = {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                          static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
    return write(b, sizeof b);
}

bool HandshakeTransport::readInt(int32_t& v) {
    unsigned char b[4];
    if (!read(b, sizeof b)) return false;
    v = static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
    return true;
}
