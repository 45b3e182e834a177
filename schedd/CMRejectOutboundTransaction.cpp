/*
 * Sends the common head, the rejecting machine's name and the closing part in that order, stopping
 * at the first failure.
 */
#include "schedd/CMRejectOutboundTransaction.h"

#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

// The name is copied into the transaction, so the caller's string need not outlive it.
CMRejectOutboundTransaction::CMRejectOutboundTransaction(ScheddStep* ss, int command, const string& machine)
    : JobStatusOutboundTransaction(ss, command), rejectMach(machine) {}

void CMRejectOutboundTransaction::do_command() {
    const char* prefix = "CMRejectOutTx";
    if (!sendHead(prefix)) return;
    if (!(status_ = stream->route(rejectMach))) {
        dprintfx(D_ALWAYS, "%s: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n", prefix,
                 rejectMach.c_str(), sid.c_str());
        return;
    }
    finish(prefix);
}
