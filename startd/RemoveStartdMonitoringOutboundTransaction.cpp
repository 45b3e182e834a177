#include "startd/RemoveStartdMonitoringOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

RemoveStartdMonitoringOutboundTransaction::RemoveStartdMonitoringOutboundTransaction(const string& name)
    : OutboundTransAction(RemoveStartdMonitoringCmd, SockStream), region_mgr(name) {
    origin(QV_XactStartd);
    destination(QV_XactRegMgr);
}

RemoveStartdMonitoringOutboundTransaction::~RemoveStartdMonitoringOutboundTransaction() = default;

void RemoveStartdMonitoringOutboundTransaction::do_command() {
    stream->encode();
    Machine* peer = peerMachine();
    if (peer != nullptr && peer->getLastKnownVersion() > 237) {
        if (!stream->route(region_mgr)) {
            dprintfx(D_ALWAYS, "%s: Cannot send region manager name: %s\n", __PRETTY_FUNCTION__, region_mgr.data());
            status_ = 0;
            return;
        }
    }
    if (!stream->endofrecord(TRUE)) status_ = 0;
}
