#include "sdo/IntegerElement.h"

#include "sdo/stream/QvStream.h"

const String& IntegerElement::to_string(String& out) const {
    out = String(value);
    return out;
}

int IntegerElement::to_int(int& out) const {
    out = value;
    return 1;
}

int IntegerElement::to_int64(int64_t& out) const {
    out = value;
    return 1;
}

int IntegerElement::to_float(double& out) const {
    out = value;
    return 1;
}

int IntegerElement::route_payload(QvStream& s) { return s.route(value); }
