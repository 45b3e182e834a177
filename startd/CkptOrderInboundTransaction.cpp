#include "startd/CkptOrderInboundTransaction.h"

#include "api/common/CkptParms.h"
#include "api/common/CmdAuthentication.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

CkptOrderInboundTransaction::~CkptOrderInboundTransaction() = default;

int CkptOrderInboundTransaction::receiveData(CkptParms* p) {
    stream->decode();
    Element* e = p;
    if (!Element::route_decode(*stream, e) || e != p) {
        if (e != nullptr && e != p) Element::discard(e);
        dprintfx(D_ALWAYS, "%s: Cannot receive checkpoint order parameters.\n", dprintf_command());
        status_ = 0;
        return -1;
    }
    stream->skiprecord();
    // Who issued the order and whether an administrator did come only from
    // parameters a daemon sealed.
    if (checkCmdParms(*stream, p) != 0) return -1;
    return 0;
}
