/*
 * Sends an end of record with no body and sets status_ to 1 when that succeeds, or to 0 when it
 * fails or there is no stream.
 */
#include "startd/OpenStreamOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

OpenStreamOutboundTransaction::OpenStreamOutboundTransaction() : OutboundTransAction(PingCmd, SockStream) {}

OpenStreamOutboundTransaction::~OpenStreamOutboundTransaction() = default;

void OpenStreamOutboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ Send OpenStream to %s.\n",
             peerMachine() != nullptr ? peerMachine()->name().data() : "");
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

// The attempt number is ignored, so a failed open leaves the queue like a finished one.
int OpenStreamOutboundTransaction::reInit(int) { return DEQUEUE; }
