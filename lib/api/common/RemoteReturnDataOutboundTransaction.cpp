/*
 * Sends one return data object and waits for the receiver's int. do_command makes one delivery
 * attempt and records the outcome, and reInit decides from it whether the transaction is queued
 * again or dropped. Both look at answer_, which stays -1 until an answer has been read.
 */
#include "api/common/RemoteReturnDataOutboundTransaction.h"

#include "api/common/ReturnData.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData* data)
    : OutboundTransAction(RemoteReturnCmd, SockStream), data_(data) {
    // Held until the destructor, so the data outlives the retries even if the caller lets go of
    // it.
    data_->get_ref("RemoteReturnDataOutboundTransaction");
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction() {
    data_->rel_ref("RemoteReturnDataOutboundTransaction");
}

void RemoteReturnDataOutboundTransaction::do_command() {
    // Delivered once: a retry after the answer would show the data twice.
    if (answer_ >= 0) return;
    stream->encode();
    Element* e = data_;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) {
        status_ = 0;
        return;
    }
    int ack = 0;
    status_ = receive_ack(ack);
    // Any answer read ends the retries, a 0 for undecodable data included.
    if (status_) answer_ = ack;
}

int RemoteReturnDataOutboundTransaction::reInit(int attempt) {
    if (answer_ >= 0) return DEQUEUE;
    // With RetryMax 3, attempts 1 to 3 are retried and attempt 4 gives up.
    if (attempt <= RetryMax) return RETRY;
    Machine* m = peerMachine();
    dprintfx(D_ALWAYS, "(MUSTER) RemoteReturnDataOutboundTransaction: Return data for port %d could not be delivered to %s "
                       "after %d tries; it is given up.\n",
             data_->getSocketPort(), m != nullptr ? m->name().c_str() : "an unknown host", attempt);
    return DEQUEUE;
}
