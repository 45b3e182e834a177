/*
 * Decodes one element from the stream, applies it to the daemon's process flags and then
 * acknowledges; a derived command supplies the flag and the log texts.
 */
#include "schedd/AccountingSwitchCommand.h"

#include "schedd/RkDaemon.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

AccountingSwitchCommand::~AccountingSwitchCommand() = default;

void AccountingSwitchCommand::runSwitch(int flag, const Texts& texts) {
    stream->decode();
    Element* e = nullptr;
    status_ = Element::route_decode(*stream, e);
    if (!status_ || e == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for %s", __PRETTY_FUNCTION__, texts.className);
        if (e) Element::discard(e);
        status_ = 0;
        return;
    }
    stream->skiprecord();
    int value = 0;
    RkDaemon* d = RkDaemon::theRkDaemon;
    // Another element type, a failed conversion or a missing daemon skips the change but still
    // reaches the acknowledgement.
    if (e->sub_type() == QV_IntegerType && e->to_int(value) && d != nullptr) {
        if (value != 0) {
            d->processFlags(d->processFlags() | flag);
            dprintfx(D_ALWAYS, "%s", texts.resumed);
        } else {
            d->clearProcessFlag(flag);
            dprintfx(D_ALWAYS, "%s", texts.disabled);
        }
    }
    // From here the transaction's status is that of the acknowledgement, not of the switch.
    status_ = send_ack(1);
    Element::discard(e);
}
