#pragma once
// Memory streams for the model tests: encode into a buffer and read it back,
// or read one record of bytes written by hand.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"

namespace modeltest {

struct MemoryWire {
    datum d;
    std::unique_ptr<QvStream> out;
    std::unique_ptr<QvStream> in;

    explicit MemoryWire(RouteFlag_t route = 0) : out(new QvStream(&d, XDR_ENCODE)) { out->routeFlag(route); }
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
};

// Sends e and reads it back as a new element (null when decoding failed).
inline Element* roundTrip(Element* e, RouteFlag_t route = 0) {
    MemoryWire w(route);
    if (!e->route(*w.out)) return nullptr;
    Element* got = nullptr;
    if (!Element::route_decode(w.reader(), got)) return nullptr;
    return got;
}

inline std::string ints(std::initializer_list<int> words) {
    std::string s;
    for (int w : words) {
        uint32_t n = htonl(static_cast<uint32_t>(w));
        s.append(reinterpret_cast<const char*>(&n), 4);
    }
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
        if (!bytes.empty()) std::memcpy(d.dptr + 4, bytes.data(), bytes.size());
        in.reset(new QvStream(&d, XDR_DECODE));
    }
    ~RawRecord() {
        in.reset();
        std::free(d.dptr);
    }
    QvStream& stream() { return *in; }
};

}  // namespace modeltest
