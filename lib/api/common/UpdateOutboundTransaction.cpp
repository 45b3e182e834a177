/*
 * Gives update transactions one way to send a record and one way to decide on another try. A
 * failed send only sets status 0; the count rises in retryOrGiveUp alone.
 */
#include "api/common/UpdateOutboundTransaction.h"

#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

UpdateOutboundTransaction::UpdateOutboundTransaction(int command, int retryLimit)
    : OutboundTransAction(command, SockStream), _retry_limit(retryLimit) {}

bool UpdateOutboundTransaction::sendRecord(Element* e) {
    if (stream == nullptr) {
        setStatus(0);
        return false;
    }
    stream->encode();
    if (!stream->route(e) || !stream->endofrecord(TRUE)) {
        setStatus(0);
        return false;
    }
    return true;
}

int UpdateOutboundTransaction::retryOrGiveUp(const char* kind, const char* event, const char* step) {
    // With a limit of 3, the counts 0, 1 and 2 retry and the fourth call gives up, logging 4
    // tries.
    if (_retry_limit >= 0 && _retry_count >= _retry_limit) {
        dprintfx(D_ALWAYS, "%s: %s update %s for step %s given up after %d tries.\n", dprintf_command(), kind, event,
                 step, _retry_count + 1);
        return DEQUEUE;
    }
    ++_retry_count;
    return RETRY;
}
