#pragma once
// A record stream over a datagram socket: each record goes out as one
// datagram (to the peer address, or to the socket's connected peer when
// there is none) and each record read is one datagram, whose sender becomes
// the peer address. Every datagram passes DatagramSecurity on its way out
// and in.
#include <vector>

#include "sdo/stream/QvStream.h"

class DatagramStream : public QvStream {
public:
    // Takes ownership of conn; peer may be null. Time-out in seconds (0: the
    // framework's default).
    DatagramStream(FileDesc* conn, const sockaddr* peer, socklen_t peerlen, int timeout);

    int recvfrom(void* buf, unsigned len) override;
    int sendto(void* buf, unsigned len) override;

    // Forgets the datagram being read (and whatever is left of it): the next
    // read takes a new one.
    void nextDatagram();
    // Whether a datagram was taken since nextDatagram.
    bool received() const { return received_; }
    // What the last datagram taken was: its length on the wire, whether it
    // was longer than a record may be, and whether DatagramSecurity refused
    // it (already logged).
    size_t datagramLength() const { return datagram_length_; }
    bool datagramCut() const { return datagram_cut_; }
    // True when the datagram was not exactly one whole record.
    bool badFraming() const { return bad_framing_; }
    bool refused() const { return refused_; }
    // True while a record has been started and not yet ended.
    bool recordPending() const { return outputBuffered(); }

    // The text that names the peer address in messages.
    string peerText() const;

private:
    std::vector<unsigned char> raw_;
    bool received_ = false;
    size_t datagram_length_ = 0;
    bool datagram_cut_ = false;
    bool bad_framing_ = false;
    bool refused_ = false;
};
