/*
 * Tells a schedd how the move of a job ended and repeats the message until it is acknowledged.
 * answered links the two methods: do_command sets it on an ack of 1, and reInit then takes the
 * transaction off the queue instead of sending again.
 */
#include "schedd/RemoveMovedJobOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
const char* peerName(const OutboundTransAction& t) {
    Machine* m = t.peerMachine();
    return m != nullptr ? m->name().c_str() : "";
}
}  // namespace

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& id, int rc)
    : OutboundTransAction(RemoveMovedJobCmd, SockStream), job_id(id), return_code(rc) {
    origin(QV_XactSchedd);
    destination(QV_XactSchedd);
}

RemoveMovedJobOutboundTransaction::~RemoveMovedJobOutboundTransaction() = default;

void RemoveMovedJobOutboundTransaction::do_command() {
    static const char* const fn = "RemoveMovedJobOutboundTransaction::do_command";
    if (answered) return;
    stream->encode();
    // Routing needs modifiable variables, so copies are sent and the members stay the same for a
    // retry.
    string id = job_id;
    int rc = return_code;
    if (!stream->route(id) || !xdr_int(stream->xdrs(), &rc) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", fn, peerName(*this));
        status_ = 0;
        return;
    }
    int ack = 0;
    if (!receive_ack(ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", fn, peerName(*this));
        status_ = 0;
        return;
    }
    // A refusal is treated like a lost connection: answered stays false and reInit may try again.
    if (ack != 1) {
        status_ = 0;
        return;
    }
    answered = true;
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
    if (answered) return DEQUEUE;
    // Failures 1 to 5 give RETRY and the sixth gives up, so there are six deliveries at most.
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "RemoveMovedJobOutboundTransaction::reInit", job_id.c_str(), peerName(*this));
    return DEQUEUE;
}
