/*
 * Sends a step id as one record and expects no answer; reInit counts the failed attempts and
 * remoteVersion fills in for a version that is not known.
 */
#include "startd/AlertNTBLSourcesOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "sdo/Context.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

AlertNTBLSourcesOutboundTransaction::AlertNTBLSourcesOutboundTransaction(const string& id)
    : OutboundTransAction(NTBLAlertCmd, SockStream), step_id(id) {}

AlertNTBLSourcesOutboundTransaction::~AlertNTBLSourcesOutboundTransaction() = default;

void AlertNTBLSourcesOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    // A peer at 219 or below gets an empty record, just the end of record without the id.
    if (remoteVersion() > 219) {
        status_ = stream->route(step_id);
        if (!status_) {
            dprintfx(D_ALWAYS, "AlertNTBLSoucres: Cannot send Step id %s.\n", step_id.data());
            return;
        }
    }
    status_ = stream->endofrecord(1);
    if (!status_)
        dprintfx(D_ALWAYS, "AlertNTBLSoucres: Cannot send end of record for step %s.\n", step_id.data());
}

int AlertNTBLSourcesOutboundTransaction::reInit(int) {
    ++retry_count;
    // The count is raised before the test: with retry_max at 3, the first two calls give RETRY and
    // the third gives DEQUEUE.
    return retry_count < retry_max ? RETRY : DEQUEUE;
}

int AlertNTBLSourcesOutboundTransaction::remoteVersion() {
    const int v = OutboundTransAction::remoteVersion();
    return v < 0 ? Context::CurrentVersion : v;
}
