#pragma once
// Memory streams for the data object tests: encode into a buffer, read it
// back, or read bytes written by hand (one record).
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sdo/stream/QvStream.h"

namespace sdotest {

// A buffer with an encoding stream on it and, later, a decoding one.
struct MemoryWire {
    datum d;
    std::unique_ptr<QvStream> out{new QvStream(&d, XDR_ENCODE)};
    std::unique_ptr<QvStream> in;

    explicit MemoryWire(RouteFlag_t route = 0) { out->routeFlag(route); }
    ~MemoryWire() {
        out.reset();
        in.reset();
        std::free(d.dptr);
    }
    // Ends the record and opens the reading side on the same route.
    QvStream& reader() {
        out->endofrecord(TRUE);
        in.reset(new QvStream(&d, XDR_DECODE));
        in->routeFlag(out->routeFlag());
        return *in;
    }
    // The record's bytes without the record mark.
    std::string body() const {
        if (d.dsize < 4)
            return {};
        return std::string(d.dptr + 4, static_cast<size_t>(d.dsize) - 4);
    }
};

// Bytes of XDR ints, big-endian.
inline std::string ints(std::initializer_list<int> words) {
    std::string s;
    for (int w : words) {
        uint32_t n = htonl(static_cast<uint32_t>(w));
        s.append(reinterpret_cast<const char*>(&n), 4);
    }
    return s;
}

// An XDR string: length, bytes, padding.
inline std::string xstr(const std::string& text) {
    std::string s = ints({static_cast<int>(text.size())}) + text;
    s.append((4 - text.size() % 4) % 4, '\0');
    return s;
}

// One record holding exactly these bytes, on a decoding stream.
struct RawRecord {
    datum d;
    std::unique_ptr<QvStream> in;

    explicit RawRecord(const std::string& bytes) {
        d.dsize = static_cast<int>(bytes.size()) + 4;
        d.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(d.dsize)));
        uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(bytes.size()));
        std::memcpy(d.dptr, &mark, 4);
        if (!bytes.empty())
            std::memcpy(d.dptr + 4, bytes.data(), bytes.size());
        in.reset(new QvStream(&d, XDR_DECODE));
    }
    ~RawRecord() {
        in.reset();
        std::free(d.dptr);
    }
    QvStream& stream() { return *in; }
};

}  // namespace sdotest
