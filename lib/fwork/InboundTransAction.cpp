/*
 * Supplies the base behaviour of inbound transactions: it captures a local peer's credentials at
 * construction, gives the defaults that subclasses override, and sends the integer answer.
 */
#include "fwork/InboundTransAction.h"

#include "fwork/ConnectionStream.h"
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"

InboundTransAction::InboundTransAction(QvStream& s, Machine* m)
    : TransAction(1), stream(&s), machine(m), peer_uid_(static_cast<uid_t>(-1)), peer_gid_(static_cast<gid_t>(-1)) {
    if (auto* cs = dynamic_cast<ConnectionStream*>(&s); cs && cs->isLocal()) {
        peer_uid_ = cs->peerUid();
        peer_gid_ = cs->peerGid();
    }
}

InboundTransAction::~InboundTransAction() = default;

int InboundTransAction::enableRoute(Element*) { return 1; }

int InboundTransAction::remoteVersion() { return machine ? machine->getLastKnownVersion() : CurrentVersion; }

RouteFlag_t InboundTransAction::routeFlag() { return stream ? stream->routeFlag() : 0; }

int InboundTransAction::commandFilter() { return 0; }

int InboundTransAction::validateFailure() {
    status_ = 1;
    return 1;
}

// The request was decoded from this same stream, so it must be switched to encoding first. A
// result of 0 means the answer failed, and callers may store it as their status.
int InboundTransAction::send_ack(int ack) {
    stream->encode();
    if (!xdr_int(stream->xdrs(), &ack)) return 0;
    return stream->endofrecord(TRUE);
}
