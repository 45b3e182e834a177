/*
 * Keeps the heartbeat map, moves it over a stream, works out subnets, and seals and opens the
 * heartbeat datagrams. Callers bracket their use of the map with readLock or writeLock and unLock;
 * a separate value lock covers port and interval alone. The subnet helpers share one in6_addr
 * layout for both families. Sealing and opening are static, need no map, and must agree on the
 * payload's layout.
 */
#include "config/QvAdapterHeartbeat.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "security/DatagramAuth.h"
#include "util/dprintf.h"

namespace {

// The lock's trace name; the caller's label is cut at 128 bytes.
void traceName(char (&out)[160], const char* caller) {
    std::snprintf(out, sizeof out, "qvadapterheartbeat in %.128s", caller ? caller : "");
}
}  // namespace

// One flag per thread serves every map object, so a thread must hold the lock of only one map at a
// time, and must not nest holds.
thread_local bool QvAdapterHeartbeat::shared_hold_ = false;

void QvAdapterHeartbeat::readLock(const char* caller) {
    char name[160];
    traceName(name, caller);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock %s for read\n", caller, name);
    lock_.lock_shared();
    // Set only once the lock is held; it records the kind of this thread's current hold.
    shared_hold_ = true;
    dprintfx(D_LOCK, "%s: Got %s read lock\n", caller, name);
}

void QvAdapterHeartbeat::writeLock(const char* caller) {
    char name[160];
    traceName(name, caller);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock %s for write\n", caller, name);
    lock_.lock();
    shared_hold_ = false;
    dprintfx(D_LOCK, "%s: Got %s write lock\n", caller, name);
}

void QvAdapterHeartbeat::unLock(const char* caller) {
    char name[160];
    traceName(name, caller);
    dprintfx(D_LOCK, "LOCK: %s: Releasing lock on %s\n", caller, name);
    // A std::shared_mutex must be released the way it was taken, and the caller does not say
    // which, so the flag decides.
    if (shared_hold_) {
        shared_hold_ = false;
        lock_.unlock_shared();
    } else {
        lock_.unlock();
    }
}

int routeStringPairs(QvStream& s, StringPairContainer& c) {
    std::vector<std::pair<string, string>>& v = c.container();
    // When encoding this is the count sent; when decoding, the route call below overwrites it.
    int n = static_cast<int>(v.size());
    if (!s.route(n)) return 0;
    if (s.xdrs()->x_op != XDR_DECODE) {
        for (std::pair<string, string>& p : v)
            if (!s.route(p.first) || !s.route(p.second)) return 0;
        return 1;
    }
    // A negative count is refused; a count of 0 succeeds and leaves the container as it was.
    if (n < 0) return 0;
    // Each pair is read before it is stored: the record bounds the count.
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        std::pair<string, string> p;
        if (!s.route(p.first) || !s.route(p.second)) return 0;
        // Existing pairs are kept behind the new ones: decoding A, B into a container holding X
        // gives A, B, X. Call clearEntries first to replace the map. A failure part way leaves the
        // pairs already read in place.
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at++), std::move(p));
    }
    return 1;
}

void QvAdapterHeartbeat::insertHeartbeatPair(const string& first, const string& second) {
    pairs_.container().emplace_back(first, second);
}

int QvAdapterHeartbeat::getSubnet(const char* address, const char* netmask, in6_addr* out, SocketFamily f) {
    if (address == nullptr || netmask == nullptr || out == nullptr) return -1;
    // Clears all 16 bytes first, so an IPv4 result has zeros after its four bytes and a failed
    // parse leaves no old value.
    std::memset(out, 0, sizeof *out);
    if (f == AfInet6) {
        in6_addr a{}, m{};
        if (inet_pton(AF_INET6, address, &a) != 1 || inet_pton(AF_INET6, netmask, &m) != 1) return -1;
        // Masks byte by byte: an address byte of 20 under a mask byte of 240 gives 16.
        for (int i = 0; i < 16; ++i) out->s6_addr[i] = a.s6_addr[i] & m.s6_addr[i];
        return 1;
    }
    in_addr a{}, m{};
    if (inet_pton(AF_INET, address, &a) != 1 || inet_pton(AF_INET, netmask, &m) != 1) return -1;
    // Both values are in network byte order and a bitwise AND keeps it, so no conversion is
    // needed. The result goes into the first four bytes, where subnetText and matchSubnet look for
    // it.
    const uint32_t s = a.s_addr & m.s_addr;
    std::memcpy(out->s6_addr, &s, sizeof s);
    return 1;
}

string QvAdapterHeartbeat::subnetText(const in6_addr& subnet, SocketFamily f) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (f == AfInet6) {
        if (inet_ntop(AF_INET6, &subnet, buf, sizeof buf) == nullptr) return string("");
    } else {
        in_addr a{};
        std::memcpy(&a.s_addr, subnet.s6_addr, sizeof a.s_addr);
        if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return string("");
    }
    return string(buf);
}

string QvAdapterHeartbeat::subnetOf(const string& address, const string& netmask, SocketFamily f) {
    in6_addr s{};
    if (getSubnet(address.data(), netmask.data(), &s, f) < 1) return string("");
    return subnetText(s, f);
}

int QvAdapterHeartbeat::matchSubnet(const in6_addr* a, const in6_addr* b, SocketFamily f) const {
    if (a == nullptr || b == nullptr) return 0;
    // Only the family's own bytes are compared, so both subnets must come from the same family as
    // f.
    const size_t n = f == AfInet6 ? 16 : 4;
    return std::memcmp(a->s6_addr, b->s6_addr, n) == 0 ? 1 : 0;
}

void QvAdapterHeartbeat::dump(uint64_t flags) const {
    dprintfx(flags, "HB:dump: Adapter heartbeat map: port %d, interval %d, %d pair(s)\n", port_, interval_,
             static_cast<int>(pairs_.container().size()));
    int i = 0;
    for (const std::pair<string, string>& p : pairs_.container())
        dprintfx(flags, "HB:dump: pair[%d]: %s -> %s\n", i++, p.first.data(), p.second.data());
}

int QvAdapterHeartbeat::routeFastPath(QvStream& s) {
    // Read into locals first, so a stream that fails at the interval leaves both old values
    // standing.
    int port = port_;
    int interval = interval_;
    if (!s.route(port) || !s.route(interval)) return 0;
    if (s.xdrs()->x_op == XDR_DECODE) {
        // Guards against the setters only. The pairs routed below are not covered by it and rely
        // on the map's own lock; if they fail, port and interval have already been replaced.
        std::lock_guard<std::mutex> g(value_lock_);
        port_ = port;
        interval_ = interval;
    }
    return routeStringPairs(s, pairs_);
}

bool QvAdapterHeartbeat::sealDatagram(const string& from, time_t now, std::vector<unsigned char>& out) {
    std::shared_ptr<const ClusterSecret> secret = ClusterSecret::process();
    if (!secret) return false;
    // The payload is the fixed bytes, the address text and a NUL: a text of 12 characters makes 6
    // + 12 + 1 = 19 bytes. The NUL is sealed too, as openDatagram finds the payload's end by it.
    std::vector<unsigned char> payload(HEARTBEAT_STRING, HEARTBEAT_STRING + HeartbeatStringLength);
    payload.insert(payload.end(), from.data(), from.data() + from.length());
    payload.push_back('\0');
    return DatagramAuth::seal(*secret, payload.data(), payload.size(), now, out);
}

std::string QvAdapterHeartbeat::openDatagram(const unsigned char* d, size_t n, const char* source, ReplayCache& seen,
                                             time_t now) {
    // The payload ends at the NUL after the address; the trailer follows
    // it, and whatever comes after the trailer is not looked at.
    const void* nul = n > HeartbeatStringLength ? std::memchr(d + HeartbeatStringLength, '\0', n - HeartbeatStringLength)
                                                : nullptr;
    // With the NUL at index 18 the payload is 19 bytes. Without a NUL the whole datagram counts as
    // payload, and the check after the trailer's refuses it.
    const size_t payload = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - d) + 1 : n;
    // Bounded by n, so a datagram cut short inside its trailer is never read past its end.
    const size_t whole = std::min(n, payload + DatagramAuth::TrailerSize);
    std::shared_ptr<const ClusterSecret> secret = ClusterSecret::process();
    size_t len = 0;
    const DatagramAuth::Result r =
        secret ? DatagramAuth::open(*secret, seen, d, whole, now, len) : DatagramAuth::NoSecret;
    // The trailer's result comes first; the address text is not interpreted until it is Ok.
    if (r != DatagramAuth::Ok) return DatagramAuth::resultText(r);
    // The payload names the interface it was sent from.
    const char* text = reinterpret_cast<const char*>(d) + HeartbeatStringLength;
    // A length of 7 is the fixed bytes and a bare NUL, an empty name. The NUL must also have been
    // found before strcmp may read the text.
    if (nul == nullptr || len != payload || len <= HeartbeatStringLength + 1)
        return "the datagram names no sending interface";
    // The texts are compared, not the addresses, so sender and receiver must spell the address the
    // same way.
    if (std::strcmp(text, source) != 0) return std::string("the datagram names another interface (") + text + ")";
    return std::string();
}
