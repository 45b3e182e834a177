#include "schedd/ControlAccountingCommand.h"

#include "schedd/RkDaemon.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

ControlAccountingCommand::~ControlAccountingCommand() = default;

void ControlAccountingCommand::do_command() {
    dprintfx(0x20000000000ULL, "@@@ ControlAccounting\\n");
    stream->decode();
    Element* e = nullptr;
    status_ = Element::route_decode(*stream, e);
    if (!status_ || e == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for ControlAccountingCommand", __PRETTY_FUNCTION__);
        if (e) Element::discard(e);
        status_ = 0;
        return;
    }
    stream->skiprecord();
    int value = 0;
    RkDaemon* d = RkDaemon::theRkDaemon;
    if (e->sub_type() == QV_IntegerType && e->to_int(value) && d != nullptr) {
        if (value != 0) {
            d->processFlags(d->processFlags() | RkDaemon::KeepJobHistory);
            dprintfx(D_ALWAYS, "Request received to resume accounting\n");
        } else {
            d->clearProcessFlag(RkDaemon::KeepJobHistory);
            dprintfx(D_ALWAYS, "Request received to disable accounting\n");
        }
    }
    status_ = send_ack(1);
    Element::discard(e);
}
