#include "fwork/ReportBuffer.h"

#include "fwork/Machine.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace ReportBuffer {

datum* receive(QvStream& s, Machine* peer, const char* failure_format) {
    auto* d = new datum();
    s.decode();
    // The stream bounds the read by what the record holds: a length the
    // peer made up fails here instead of allocating it.
    if (!s.route(d)) {
        dprintfx(D_ALWAYS, failure_format, peer ? peer->name().data() : "an unknown peer");
        discard(d);
        return nullptr;
    }
    return d;
}

void releaseBytes(datum* d) {
    if (d == nullptr || d->dptr == nullptr) return;
    QvStream buf(d, XDR_DECODE);
    buf.setDirection(XDR_FREE);
    buf.route(d);
}

void discard(datum* d) {
    if (d == nullptr) return;
    releaseBytes(d);
    delete d;
}

}  // namespace ReportBuffer
