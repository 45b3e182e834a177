#include "sdo/Int64Element.h"

#include <climits>

#include "sdo/stream/QvStream.h"

const String& Int64Element::to_string(String& out) const {
    out = String(value);
    return out;
}

int Int64Element::to_int(int& out) const {
    if (value < INT_MIN || value > INT_MAX)
        return 0;
    out = static_cast<int>(value);
    return 1;
}

int Int64Element::to_int64(int64_t& out) const {
    out = value;
    return 1;
}

int Int64Element::to_float(double& out) const {
    out = static_cast<double>(value);
    return 1;
}

int Int64Element::route_payload(QvStream& s) { return s.route(value); }
