/*
 * Sends the common head, then the completion code, then lets finish end the exchange; a failure
 * stops the sequence there.
 */
#include "schedd/CMCompletionOutboundTransaction.h"

#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

CMCompletionOutboundTransaction::CMCompletionOutboundTransaction(ScheddStep* ss, int command, int c)
    : JobStatusOutboundTransaction(ss, command), completion(c) {}

void CMCompletionOutboundTransaction::do_command() {
    const char* prefix = "CMCompletionOutTx";
    if (!sendHead(prefix)) return;
    // A failed route leaves status_ at zero, and finish is not reached.
    if (!(status_ = stream->route(completion))) {
        dprintfx(D_ALWAYS, "%s: Cannot send completion, %d, for step id %s to central manager. Will retry.\n", prefix,
                 completion, sid.c_str());
        return;
    }
    finish(prefix);
}
