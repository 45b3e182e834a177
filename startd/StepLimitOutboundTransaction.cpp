/*
 * Sends one record with the step id and the limit type, then waits for the peer's int, which stays
 * readable through ackValue(). A failure at any of these steps sets status_ to 0 and ends the run.
 */
#include "startd/StepLimitOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int type, const string& id)
    : OutboundTransAction(StepLimitCmd, SockStream), limit_type(type), step_id(id) {}

StepLimitOutboundTransaction::~StepLimitOutboundTransaction() = default;

void StepLimitOutboundTransaction::do_command() {
    const char* to = peerMachine() != nullptr ? peerMachine()->name().data() : "";
    dprintfx(D_FILTER, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", getCommand(),
             limit_type == 2 ? "Hard Wall Clock" : "Soft Wall Clock", step_id.data(), to);
    if (stream == nullptr || getStatus() == 0) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", to);
        status_ = 0;
        return;
    }
    stream->encode();
    if (!(stream->route(step_id) && stream->route(limit_type) && stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", to);
        status_ = 0;
        return;
    }
    // A run that got its record out starts again from -1, so an int left by an earlier run is not
    // taken for this one's answer.
    ack = -1;
    if (!receive_ack(ack)) {
        dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", to);
        status_ = 0;
    }
}
