#include "schedd/ControlReservationAccountingCommand.h"

#include "schedd/RkDaemon.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

ControlReservationAccountingCommand::~ControlReservationAccountingCommand() = default;

void ControlReservationAccountingCommand::do_command() {
    stream->decode();
    Element* e = nullptr;
    status_ = Element::route_decode(*stream, e);
    if (!status_ || e == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for ControlReservationAccountingCommand",
                 __PRETTY_FUNCTION__);
        if (e) Element::discard(e);
        status_ = 0;
        return;
    }
    stream->skiprecord();
    int value = 0;
    RkDaemon* d = RkDaemon::theRkDaemon;
    if (e->sub_type() == QV_IntegerType && e->to_int(value) && d != nullptr) {
        if (value != 0) {
            d->processFlags(d->processFlags() | RkDaemon::KeepReservationHistory);
            dprintfx(D_ALWAYS, "Request received to resume reservation accounting\n");
        } else {
            d->clearProcessFlag(RkDaemon::KeepReservationHistory);
            dprintfx(D_ALWAYS, "Request received to disable reservation accounting\n");
        }
    }
    status_ = send_ack(1);
    Element::discard(e);
}
