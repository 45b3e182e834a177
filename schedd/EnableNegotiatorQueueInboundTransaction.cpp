#include "schedd/EnableNegotiatorQueueInboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

EnableNegotiatorQueueInboundTransaction::~EnableNegotiatorQueueInboundTransaction() = default;

void EnableNegotiatorQueueInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ EnableNegotiatorQueue\n");
    int ack = 1;
    stream->encode();
    status_ = stream->route(ack) && stream->endofrecord(1);
    if (!status_)
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", __PRETTY_FUNCTION__,
                 machine ? machine->name().data() : "");
    if ((stream->routeFlag() & 0xFFFFFF) == RemoteEnableNegotiatorQueue) {
        // A remote cluster's queue exists only in a multicluster.
        dprintfx(D_ALWAYS, "%s: %s belongs to no remote cluster; no queue is unblocked.\n", __PRETTY_FUNCTION__,
                 machine ? machine->name().data() : "");
        return;
    }
    // The job updates share the negotiator queue.
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->unBlockNegotiator();
}
