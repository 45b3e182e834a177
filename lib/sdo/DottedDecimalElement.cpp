#include "sdo/DottedDecimalElement.h"

#include <climits>

#include "sdo/VectorRoute.h"

bool DottedDecimalElement::parse(const String& text) {
    Vector<int> got(0, 5);
    const char* p = text.c_str();
    if (*p == '\0')
        return false;
    for (;;) {
        if (*p < '0' || *p > '9')
            return false;
        long long part = 0;
        while (*p >= '0' && *p <= '9') {
            part = part * 10 + (*p - '0');
            if (part > INT_MAX)
                return false;
            ++p;
        }
        got.insert(static_cast<int>(part));
        if (*p == '\0')
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    parts = got;
    return true;
}

const String& DottedDecimalElement::to_string(String& out) const {
    String text;
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += '.';
        text += parts[i];
    }
    out = text;
    return out;
}

int DottedDecimalElement::to_vector(GenericVector& out) const {
    auto* v = dynamic_cast<SimpleVector<int>*>(&out);
    if (v == nullptr)
        return 0;
    SimpleVector<int> fresh(parts.size(), v->getIncrement());
    for (int i = 0; i < parts.size(); ++i)
        fresh[i] = parts[i];
    fresh.assign(v);
    return 1;
}

int DottedDecimalElement::route_payload(QvStream& s) {
    switch (s.direction()) {
    case XDR_ENCODE: {
        int count = parts.size();
        return s.route(count) && vector_route::encodeItems(s, parts);
    }
    case XDR_DECODE: {
        int count = 0;
        if (!s.route(count)) {
            parts.clear();
            return 0;
        }
        return vector_route::decodeItems(s, count, 5, parts);
    }
    default:
        return 1;
    }
}
