/*
 * Sends a step's collected accounting up the tree and falls back to the schedd when the receiver
 * cannot take it. There are two ways into the fallback: a negative acknowledgement seen in
 * do_command, and a failed send seen in reInit. Both use
 * HierarchicalAcctFailOutboundTransaction::resend, which queues a separate transaction with a copy
 * of the status list.
 */
#include "startd/HierarchicalAcctOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/HierarchicalAcctFailOutboundTransaction.h"
#include "util/dprintf.h"

HierarchicalAcctOutboundTransaction::HierarchicalAcctOutboundTransaction(StartdStep* step)
    : HierarchicalOutboundTransaction(HierarchicalAcctCmd, step, 0, 0) {
    msg_prefix = "H_ACCT_SEND";
    origin(QV_XactStartd);
    destination(QV_XactSchedd);
}

HierarchicalAcctOutboundTransaction::~HierarchicalAcctOutboundTransaction() = default;

void HierarchicalAcctOutboundTransaction::do_command() {
    if (stream == nullptr) return;
    stream->routeFlag(routeFlag());
    stream->encode();
    const int known = remoteVersion();
    const int peer_version = known == -1 ? CurrentVersion : known;
    // Each step runs only if the one before it succeeded, so the first failure ends the exchange
    // with no acknowledgement to judge. The order is the record's layout and must match what the
    // receiver reads.
    bool ok = txStepId();
    if (ok && peer_version > 232) ok = txOldestVersion();
    if (ok) ok = txStatusList();
    if (ok) ok = txEndOfRecord();
    if (ok) ok = rxAck();
    if (!ok) return;
    dprintfx(D_COMMAND | D_DAEMON, "%s: Acknowledgement(%d) received from %s for step(%s).\n", msg_prefix, ack,
             queueMachineName(), step_id.data());
    if (ack >= 0) return;
    // When the schedd itself was the receiver there is nobody further to turn to, so an unknown
    // step is only logged.
    if (destination() == QV_XactSchedd) {
        dprintfx(D_ALWAYS, "%s: Schedd(%s) does not recognize step(%s).\n", msg_prefix, queueMachineName(),
                 step_id.data());
        return;
    }
    // False means that the schedd's name was empty or its machine was not found; nothing has been
    // queued then.
    if (HierarchicalAcctFailOutboundTransaction::resend(*this))
        dprintfx(D_ALWAYS, "%s: Startd(%s) does not recognize step(%s). Sending accounting to schedd(%s)\n",
                 msg_prefix, queueMachineName(), step_id.data(), schedd_node.data());
    else
        dprintfx(D_ALWAYS, "%s: Failed because schedd(%s) could not be located\n", msg_prefix, schedd_node.data());
}

// Never retries the same receiver: one failure hands the accounting over to the schedd, whose
// transaction does its own retrying.
int HierarchicalAcctOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "%s: HierarchicalAcctOutboundTransaction failed.\n", msg_prefix);
    dprintfx(D_DAEMON, "%s: Failed to send accting to startd(%s) will send to schedd(%s)\n", msg_prefix,
             queueMachineName(), schedd_node.data());
    if (!HierarchicalAcctFailOutboundTransaction::resend(*this))
        dprintfx(D_ALWAYS, "%s: Failed because schedd(%s) could not be located\n", msg_prefix, schedd_node.data());
    // This transaction is given up whether or not the handover worked, as the new one carries its
    // own status list.
    return REMOVE;
}
