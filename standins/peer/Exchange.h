#pragma once
// What a peer's handler works with while a transaction it received runs: the
// request, and the connection to answer on or read further records from.
//
//   peer.on(PingCmd, [](Exchange& x) { x.answer(x.body().readInt() + 1); });
#include <optional>

#include "standins/peer/BodyReader.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Received.h"

class PeerStream;
class QvStream;

class Exchange {
public:
    // stream is null for a datagram: nothing can be answered.
    Exchange(PeerStream* stream, Received& request);

    const Received& request() const { return request_; }
    BodyReader body() const { return request_.reader(); }
    bool isDatagram() const { return stream_ == nullptr; }

    // One XDR int, then the record ends.
    bool answer(int ack);
    // A record with the body of r (made by Outgoing::record()).
    bool reply(const Outgoing& r);
    // The next record the sender sends (kept with the request), or none when
    // the connection failed first.
    std::optional<BodyReader> nextRecord();
    // Closes the connection at once; the peer serves nothing more on it.
    void hangUp();
    bool hungUp() const { return hung_up_; }

    // The connection's stream for anything else; null for a datagram.
    QvStream* stream();

private:
    PeerStream* stream_;
    Received& request_;
    bool hung_up_ = false;
};
