/*
 * Issues a user's credential bound to a source and a destination host, carries it in wire form,
 * and checks it on arrival. Decoding from a buffer and receiving from a transport share readAll,
 * which sees its source only through Reader; it must match encode field for field. Parsing proves
 * nothing but the form: the receiver still has to call verify, which recomputes the MAC with the
 * same computeMac that issue used and then tests time, hosts and reuse.
 */
#include "security/UserCredential.h"

#include <cstring>

#include "security/ClusterSecret.h"
#include "security/HandshakeTransport.h"
#include "security/Handshake.h"
#include "security/HmacSha256.h"
#include "security/ReplayCache.h"
#include "security/SecureRandom.h"
#include "util/HostName.h"

namespace {

void putU32(std::vector<unsigned char>& o, uint32_t v) {
    o.push_back(static_cast<unsigned char>(v >> 24));
    o.push_back(static_cast<unsigned char>(v >> 16));
    o.push_back(static_cast<unsigned char>(v >> 8));
    o.push_back(static_cast<unsigned char>(v));
}

// Pads to a multiple of four counted from the start of o, which works because everything put in
// earlier is itself a multiple of four. "abcde" takes 4 length bytes, 5 characters and 3 zeros, 12
// in all.
void putText(std::vector<unsigned char>& o, const std::string& s) {
    putU32(o, static_cast<uint32_t>(s.size()));
    o.insert(o.end(), s.begin(), s.end());
    while (o.size() % 4) o.push_back(0);
}

uint32_t getU32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads from a buffer or from a transport alike.
class Reader {
public:
    virtual ~Reader() = default;
    // Implementations deliver exactly n bytes or return false.
    virtual bool take(unsigned char* p, size_t n) = 0;

    bool u32(uint32_t& v) {
        unsigned char b[4];
        if (!take(b, 4)) return false;
        v = getU32(b);
        return true;
    }
    bool text(std::string& s) {
        uint32_t len;
        // The length comes from the peer, so it is bounded before it sizes a read into the fixed
        // buffer.
        if (!u32(len) || len > UserCredential::MaxText) return false;
        // Rounds up to the padded size: 5 becomes 8, and the largest length, 255, becomes 256,
        // which fits in the 259 bytes of buf.
        size_t padded = (len + 3u) & ~size_t(3);
        unsigned char buf[UserCredential::MaxText + 4];
        if (padded && !take(buf, padded)) return false;
        s.assign(reinterpret_cast<const char*>(buf), len);
        return true;
    }
};

class BufferReader : public Reader {
public:
    BufferReader(const unsigned char* p, size_t n) : p(p), n(n) {}
    bool take(unsigned char* out, size_t k) override {
        // Written as a subtraction because pos never exceeds n, whereas pos + k could wrap around.
        if (k > n - pos) return false;
        std::memcpy(out, p + pos, k);
        pos += k;
        return true;
    }
    bool atEnd() const { return pos == n; }

private:
    const unsigned char* p;
    size_t n;
    size_t pos = 0;
};

class TransportReader : public Reader {
public:
    explicit TransportReader(HandshakeTransport& t) : t(t) {}
    bool take(unsigned char* out, size_t k) override { return t.read(out, k); }

private:
    HandshakeTransport& t;
};

bool readAll(Reader& r, UserCredential& c) {
    uint32_t hi, lo;
    // Short-circuit evaluation reads the fields strictly in wire order and stops at the first
    // failure.
    if (!r.u32(c.uid) || !r.u32(c.gid) || !r.u32(hi) || !r.u32(lo)) return false;
    c.time = static_cast<int64_t>((uint64_t(hi) << 32) | lo);
    return r.take(c.nonce, UserCredential::NonceSize) && r.text(c.userName) && r.text(c.host) &&
           r.text(c.destination) && r.take(c.mac, UserCredential::MacSize);
}

}  // namespace

const char* UserCredential::resultText(Result r) {
    switch (r) {
        case Ok: return "authenticated";
        case Malformed: return "the credential is malformed";
        case BadMac: return "the credential's MAC does not match the cluster secret";
        case Expired: return "the credential has expired or is not yet valid";
        case WrongHost: return "the credential was issued for another host than the connection comes from";
        case WrongDestination: return "the credential is meant for another host";
        case Replayed: return "the credential was used before";
        case NoSecret: return "no cluster secret is loaded";
    }
    return "unknown credential result";
}

// Covers every field except mac itself. Texts go in with their length but without the wire form's
// padding, so the MAC input is not the encoded buffer. On failure out is left untouched.
bool UserCredential::computeMac(const ClusterSecret& s, unsigned char* out) const {
    if (s.empty()) return false;
    HmacSha256 m(s.data(), s.size());
    m.field("quarv-credential")
        .u32(uid)
        .u32(gid)
        .u64(static_cast<uint64_t>(time))
        .raw(nonce, NonceSize)
        .field(userName)
        .field(host)
        .field(destination);
    HmacSha256::Digest d;
    if (!m.finish(d)) return false;
    std::memcpy(out, d.data(), MacSize);
    return true;
}

bool UserCredential::issue(const ClusterSecret& s, uid_t u, gid_t g, const std::string& name,
                           const std::string& fromHost, const std::string& toHost, time_t now) {
    // The same limit that text applies when reading, so a credential issued here is not refused
    // for its length.
    if (name.size() > MaxText || fromHost.size() > MaxText || toHost.size() > MaxText) return false;
    uid = static_cast<uint32_t>(u);
    gid = static_cast<uint32_t>(g);
    time = static_cast<int64_t>(now);
    userName = name;
    host = fromHost;
    destination = toHost;
    // The nonce must be drawn before the MAC is computed, since the MAC covers it.
    if (!secureRandom(nonce, NonceSize)) return false;
    return computeMac(s, mac);
}

void UserCredential::encode(std::vector<unsigned char>& out) const {
    out.clear();
    putU32(out, uid);
    putU32(out, gid);
    putU32(out, static_cast<uint32_t>(static_cast<uint64_t>(time) >> 32));
    putU32(out, static_cast<uint32_t>(static_cast<uint64_t>(time)));
    out.insert(out.end(), nonce, nonce + NonceSize);
    putText(out, userName);
    putText(out, host);
    putText(out, destination);
    out.insert(out.end(), mac, mac + MacSize);
}

UserCredential::Result UserCredential::decode(const unsigned char* p, size_t n, UserCredential& out) {
    out = UserCredential();
    BufferReader r(p, n);
    // Bytes left over are refused as well as missing ones. Clearing out keeps half-read fields
    // from reaching the caller.
    if (!p || !readAll(r, out) || !r.atEnd()) {
        out = UserCredential();
        return Malformed;
    }
    return Ok;
}

bool UserCredential::send(HandshakeTransport& t) const {
    std::vector<unsigned char> bytes;
    encode(bytes);
    return t.writeInt(Handshake::ModeUserCredential) && t.write(bytes.data(), bytes.size());
}

// Expects the mode integer that send writes first to have been read already. A failed read leaves
// the object cleared, not partly filled.
UserCredential::Result UserCredential::receive(HandshakeTransport& t) {
    *this = UserCredential();
    TransportReader r(t);
    if (!readAll(r, *this)) {
        *this = UserCredential();
        return Malformed;
    }
    return Ok;
}

// The MAC is tested first, so the later tests work on values the secret vouches for. The cache
// comes last because admit records the nonce: a credential refused for its time or host does not
// use it up.
UserCredential::Result UserCredential::verify(const ClusterSecret& s, ReplayCache& cache, const char* peerHost,
                                              const char* myHost, time_t now) const {
    unsigned char expect[MacSize];
    if (!computeMac(s, expect)) return NoSecret;
    if (!HmacSha256::equal(expect, mac, MacSize)) return BadMac;
    int64_t age = static_cast<int64_t>(now) - time;
    // Both ends are included: a credential of time 1000 passes from now = 940 to now = 1060.
    if (age > Lifetime || age < -Lifetime) return Expired;
    // An empty or null name counts as a mismatch and never reaches nameCompare.
    if (host.empty() || !peerHost || nameCompare(host.c_str(), peerHost) != 0) return WrongHost;
    if (destination.empty() || !myHost || nameCompare(destination.c_str(), myHost) != 0) return WrongDestination;
    ReplayCache::Key key;
    std::memcpy(key.data(), nonce, key.size());
    // The expiry is the last second at which the time test passes. For time 1000 that is 1060, and
    // the cache drops an entry only once now is beyond it, so no gap opens for a second use.
    if (!cache.admit(key, static_cast<time_t>(time + Lifetime), now)) return Replayed;
    return Ok;
}
