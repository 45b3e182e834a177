/*
 * Decodes one CtlParms object from the stream and hands its first argument, as the event name, to
 * the usage recording of the startd's Starters; anything else on the stream ends the command with
 * status_ 0.
 */
#include "startd/AcctEventCommand.h"

#include "api/common/CtlParms.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

AcctEventCommand::~AcctEventCommand() = default;

void AcctEventCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ AcctEventStartd\n");
    stream->decode();
    Element* e = nullptr;
    const int ok = Element::route_decode(*stream, e);
    CtlParms* parms = ok ? dynamic_cast<CtlParms*>(e) : nullptr;
    if (parms == nullptr) {
        if (e != nullptr) Element::discard(e);
        dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
        status_ = 0;
        return;
    }
    // This hold keeps parms alive while its arguments are read; the rel_ref at the end gives it
    // back.
    parms->get_ref(__PRETTY_FUNCTION__);
    stream->skiprecord();
    if (parms->arguments.size() > 0) {
        const string name = parms->arguments[0];
        if (Startd* d = Startd::theStartd) d->Starters.job_usage(2, name.data());
    } else {
        dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
    }
    parms->rel_ref(__PRETTY_FUNCTION__);
    // A record without an event name still ends with 1; only a failed decode or an object of
    // another type gives 0.
    status_ = 1;
}
