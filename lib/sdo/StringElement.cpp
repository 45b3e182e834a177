/*
 * Copies the held text out to callers, or routes it through the stream.
 */
#include "sdo/StringElement.h"

#include "sdo/stream/QvStream.h"

const String& StringElement::to_string(String& out) const {
    out = value;
    return out;
}

int StringElement::route_payload(QvStream& s) { return s.route(value); }
