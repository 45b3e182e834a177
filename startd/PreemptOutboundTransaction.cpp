/*
 * Sends one int to the starter as a whole record and waits for no reply. A failed send sets
 * status_ to 0, and reInit then lets StartdReInit count down the tries kept in this object.
 */
#include "startd/PreemptOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdReInit.h"
#include "util/dprintf.h"

PreemptOutboundTransaction::PreemptOutboundTransaction(int preemptable)
    : OutboundTransAction(JobPreemptCmd, SockStream), adapter_preemptable(preemptable) {}

PreemptOutboundTransaction::~PreemptOutboundTransaction() = default;

void PreemptOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    // The record is ended only if the int was written; success leaves status_ as it was.
    if (!(stream->route(adapter_preemptable) && stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "Cannot send preempt command data to starter\n");
        status_ = 0;
    }
}

int PreemptOutboundTransaction::reInit(int) { return StartdReInit::countdown(_retries_left); }
