/*
 * Readdresses the stream's route word, then lets jobStartCommand read the order and set the
 * status.
 */
#include "schedd/JobStartInboundTransaction.h"

#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"

void JobStartInboundTransaction::do_command() {
    RkDaemon* d = RkDaemon::theRkDaemon;
    if (d == nullptr) return;
    // Source central manager, destination schedd, the command kept below.
    const RouteFlag_t cmd = stream->routeFlag() & 0xffffff;
    // Must precede the read. The command stays in the low 24 bits, below both shifted fields.
    stream->routeFlag((static_cast<RouteFlag_t>(QV_XactCM) << 28) | (static_cast<RouteFlag_t>(QV_XactSchedd) << 24) |
                      cmd);
    status_ = d->jobStartCommand(*stream);
}
