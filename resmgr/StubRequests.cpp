/*
 * Small helpers for answering or passing over a request, used where a transaction does not read
 * its record itself.
 */
#include "resmgr/StubRequests.h"

#include "fwork/Machine.h"
#include "fwork/UserCommand.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace StubRequests {

void logCommand(const char* what, Machine* peer) {
    dprintfx(D_COMMAND, "@@@ %s from %s\n", what, peer ? peer->name().data() : "an unknown peer");
}

int skipRequest(QvStream& s) {
    s.decode();
    return s.skiprecord() ? 1 : 0;
}

// The record must be passed over before the stream turns to encoding; if that fails, nothing is
// sent and 0 is returned.
int endingIntegerOnly(UserCommand& t, QvStream& s) {
    if (!skipRequest(s)) return 0;
    s.encode();
    return t.send_ending_integer();
}

// The -1 for a missing peer is below any minimum, so a test such as "< 230" refuses it without a
// null check.
int peerVersion(Machine* peer) { return peer ? peer->getLastKnownVersion() : -1; }

}  // namespace StubRequests
