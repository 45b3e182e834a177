/*
 * Seals command parameters with a MAC packed into words, and checks such seals. Both directions
 * share sealDigest for the bytes fed to the MAC and toWords for the packing, so a change to either
 * makes seals from hosts without that change fail. The check recomputes the seal and compares it
 * before it judges the time stamp.
 */
#include "security/ParmsSeal.h"

#include "security/ClusterSecret.h"
#include "security/HmacSha256.h"

namespace {

bool sealDigest(const ClusterSecret& s, int command, int uid, const std::string& name, time_t stamp,
                HmacSha256::Digest& d) {
    if (s.empty()) return false;
    HmacSha256 m(s.data(), s.size());
    // The order and widths here define the seal. The stamp is widened with its sign to 64 bits, so
    // hosts with different time_t sizes feed the same eight bytes.
    m.field("quarv-parms")
        .u32(static_cast<uint32_t>(command))
        .u32(static_cast<uint32_t>(uid))
        .u64(static_cast<uint64_t>(static_cast<int64_t>(stamp)))
        .field(name);
    return m.finish(d);
}

// Each four digest bytes become one value, first byte highest: 01 02 03 04 gives 0x01020304 on a
// host of either byte order.
void toWords(const HmacSha256::Digest& d, std::vector<unsigned int>& out) {
    out.assign(ParmsSeal::Words, 0);
    for (size_t i = 0; i < ParmsSeal::Words; ++i)
        out[i] = (unsigned(d[4 * i]) << 24) | (unsigned(d[4 * i + 1]) << 16) | (unsigned(d[4 * i + 2]) << 8) |
                 unsigned(d[4 * i + 3]);
}

}  // namespace

const char* ParmsSeal::resultText(Result r) {
    switch (r) {
        case Ok: return "sealed";
        case Missing: return "the parameters carry no seal";
        case BadSeal: return "the parameters' seal does not match";
        case Expired: return "the parameters' seal is too old";
        case Future: return "the parameters' time stamp lies in the future";
        case NoSecret: return "no cluster secret is loaded";
    }
    return "unknown seal result";
}

bool ParmsSeal::seal(const ClusterSecret& s, int command, int uid, const std::string& name, time_t stamp,
                     std::vector<unsigned int>& out) {
    // A failed call leaves out empty, which check treats as Missing when it has a secret.
    out.clear();
    HmacSha256::Digest d;
    if (!sealDigest(s, command, uid, name, stamp, d)) return false;
    toWords(d, out);
    return true;
}

ParmsSeal::Result ParmsSeal::check(const ClusterSecret& s, int command, int uid, const std::string& name,
                                   time_t stamp, const std::vector<unsigned int>& words, time_t now, int maxAge) {
    if (s.empty()) return NoSecret;
    if (words.empty()) return Missing;
    HmacSha256::Digest d;
    if (!sealDigest(s, command, uid, name, stamp, d)) return NoSecret;
    std::vector<unsigned int> expect;
    toWords(d, expect);
    // The size test must come first, since the comparison reads Words integers from both vectors.
    if (words.size() != Words ||
        !HmacSha256::equal(reinterpret_cast<const unsigned char*>(expect.data()),
                           reinterpret_cast<const unsigned char*>(words.data()), Words * sizeof(unsigned int)))
        return BadSeal;
    int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(stamp);
    // With a stamp of 1000, now = 970 gives age -30 and passes; now = 969 gives -31 and is Future.
    if (age < -ClockSkew) return Future;
    if (age > maxAge) return Expired;
    return Ok;
}

int ParmsSeal::maxAge(int ioTimeout) {
    if (ioTimeout <= 0) ioTimeout = 60;
    constexpr int deliveries = 1 + 1 + 3;  // send, forward, three retries of the forward
    // With a time-out of 60 this is 5 * 2 * 60 + 7 + 30 = 637 seconds.
    return deliveries * 2 * ioTimeout + (1 + 2 + 4) + ClockSkew;
}
