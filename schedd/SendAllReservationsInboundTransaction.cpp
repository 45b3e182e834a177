#include "schedd/SendAllReservationsInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

SendAllReservationsInboundTransaction::~SendAllReservationsInboundTransaction() = default;

void SendAllReservationsInboundTransaction::log_trans_start() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d != nullptr) d->drainNegotiator();
    InboundCmTransAction::log_trans_start();
}

void SendAllReservationsInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ SEND_ALL_RESERVATIONS from CM\n");
    dprintfx(D_DAEMON | D_RESERVATION, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    stream->decode();
    if (!stream->skiprecord()) {
        dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
        status_ = 0;
        return;
    }
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    stream->encode();
    status_ = d != nullptr ? d->syncReservations(*stream) : 0;
}
