/*
 * Seals and opens authenticated datagrams. seal copies the payload, appends time and nonce, and
 * has datagramMac compute the MAC over all of it; open recomputes that MAC with the same function,
 * then checks age and replay. The payload is authenticated but stays readable.
 */
#include "security/DatagramAuth.h"

#include <cstring>

#include "security/ClusterSecret.h"
#include "security/ReplayCache.h"
#include "security/HmacSha256.h"
#include "security/SecureRandom.h"

namespace {

void putU64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

uint64_t getU64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// timeAndNonce must point at 16 contiguous bytes, laid out as in the trailer. Any change to the
// fields or their order must reach sender and receiver together.
bool datagramMac(const ClusterSecret& s, const unsigned char* payload, size_t n, const unsigned char* timeAndNonce,
                 HmacSha256::Digest& out) {
    HmacSha256 mac(s.data(), s.size());
    mac.field("quarv-datagram").u64(n).raw(payload, n).raw(timeAndNonce, 8 + DatagramAuth::NonceSize);
    return mac.finish(out);
}

}  // namespace

const char* DatagramAuth::resultText(Result r) {
    switch (r) {
        case Ok: return "authenticated";
        case Short: return "the datagram is too short to carry a MAC";
        case BadMac: return "the datagram's MAC does not match the cluster secret";
        case Stale: return "the datagram's time stamp is outside the replay window";
        case Replayed: return "the datagram was received before";
        case NoSecret: return "no cluster secret is loaded";
    }
    return "unknown datagram result";
}

bool DatagramAuth::seal(const ClusterSecret& s, const void* payload, size_t n, time_t now,
                        std::vector<unsigned char>& out) {
    out.clear();
    if (s.empty()) return false;
    out.resize(n + TrailerSize);
    if (n > 0) std::memcpy(out.data(), payload, n);
    unsigned char* t = out.data() + n;
    putU64(t, static_cast<uint64_t>(static_cast<int64_t>(now)));
    HmacSha256::Digest d;
    // The nonce is drawn before the MAC is computed, because the MAC covers it; || keeps that
    // order.
    if (!secureRandom(t + 8, NonceSize) || !datagramMac(s, out.data(), n, t, d)) {
        out.clear();
        return false;
    }
    std::memcpy(t + 8 + NonceSize, d.data(), d.size());
    return true;
}

DatagramAuth::Result DatagramAuth::open(const ClusterSecret& s, ReplayCache& window,
                                        const unsigned char* dgram, size_t n, time_t now, size_t& payloadLen) {
    payloadLen = 0;
    if (s.empty()) return NoSecret;
    if (!dgram || n < TrailerSize) return Short;
    size_t body = n - TrailerSize;
    const unsigned char* t = dgram + body;
    HmacSha256::Digest d;
    if (!datagramMac(s, dgram, body, t, d)) return NoSecret;
    // Nothing in the trailer is acted on before this match, so a forged datagram never reaches the
    // replay cache.
    if (!HmacSha256::equal(d.data(), t + 8 + NonceSize)) return BadMac;
    int64_t sent = static_cast<int64_t>(getU64(t));
    int64_t age = static_cast<int64_t>(now) - sent;
    // The age is negative when the sender's clock is ahead. With now 1000, a time of 1030 gives
    // -30 and passes, while 1031 is Stale.
    if (age > Window || age < -Window) return Stale;
    ReplayCache::Key key;
    std::memcpy(key.data(), t, key.size());
    // The expiry is the last second the age test accepts: a datagram sent at 1000 needs
    // remembering until 1030, and from 1031 on it is Stale anyway.
    if (!window.admit(key, static_cast<time_t>(sent + Window), now)) return Replayed;
    payloadLen = body;
    return Ok;
}
