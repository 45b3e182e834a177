/*
 * A payload is sealed into a datagram with a trailer, then opened again with a chosen key, clock
 * value and replay cache. The tests alter one of these at a time and check the verdict, and for
 * most of them the payload length as well. Time is passed in as an argument, so no test waits or
 * depends on the real clock. One test rebuilds the MAC directly with OpenSSL to pin the byte
 * layout.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "security/ClusterSecret.h"
#include "security/tests/MacInput.h"
#include "security/DatagramAuth.h"
#include "security/ReplayCache.h"

namespace {

const std::string kKey(40, 'd');
const std::string kPayload = "a datagram record";
const time_t kNow = 1700000000;

std::vector<unsigned char> sealed(const ClusterSecret& s, time_t when) {
    std::vector<unsigned char> d;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(DatagramAuth::seal(s, kPayload.data(), kPayload.size(), when, d));
    return d;
}

TEST(DatagramAuth, AcceptsAnIntactFreshDatagramOnceAndGivesItsPayload) {
    ClusterSecret s(kKey.data(), kKey.size());
    ReplayCache cache;
    auto d = sealed(s, kNow);
    ASSERT_EQ(d.size(), kPayload.size() + DatagramAuth::TrailerSize);
    size_t len = 0;
    ASSERT_EQ(DatagramAuth::open(s, cache, d.data(), d.size(), kNow, len), DatagramAuth::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()), len), kPayload);
    // A second later the time stamp still passes, so only the cache can refuse it. The length goes
    // back to 0, so the earlier 17 is not left standing.
    EXPECT_EQ(DatagramAuth::open(s, cache, d.data(), d.size(), kNow + 1, len), DatagramAuth::Replayed);
    EXPECT_EQ(len, 0u);
    // The same payload sealed again is a new datagram.
    auto again = sealed(s, kNow);
    // Payload, key and second are the same, so the two datagrams can differ only through the
    // trailer bytes between the time stamp and the MAC.
    EXPECT_EQ(DatagramAuth::open(s, cache, again.data(), again.size(), kNow, len), DatagramAuth::Ok);
}

TEST(DatagramAuth, RefusesAlteredForeignOrShortDatagrams) {
    ClusterSecret s(kKey.data(), kKey.size());
    const std::string otherKey(40, 'e');
    ClusterSecret other(otherKey.data(), otherKey.size());
    auto good = sealed(s, kNow);
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        const ClusterSecret* key;
        DatagramAuth::Result expect;
    };
    std::vector<Case> cases;
    // With a 17-byte payload these are offsets 0 and 16 in the payload, 17 in the time stamp, 25
    // just after it, and the last byte of the datagram. Flipping a bit at 17 moves the time far
    // out of the window, yet BadMac is expected: the MAC decides before the time does.
    for (size_t i : {size_t(0), kPayload.size() - 1, kPayload.size(), kPayload.size() + 8, good.size() - 1}) {
        auto b = good;
        b[i] ^= 0x01;
        cases.push_back({"one bit flipped", b, &s, DatagramAuth::BadMac});
    }
    cases.push_back({"sealed with another secret", good, &other, DatagramAuth::BadMac});
    // The cut is at the front, so the trailer is whole and only the payload is one byte short.
    cases.push_back({"payload cut off", std::vector<unsigned char>(good.begin() + 1, good.end()), &s,
                     DatagramAuth::BadMac});
    cases.push_back({"shorter than a trailer",
                     std::vector<unsigned char>(good.begin(), good.begin() + DatagramAuth::TrailerSize - 1), &s,
                     DatagramAuth::Short});
    cases.push_back({"empty", {}, &s, DatagramAuth::Short});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayCache cache;
        // Starts at a wrong value to prove that a refused open sets the length to 0 itself.
        size_t len = 99;
        EXPECT_EQ(DatagramAuth::open(*c.key, cache, c.bytes.data(), c.bytes.size(), kNow, len), c.expect);
        EXPECT_EQ(len, 0u);
    }
}

TEST(DatagramAuth, TimeStampMustLieWithinTheWindow) {
    ClusterSecret s(kKey.data(), kKey.size());
    const int w = DatagramAuth::Window;
    struct Case {
        time_t sent;
        DatagramAuth::Result expect;
    } cases[] = {
        {kNow - w, DatagramAuth::Ok},
        {kNow + w, DatagramAuth::Ok},
        {kNow - w - 1, DatagramAuth::Stale},
        {kNow + w + 1, DatagramAuth::Stale},
        {0, DatagramAuth::Stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent - kNow);
        // A new cache for each case leaves the time stamp as the only thing that can decide.
        ReplayCache cache;
        auto d = sealed(s, c.sent);
        size_t len;
        EXPECT_EQ(DatagramAuth::open(s, cache, d.data(), d.size(), kNow, len), c.expect);
    }
}

TEST(DatagramAuth, ReplayIsRefusedForAsLongAsTheTimeStampPassesAndForgottenAfter) {
    ClusterSecret s(kKey.data(), kKey.size());
    ReplayCache cache;
    auto d = sealed(s, kNow);
    size_t len;
    // Opened at the earliest moment allowed, when the time stamp lies a full Window ahead. The
    // cache must then remember it for twice Window; an entry dropped one Window after arrival
    // would let the replay through from about kNow on.
    ASSERT_EQ(DatagramAuth::open(s, cache, d.data(), d.size(), kNow - DatagramAuth::Window, len), DatagramAuth::Ok);
    for (time_t t = kNow - DatagramAuth::Window; t <= kNow + DatagramAuth::Window; t += 10)
        EXPECT_EQ(DatagramAuth::open(s, cache, d.data(), d.size(), t, len), DatagramAuth::Replayed) << t - kNow;
    EXPECT_EQ(DatagramAuth::open(s, cache, d.data(), d.size(), kNow + DatagramAuth::Window + 1, len),
              DatagramAuth::Stale);
    auto later = sealed(s, kNow + 1000);
    ASSERT_EQ(DatagramAuth::open(s, cache, later.data(), later.size(), kNow + 1000, len), DatagramAuth::Ok);
    // Accepting the later datagram must also clear out the expired entry, so the cache does not
    // grow with all past traffic.
    EXPECT_EQ(cache.size(), 1u);  // the old entry is gone
}

TEST(DatagramAuth, TrailerFollowsTheDocumentedBytes) {
    ClusterSecret s(kKey.data(), kKey.size());
    auto d = sealed(s, kNow);
    const unsigned char* t = d.data() + kPayload.size();
    uint64_t sent = 0;
    // Rebuilds the time stamp from its 8 bytes, highest byte first.
    for (int i = 0; i < 8; ++i) sent = (sent << 8) | t[i];
    EXPECT_EQ(sent, static_cast<uint64_t>(kNow));
    MacInput m;
    const std::string label = "quarv-datagram";
    m.u32(static_cast<uint32_t>(label.size()));
    m.text(label);
    m.u64(kPayload.size());
    m.put(kPayload.data(), kPayload.size());
    // The 16 trailer bytes before the MAC go into it too, so neither the time stamp nor the bytes
    // after it can be changed unnoticed.
    m.put(t, 16);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), m.data(), m.size(), mac, &len);
    EXPECT_EQ(std::vector<unsigned char>(t + 16, t + 48), std::vector<unsigned char>(mac, mac + 32));
}

TEST(DatagramAuth, NoSecretNoDatagram) {
    ClusterSecret none;
    std::vector<unsigned char> d{1, 2, 3};
    EXPECT_FALSE(DatagramAuth::seal(none, "x", 1, kNow, d));
    // A failed seal must also empty the buffer, so the old 1, 2, 3 cannot be sent by mistake.
    EXPECT_TRUE(d.empty());
    ReplayCache cache;
    size_t len;
    std::vector<unsigned char> junk(100, 0);
    EXPECT_EQ(DatagramAuth::open(none, cache, junk.data(), junk.size(), kNow, len), DatagramAuth::NoSecret);
}

}  // namespace
