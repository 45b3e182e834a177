#pragma once
// What the transactions whose work comes later do with their request: log
// the command, pass over its record and answer what the sender waits for,
// so that no peer is left waiting.
#include "fwork/InboundTransAction.h"

class UserCommand;

namespace StubRequests {
// "@@@ <what> from <peer>" under D_COMMAND.
void logCommand(const char* what, Machine* peer);
// Passes over the rest of the request record; its result.
int skipRequest(QvStream& s);
// Skips the record and sends only the ending integer; nonzero on success.
int endingIntegerOnly(UserCommand& t, QvStream& s);
// The peer's last known protocol version (-1: none known).
int peerVersion(Machine* peer);
}  // namespace StubRequests
