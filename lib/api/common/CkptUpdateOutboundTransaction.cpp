#include "api/common/CkptUpdateOutboundTransaction.h"

#include "api/common/CkptUpdateData.h"
#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data, int retryLimit)
    : OutboundTransAction(CkptUpdateCmd, SockStream), _data(data), _retry_limit(retryLimit) {
    _data->get_ref(nullptr);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() { _data->rel_ref(nullptr); }

void CkptUpdateOutboundTransaction::do_command() {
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
    if (_data->event != CkptUpdateData::CKPT_REQUEST) return;
    // The update went out: without an answer the request stands refused,
    // and it is not sent again.
    int ack = 0;
    if (!receive_ack(ack)) {
        dprintfx(D_ALWAYS, "%s: No answer to the checkpoint request for step %s.\n", dprintf_command(),
                 _data->stepId.data());
        ack = 0;
    }
    _data->okayToCkpt = ack == 1 ? 1 : 0;
}

int CkptUpdateOutboundTransaction::reInit(int) {
    if (_retry_limit >= 0 && _retry_count >= _retry_limit) {
        dprintfx(D_ALWAYS, "%s: Checkpoint update %s for step %s given up after %d tries.\n", dprintf_command(),
                 _data->eventName(), _data->stepId.data(), _retry_count + 1);
        return DEQUEUE;
    }
    ++_retry_count;
    return RETRY;
}
