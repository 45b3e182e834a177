#include "api/common/CkptUpdateOutboundTransaction.h"

#include "api/common/CkptUpdateData.h"
#include "fwork/AllCommands.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data, int retryLimit, Receiver to)
    : UpdateOutboundTransaction(to == RemoteSchedd ? RemoteCkptUpdateCmd : CkptUpdateCmd, retryLimit),
      _data(data),
      _to(to) {
    _data->get_ref(nullptr);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() { _data->rel_ref(nullptr); }

void CkptUpdateOutboundTransaction::do_command() {
    if (!sendRecord(_data)) return;
    int ack = 0;
    if (_to == RemoteSchedd) {
        if (!receive_ack(ack) || ack != 1) {
            dprintfx(D_ALWAYS, "%s: The schedd did not take checkpoint update %s for step %s.\n", dprintf_command(),
                     _data->eventName(), _data->stepId.data());
            setStatus(0);
        }
        return;
    }
    if (_data->event != CkptUpdateData::CKPT_REQUEST) return;
    // The update went out: without an answer the request stands refused,
    // and it is not sent again.
    if (!receive_ack(ack)) {
        dprintfx(D_ALWAYS, "%s: No answer to the checkpoint request for step %s.\n", dprintf_command(),
                 _data->stepId.data());
        ack = 0;
    }
    _data->okayToCkpt = ack == 1 ? 1 : 0;
}

int CkptUpdateOutboundTransaction::reInit(int) {
    return retryOrGiveUp("Checkpoint", _data->eventName(), _data->stepId.data());
}
