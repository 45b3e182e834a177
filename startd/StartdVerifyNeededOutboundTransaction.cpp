/*
 * Sends a one-integer request to the manager and waits for its reply on the same stream.
 * do_command routes the flag, ends the record and then reads the acknowledgement; the first step
 * that fails is logged, sets status_ to 0 and ends the exchange. reInit then uses the _retries
 * budget to choose between another attempt and dropping the transaction.
 */
#include "startd/StartdVerifyNeededOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
}

StartdVerifyNeededOutboundTransaction::StartdVerifyNeededOutboundTransaction(int retries)
    : OutboundTransAction(StartdVerifyNeededCmd, SockStream), _retries(retries) {
    origin(QV_XactStartd);
    destination(QV_XactResd);
}

StartdVerifyNeededOutboundTransaction::~StartdVerifyNeededOutboundTransaction() = default;

const char* StartdVerifyNeededOutboundTransaction::peerName() {
    return peerMachine() ? peerMachine()->name().data() : "the manager";
}

void StartdVerifyNeededOutboundTransaction::do_command() {
    stream->encode();
    int flag = 0;
    if (!stream->route(flag)) {
        dprintfx(D_ALWAYS, "%s: Cannot send host list flag to %s.\n", __PRETTY_FUNCTION__, peerName());
        status_ = 0;
        return;
    }
    // The request record has to be complete before the stream is used to read the answer.
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send transaction to %s.\n", __PRETTY_FUNCTION__, peerName());
        status_ = 0;
        return;
    }
    int answer = 0;
    if (!receive_ack(answer)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement from %s.\n", __PRETTY_FUNCTION__, peerName());
        status_ = 0;
        return;
    }
    dprintfx(D_DAEMON, "%s: Startd verification request has been sent to %s.\n", __PRETTY_FUNCTION__, peerName());
}

// The test sees the value before the decrement: with _retries at 3, three calls return RETRY and
// the fourth returns DEQUEUE. The argument is ignored.
int StartdVerifyNeededOutboundTransaction::reInit(int) {
    if (_retries-- > 0) {
        dprintfx(D_DAEMON, "%s: Re-trying transaction to %s.\n", __PRETTY_FUNCTION__, peerName());
        return RETRY;
    }
    dprintfx(D_ALWAYS, "%s: Maximum attempts to send transaction to %s failed. Transaction will not be retried.\n",
             __PRETTY_FUNCTION__, peerName());
    return DEQUEUE;
}
