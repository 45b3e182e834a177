#pragma once
// The framework's stream: a record stream that also routes objects.
#include <ctime>

#include "sdo/stream/NetRecordStream.h"

class Element;
class GenericVector;

class QvStream : public NetRecordStream {
public:
    // Same sinks as NetRecordStream; a new stream's idle state is 0.
    QvStream(FileDesc* conn, int timeout) : NetRecordStream(conn, timeout) {}
    QvStream(FileDesc* conn, int timeout, unsigned sendsize, unsigned recvsize)
        : NetRecordStream(conn, timeout, sendsize, recvsize) {}
    QvStream(FileDesc* conn, const sockaddr* peer, socklen_t peerlen, int timeout)
        : NetRecordStream(conn, peer, peerlen, timeout) {}
    QvStream(datum* buffer, xdr_op op) : NetRecordStream(buffer, op) {}

    unsigned int idleState() const { return idle_state_; }
    void idleState(unsigned int s) { idle_state_ = s; }

    using NetStream::route;
    // A 64-bit time as one XDR int: encoding clamps it to 32 bits, decoding
    // sign-extends (so -1 stays -1); XDR_FREE does nothing.
    int route32(time_t& t);
    // A vector in the stream's direction (its own route).
    int route(GenericVector& v);
    // An object in the stream's direction; defined with the data objects.
    int route(Element* const& e);

private:
    unsigned int idle_state_ = 0;
};
