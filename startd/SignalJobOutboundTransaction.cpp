/*
 * Sends a signal order to a starter as one record of five fields and reads no answer. A missing
 * stream or a failed write clears status_, and reInit counts the remaining tries down.
 */
#include "startd/SignalJobOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdReInit.h"
#include "util/dprintf.h"

// The signal is copied out of sig, so the caller's int need not outlast the call. signal_flag
// tells a real signal 0 from no signal at all.
SignalJobOutboundTransaction::SignalJobOutboundTransaction(int* sig, const string& id, int cmd, int ok)
    : OutboundTransAction(SignalJobCmd, SockStream),
      signal_to_starter(sig != nullptr ? *sig : 0),
      step_id(id),
      command(cmd),
      kill_OK(ok),
      signal_flag(sig != nullptr ? 1 : 0) {}

SignalJobOutboundTransaction::~SignalJobOutboundTransaction() = default;

void SignalJobOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!(stream->route(signal_to_starter) && stream->route(step_id) && stream->route(command) &&
          stream->route(kill_OK) && stream->route(signal_flag) && stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "Cannot send signal command data to starter\n");
        status_ = 0;
    }
}

int SignalJobOutboundTransaction::reInit(int) { return StartdReInit::countdown(_retries_left); }
