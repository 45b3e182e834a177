/*
 * Addresses a transaction from the schedd to the central manager; when run, it closes the record
 * without routing a field and keeps the outcome in status_.
 */
#include "schedd/ResetCMOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"

ResetCMOutboundTransaction::ResetCMOutboundTransaction() : OutboundTransAction(ScheddResetCmd, SockStream) {
    origin(QV_XactSchedd);
    destination(QV_XactCM);
}

ResetCMOutboundTransaction::~ResetCMOutboundTransaction() = default;

void ResetCMOutboundTransaction::do_command() {
    stream->encode();
    status_ = stream->endofrecord(TRUE);
}
