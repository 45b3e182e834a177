/*
 * Delivers one checkpoint update and counts it as taken only when the peer answers exactly 1. Any
 * other outcome sets the status to 0, and reInit then decides between another try and giving up.
 */
#include "schedd/RemoteCkptUpdateOutboundTransaction.h"

#include "api/common/CkptUpdateData.h"
#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData* data, int retryLimit)
    : OutboundTransAction(RemoteCkptUpdateCmd, SockStream), _data(data), _retry_limit(retryLimit) {
    // Held until the destructor, so the update stays alive across all retries.
    _data->get_ref(nullptr);
}

RemoteCkptUpdateOutboundTransaction::~RemoteCkptUpdateOutboundTransaction() { _data->rel_ref(nullptr); }

void RemoteCkptUpdateOutboundTransaction::do_command() {
    if (stream == nullptr) {
        setStatus(0);
        return;
    }
    stream->encode();
    Element* e = _data;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) {
        setStatus(0);
        return;
    }
    int ack = 0;
    if (!receive_ack(ack) || ack != 1) {
        dprintfx(D_ALWAYS, "%s: The schedd did not take checkpoint update %s for step %s.\n", dprintf_command(),
                 _data->eventName(), _data->stepId.data());
        setStatus(0);
    }
}

int RemoteCkptUpdateOutboundTransaction::reInit(int) {
    // A negative limit never ends the retries. With a limit of 2, counts 0 and 1 give RETRY and
    // count 2 gives DEQUEUE, which is three tries, hence the + 1 in the log line.
    if (_retry_limit >= 0 && _retry_count >= _retry_limit) {
        dprintfx(D_ALWAYS, "%s: Checkpoint update %s for step %s given up after %d tries.\n", dprintf_command(),
                 _data->eventName(), _data->stepId.data(), _retry_count + 1);
        return DEQUEUE;
    }
    ++_retry_count;
    return RETRY;
}
