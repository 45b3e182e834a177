/*
 * Sends one migration progress object to a master and, if asked, waits for an acknowledgement; the
 * data reference taken over at construction lasts until the destructor, so the object is still
 * there for a repeated do_command.
 */
#include "schedd/MigrateUpdateOutboundTransaction.h"

#include "fwork/RouteDaemon.h"
#include "job/MigrateUpdateData.h"
#include "sdo/stream/QvStream.h"

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(MigrateUpdateData* data, bool wantAck)
    : OutboundTransAction(Command, SockStream), _data(data), want_ack(wantAck) {
    origin(QV_XactSchedd);
    destination(QV_XactMaster);
}

MigrateUpdateOutboundTransaction::~MigrateUpdateOutboundTransaction() {
    if (_data != nullptr) _data->rel_ref("MigrateUpdateOutboundTransaction::~MigrateUpdateOutboundTransaction");
}

void MigrateUpdateOutboundTransaction::do_command() {
    if (stream == nullptr || _data == nullptr) {
        setStatus(0);
        return;
    }
    Element* e = _data;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) {
        setStatus(0);
        return;
    }
    if (want_ack) {
        int ack = 0;
        // Only a failed receive counts as an error; the value received is not examined.
        if (!receive_ack(ack)) setStatus(0);
    }
}
