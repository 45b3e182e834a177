/*
 * Pushes a cluster's energy settings to the central manager as a single record and bounds how
 * often a failed push is repeated. The constructor takes a reference on the cluster and the
 * destructor gives it back, so the object outlives any wait or retry in between.
 */
#include "resmgr/SendEnergyAwareInfoOutboundTransaction.h"

#include "config/QvCluster.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

SendEnergyAwareInfoOutboundTransaction::SendEnergyAwareInfoOutboundTransaction(QvCluster* cluster)
    : OutboundTransAction(Command, SockStream), _cluster(cluster) {
    // A reading replaces the cluster object while this waits on its queue.
    if (_cluster != nullptr) _cluster->get_ref(__PRETTY_FUNCTION__);
    origin(QV_XactResd);
    destination(QV_XactCM);
}

SendEnergyAwareInfoOutboundTransaction::~SendEnergyAwareInfoOutboundTransaction() {
    if (_cluster != nullptr) _cluster->rel_ref(__PRETTY_FUNCTION__);
}

void SendEnergyAwareInfoOutboundTransaction::do_command() {
    Machine* cm = peerMachine();
    // Both the machine record's version and the connection's must reach 230. On this return
    // status_ stays as it was, so nothing here reports a failure.
    if (cm == nullptr || cm->getLastKnownVersion() < MinimumVersion || remoteVersion() < MinimumVersion) return;
    if (_cluster == nullptr || stream == nullptr) return;
    dprintfx(D_FULLDEBUG, "%s: Forwarding energy aware info to CM\n", __PRETTY_FUNCTION__);
    stream->encode();
    if (!_cluster->route_energy_coeffs(*stream)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send cluster energy aware info to CM.\n", __PRETTY_FUNCTION__);
        status_ = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send endofrecord.\n", __PRETTY_FUNCTION__);
        status_ = 0;
    }
}

int SendEnergyAwareInfoOutboundTransaction::reInit(int /*attempt*/) {
    // The count starts at 3: the first two calls leave 2 and 1 and ask for a retry, the third
    // leaves 0 and drops the transaction.
    --_retries;
    return _retries > 0 ? RETRY : DEQUEUE;
}
