/*
 * Tells the central manager which of two daemons run here: the constructor stores the flags and
 * the route, and do_command encodes them.
 */
#include "master/SendCMDaemonsRunsHereOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"

SendCMDaemonsRunsHereOutboundTransaction::SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
    : OutboundTransAction(SendCMDaemonsRunsHereCmd, SockStream), startd_runs(startd), schedd_runs(schedd) {
    origin(QV_XactMaster);
    destination(QV_XactCM);
}

SendCMDaemonsRunsHereOutboundTransaction::~SendCMDaemonsRunsHereOutboundTransaction() = default;

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    if (stream == nullptr) {
        // Without a stream the transaction counts as failed.
        status_ = 0;
        return;
    }
    stream->encode();
    // The order startd, schedd is the wire format. The first failure skips the rest and gives
    // status 0.
    status_ = stream->route(startd_runs) && stream->route(schedd_runs) && stream->endofrecord(TRUE) ? 1 : 0;
}
