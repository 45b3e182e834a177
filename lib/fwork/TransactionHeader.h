#pragma once
// What starts every transaction's record: XDR int command, XDR u_int route
// word, XDR int sender's protocol version, XDR int security method. Whatever
// the security method needs follows it; the body follows in the same record.
#include "sdo/stream/RouteFlag.h"
#include "sdo/stream/SecurityMethod.h"

class NetStream;

struct TransactionHeader {
    int command = 0;
    RouteFlag_t route = 0;
    int version = 0;
    int security = SEC_NOT_SET;

    // Encodes or decodes the four fields in the stream's direction; nonzero
    // when all four went through.
    int route_header(NetStream& s);
};
