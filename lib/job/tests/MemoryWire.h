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
#include "sdo/tests/element_streams.h"

namespace modeltest {

using sdotest::MemoryWire;
using sdotest::RawRecord;
using sdotest::ints;

// Sends e and reads it back as a new element (null when decoding failed).
inline Element* roundTrip(Element* e, RouteFlag_t route = 0) {
    MemoryWire w(route);
    if (!e->route(*w.out)) return nullptr;
    Element* got = nullptr;
    if (!Element::route_decode(w.reader(), got)) return nullptr;
    return got;
}

}  // namespace modeltest
