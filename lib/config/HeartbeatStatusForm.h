#pragma once
// The machine form of a region manager's heartbeat status (command 206), as
// the region manager writes it and the resource manager reads it.
//
// The buffer (one XDR counted byte string on the connection) holds an XDR
// int machine count n, then n times an XDR string machine name and that
// machine's object. The object carries only the machine's name, its
// heartbeat status and its adapter list; each adapter only its name, its
// interface name and network type, its IPv4 and IPv6 addresses and netmasks
// and its heartbeat status (an aggregate's managed adapters likewise). The
// buffer is written and read with the route word RouteWord, which is what
// lets the machine's heartbeat status travel at all.
//
// Whoever writes or reads the objects runs as a transaction whose
// specificationVector() is specifications(): object routing then takes only
// the form's attributes, so a reader also ignores anything else a sender put
// in the buffer.
#include <vector>

#include "sdo/stream/RouteFlag.h"
#include "util/SimpleVector.h"

class QvMachine;
class QvStream;
struct datum;

namespace HeartbeatStatusForm {
// Source region manager 11, destination resource manager 12, command 206.
constexpr RouteFlag_t RouteWord = 0xBC0000CEu;

// The attribute numbers the form carries (the list lives as long as the
// process).
SimpleVector<int>* specifications();

// Writes the whole buffer for these machines into out (emptied first), on
// the calling thread as a transaction of the form; the caller holds each
// machine's lock or otherwise keeps it still. 1 on success; on failure, and
// on a thread that is not one of the framework's, 0 with out left empty.
int encode(const std::vector<QvMachine*>& machines, datum& out);
// One machine's entry (its name, then its object in the form) on s, whose
// route word the caller set to RouteWord; the same thread rule as encode.
int encodeEntry(QvStream& s, QvMachine& m);
}  // namespace HeartbeatStatusForm
