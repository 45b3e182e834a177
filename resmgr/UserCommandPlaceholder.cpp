/*
 * Sends the integer that closes a query's answer, then the end of record, which is attempted even
 * after a failed integer; only both together give 1.
 */
#include "resmgr/UserCommandPlaceholder.h"

#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

int UserCommand::send_ending_integer() {
    Element* e = Element::allocate_int(ending_integer());
    int routed = stream->route(e);
    if (!routed) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    int ended = stream->endofrecord(TRUE);
    if (!ended) dprintfx(D_ALWAYS, "Cannot send end of record\n");
    e->deallocate();
    return routed && ended ? 1 : 0;
}
