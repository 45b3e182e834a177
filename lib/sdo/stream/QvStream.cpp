/*
 * Narrows a time to one XDR int, and lets a vector route itself.
 */
#include "sdo/stream/QvStream.h"

#include <climits>

#include "util/GenericVector.h"

int QvStream::route32(time_t& t) {
    switch (direction()) {
    case XDR_ENCODE: {
        // Clamped before the cast, which would turn 0x100000000 into 0.
        int v = t > INT_MAX ? INT_MAX : t < INT_MIN ? INT_MIN : static_cast<int>(t);
        return xdr_int(xdrs(), &v);
    }
    case XDR_DECODE: {
        int v = 0;
        if (!xdr_int(xdrs(), &v))
            return 0;
        t = v;
        return 1;
    }
    default:
        return 1;
    }
}

int QvStream::route(GenericVector& v) { return v.route(*this); }
