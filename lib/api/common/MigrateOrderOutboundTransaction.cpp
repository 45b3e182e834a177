#include "api/common/MigrateOrderOutboundTransaction.h"

#include "api/common/CmdAuthentication.h"
#include "api/common/MigrateParms.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

MigrateOrderOutboundTransaction::MigrateOrderOutboundTransaction(MigrateParms* p)
    : OutboundTransAction(MigrateOrderCmd, SockStream), _parms(p), _retry_count(0), _retry_limit(3), _requeue(0) {
    _parms->get_ref(nullptr);
    _parms->setCmd(MigrateOrderCmd);
    if (enCryptData(_parms, _parms->encryptionData()) != 0)
        dprintfx(D_ALWAYS, "%s: The migration order for step %s cannot be sealed.\n", dprintf_command(),
                 _parms->stepId.data());
}

MigrateOrderOutboundTransaction::~MigrateOrderOutboundTransaction() { _parms->rel_ref(nullptr); }

void MigrateOrderOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    Element* e = _parms;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) {
        status_ = 0;
        return;
    }
    // Only a startd answers an order; the central manager and the master
    // send nothing back.
    if (destination() != QV_XactStartd) return;
    int ack = -1;
    if (!receive_ack(ack)) {
        status_ = 0;
        return;
    }
    _answer = ack;
}

int MigrateOrderOutboundTransaction::reInit(int) {
    if (_retry_count >= _retry_limit) {
        _parms->migrateOrderFailure();
        return DEQUEUE;
    }
    ++_retry_count;
    _requeue = 1;
    return RETRY;
}
