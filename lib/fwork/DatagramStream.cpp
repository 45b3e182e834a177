#include "fwork/DatagramStream.h"

#include <cstring>

#include "fwork/DatagramSecurity.h"
#include "fwork/HostResolver.h"

namespace {

// Room for what a security layer adds to a record of the largest size.
constexpr size_t kTrailerRoom = 4096;

// True when p holds exactly one record: fragments that end with the last one
// and nothing after it.
bool one_record(const unsigned char* p, size_t n) {
    size_t pos = 0;
    for (;;) {
        if (n - pos < 4) return false;
        uint32_t mark =
            (uint32_t(p[pos]) << 24) | (uint32_t(p[pos + 1]) << 16) | (uint32_t(p[pos + 2]) << 8) | p[pos + 3];
        size_t len = mark & 0x7FFFFFFFu;
        pos += 4;
        if (len > n - pos) return false;
        pos += len;
        if (mark & 0x80000000u) return pos == n;
    }
}

}  // namespace

DatagramStream::DatagramStream(FileDesc* conn, const sockaddr* peer, socklen_t peerlen, int timeout)
    : QvStream(conn, peer, peerlen, timeout) {}

string DatagramStream::peerText() const {
    if (peerAddressLength() == 0 || peerAddress()->sa_family == AF_UNIX) return string("a local socket");
    return HostResolver::numeric(peerAddress(), peerAddressLength());
}

int DatagramStream::recvfrom(void* buf, unsigned len) {
    FileDesc* conn = connection();
    if (conn == nullptr) return -1;
    // One byte more than fits tells a datagram that was cut apart.
    if (raw_.size() != len + kTrailerRoom + 1) raw_.resize(len + kTrailerRoom + 1);
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    int n = conn->recvfrom(raw_.data(), static_cast<unsigned>(raw_.size()), 0, reinterpret_cast<sockaddr*>(&from),
                           &fromlen, readTimeout());
    if (n < 0) return -1;
    setPeerAddress(reinterpret_cast<sockaddr*>(&from), fromlen);
    received_ = true;
    datagram_length_ = static_cast<size_t>(n);
    datagram_cut_ = static_cast<size_t>(n) == raw_.size();
    size_t payload = static_cast<size_t>(n);
    if (!datagram_cut_ && DatagramSecurity::open(raw_.data(), payload, payload, peerText().data()) != 0) {
        refused_ = true;
        return -1;
    }
    if (datagram_cut_ || payload > len) {
        // Longer than a record may be: the reader sees a cut datagram.
        datagram_cut_ = true;
        std::memcpy(buf, raw_.data(), len);
        return static_cast<int>(len);
    }
    if (!one_record(raw_.data(), payload)) {
        bad_framing_ = true;
        return -1;
    }
    std::memcpy(buf, raw_.data(), payload);
    return static_cast<int>(payload);
}

int DatagramStream::sendto(void* buf, unsigned len) {
    if (connection() == nullptr) return -1;
    if (!DatagramSecurity::active()) return QvStream::sendto(buf, len);
    std::vector<unsigned char> sealed;
    if (DatagramSecurity::seal(buf, len, sealed) != 0) return -1;
    int n = QvStream::sendto(sealed.data(), static_cast<unsigned>(sealed.size()));
    return n == static_cast<int>(sealed.size()) ? static_cast<int>(len) : -1;
}

void DatagramStream::nextDatagram() {
    decode();
    skiprecord();
    received_ = false;
    datagram_length_ = 0;
    datagram_cut_ = false;
    bad_framing_ = false;
    refused_ = false;
}
