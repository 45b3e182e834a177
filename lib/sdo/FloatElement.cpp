#include "sdo/FloatElement.h"

#include <cstdio>

#include "sdo/stream/QvStream.h"

const String& FloatElement::to_string(String& out) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    out = buf;
    return out;
}

int FloatElement::to_float(double& out) const {
    out = value;
    return 1;
}

int FloatElement::route_payload(QvStream& s) { return s.route(value); }
