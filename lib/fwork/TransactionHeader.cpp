#include "fwork/TransactionHeader.h"

#include "sdo/stream/NetStream.h"

int TransactionHeader::route_header(NetStream& s) {
    return s.route(command) && s.route(route) && s.route(version) && s.route(security);
}
