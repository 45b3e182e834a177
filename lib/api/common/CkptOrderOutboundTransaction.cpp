#include "api/common/CkptOrderOutboundTransaction.h"

#include "api/common/CkptParms.h"
#include "api/common/CmdAuthentication.h"
#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* p)
    : OutboundTransAction(CkptOrderCmd, SockStream), _parms(p), _retry_count(0), _retry_limit(3), _requeue(0) {
    _parms->get_ref(nullptr);
    _parms->setCmd(CkptOrderCmd);
    if (enCryptData(_parms, _parms->encryptionData()) != 0)
        dprintfx(D_ALWAYS, "%s: The checkpoint order for step %s cannot be sealed.\n", dprintf_command(),
                 _parms->stepId.data());
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() { _parms->rel_ref(nullptr); }

void CkptOrderOutboundTransaction::do_command() {
    stream->encode();
    Element* e = _parms;
    // No receiver answers a checkpoint order: the record sent is the end.
    if (!stream->route(e) || !stream->endofrecord(TRUE)) status_ = 0;
}

int CkptOrderOutboundTransaction::reInit(int) {
    if (_retry_count >= _retry_limit) {
        _parms->ckptOrderFailure();
        return DEQUEUE;
    }
    ++_retry_count;
    _requeue = 1;
    return RETRY;
}
