/*
 * Integers are put together by hand from four-byte big-endian units, and readString builds on the
 * same take(), which checks the bounds and moves pos_. read() instead wraps the unread bytes as a
 * record stream, lets a decoder consume what it needs, and moves pos_ by that amount.
 */
#include "standins/peer/BodyReader.h"

#include <cstdlib>
#include <cstring>

#include "sdo/stream/QvStream.h"
#include "standins/peer/PeerStream.h"

BodyReader::BodyReader(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

bool BodyReader::take(size_t n, const unsigned char*& p) {
    if (!ok_ || left() < n) {
        ok_ = false;
        return false;
    }
    p = bytes_.data() + pos_;
    pos_ += n;
    return true;
}

unsigned BodyReader::readUInt() {
    const unsigned char* p;
    if (!take(4, p)) return 0;
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
}

int BodyReader::readInt() { return static_cast<int>(readUInt()); }

int64_t BodyReader::readHyper() {
    uint64_t high = readUInt();
    uint64_t low = readUInt();
    // Checked after both halves: if the low half is missing, the high half alone would otherwise
    // come back shifted.
    return ok_ ? static_cast<int64_t>((high << 32) | low) : 0;
}

bool BodyReader::readBool() { return readUInt() != 0; }

std::string BodyReader::readString() {
    unsigned n = readUInt();
    const unsigned char* p;
    // XDR pads strings to whole units: length 5 consumes 8 bytes and returns 5.
    size_t padded = (static_cast<size_t>(n) + 3) & ~size_t(3);
    if (!ok_ || !take(padded, p)) return std::string();
    return std::string(reinterpret_cast<const char*>(p), n);
}

bool BodyReader::read(const Decoder& decode) {
    if (!ok_) return false;
    // The rest as one record of a memory stream.
    size_t n = left();
    datum d{static_cast<char*>(std::malloc(n + 4)), static_cast<int>(n + 4)};
    if (d.dptr == nullptr) return ok_ = false;
    // A record mark: the top bit says last fragment, the rest is the length, so 8 bytes give 80 00
    // 00 08.
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) d.dptr[i] = static_cast<char>(mark >> (24 - 8 * i));
    std::memcpy(d.dptr + 4, bytes_.data() + pos_, n);
    bool good;
    size_t rest_len;
    {
        QvStream s(&d, XDR_DECODE);
        good = decode(s);
        std::vector<unsigned char> rest;
        PeerStream::takeRest(s, rest, n);
        rest_len = rest.size();
    }
    std::free(d.dptr);
    if (!good) return ok_ = false;
    // With 12 bytes left and 4 unread by the decoder, pos_ moves 8.
    pos_ += n - rest_len;
    return true;
}
