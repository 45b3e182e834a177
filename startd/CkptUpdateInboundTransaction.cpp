/*
 * Reads one checkpoint update into the caller's object and moves past its record. A decode that
 * hands back another element counts as failure; that stray is discarded, while d stays the
 * caller's.
 */
#include "startd/CkptUpdateInboundTransaction.h"

#include "api/common/CkptUpdateData.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

CkptUpdateInboundTransaction::~CkptUpdateInboundTransaction() = default;

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData* d) {
    stream->decode();
    Element* e = d;
    if (!Element::route_decode(*stream, e) || e != d) {
        if (e != nullptr && e != d) Element::discard(e);
        dprintfx(D_ALWAYS, "%s: Cannot receive checkpoint update.\n", dprintf_command());
        status_ = 0;
        return -1;
    }
    stream->skiprecord();
    return 0;
}
