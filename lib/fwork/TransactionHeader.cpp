#include "fwork/TransactionHeader.h"

#include "sdo/stream/NetStream.h"

int TransactionHeader::route_header(NetStream& s) {
    // An older peer may leave an empty record after its last transaction.
    return s.routeAfterEmptyRecords(command) && s.route(route) && s.route(version) && s.route(security);
}
