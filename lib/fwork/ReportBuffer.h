#pragma once
// The counted byte buffer of a daemon report: received whole from the
// connection, handed to a local transaction, released by it.
struct datum;
class Machine;
class QvStream;

namespace ReportBuffer {
// A new buffer holding the next counted byte string of s, or null when it
// did not arrive whole; failure_format (one %s, the peer's name) is logged
// under D_ALWAYS then.
datum* receive(QvStream& s, Machine* peer, const char* failure_format);
// Gives the bytes back through a memory stream over the buffer (XDR_FREE);
// the pair stays.
void releaseBytes(datum* d);
// Bytes and pair; null does nothing.
void discard(datum* d);
}  // namespace ReportBuffer
