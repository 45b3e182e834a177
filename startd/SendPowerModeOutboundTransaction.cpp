/*
 * Sends one string, the name given to the constructor, to the region manager or the resource
 * manager as a single record. The constructor picks the destination, do_command clears status_
 * when a write fails, and reInit counts the retries down.
 */
#include "startd/SendPowerModeOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
// Any value but 2 means the resource manager, the same choice the constructor makes for the
// destination.
const char* kindName(int to_whom) { return to_whom == 2 ? "region manager" : "resource manager"; }
}  // namespace

SendPowerModeOutboundTransaction::SendPowerModeOutboundTransaction(int to, const string& name)
    : OutboundTransAction(SendPowerModeCmd, SockStream), data(name), to_whom(to) {
    origin(QV_XactStartd);
    destination(to == 2 ? QV_XactRegMgr : QV_XactResd);
    dprintfx(D_DAEMON, "SendPowerModeOutboundTransaction: send power mode %s to %s.\n", data.data(),
             kindName(to_whom));
}

SendPowerModeOutboundTransaction::~SendPowerModeOutboundTransaction() = default;

void SendPowerModeOutboundTransaction::do_command() {
    // Serves the log lines only; without a peer machine the kind of manager stands in for its
    // name.
    const char* peer = peerMachine() ? peerMachine()->name().data() : kindName(to_whom);
    dprintfx(D_DAEMON, "%s: Enter, send power state to %s\n", __PRETTY_FUNCTION__, peer);
    stream->encode();
    if (!stream->route(data)) {
        dprintfx(D_ALWAYS, "SendPowerModeOutboundTransaction: Failed to send machine's power state to %s.\n", peer);
        status_ = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendPowerModeOutboundTransaction: Failed to send endofrecord to %s.\n", peer);
        status_ = 0;
        return;
    }
    dprintfx(D_DAEMON, "Leave %s:\n", __PRETTY_FUNCTION__);
}

int SendPowerModeOutboundTransaction::reInit(int) { return _retries-- > 0 ? RETRY : DEQUEUE; }
