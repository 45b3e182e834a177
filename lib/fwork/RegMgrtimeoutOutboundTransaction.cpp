/*
 * Sends one string, the region manager's name, as a single record.
 */
#include "fwork/RegMgrtimeoutOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"

RegMgrtimeoutOutboundTransaction::RegMgrtimeoutOutboundTransaction(const string& name)
    : OutboundTransAction(RegMgrTimeoutCmd, SockStream), region_manager(name) {
    destination(QV_XactMaster);
}

RegMgrtimeoutOutboundTransaction::~RegMgrtimeoutOutboundTransaction() = default;

void RegMgrtimeoutOutboundTransaction::do_command() {
    stream->encode();
    int ok = stream->route(region_manager);
    // The record is ended only after the name was routed, so status_ is nonzero only when both
    // steps succeeded.
    if (ok) ok = stream->endofrecord(TRUE);
    status_ = ok;
}
