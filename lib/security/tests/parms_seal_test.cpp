/*
 * Checks how command parameters are sealed with a cluster secret and how a seal is judged later.
 * seal turns command, uid, name and time stamp into a vector of words; check takes the same fields
 * again, the words, the current time and an age limit from maxAge, and returns a result that tells
 * a missing, wrong, expired or future seal apart. The tests cover the binding of the fields, the
 * edges of the time window, and the exact bytes that go into the MAC.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "security/ClusterSecret.h"
#include "security/tests/MacInput.h"
#include "security/ParmsSeal.h"

namespace {

const std::string kKey(32, 'p');
const time_t kStamp = 1700000000;

TEST(ParmsSeal, ChecksTheFieldsItSealed) {
    ClusterSecret s(kKey.data(), kKey.size());
    std::vector<unsigned int> v;
    ASSERT_TRUE(ParmsSeal::seal(s, 142, 1234, "alice", kStamp, v));
    ASSERT_EQ(v.size(), ParmsSeal::Words);
    const int age = ParmsSeal::maxAge(60);
    // Each row after the first changes a single field against the same seal. The check runs at
    // kStamp + 5, well inside the age limit, so a refusal can only come from the seal itself.
    struct Case {
        const char* what;
        int command, uid;
        const char* name;
        time_t stamp;
        ParmsSeal::Result expect;
    } cases[] = {
        {"as sealed", 142, 1234, "alice", kStamp, ParmsSeal::Ok},
        {"another command", 35, 1234, "alice", kStamp, ParmsSeal::BadSeal},
        {"another uid", 142, 0, "alice", kStamp, ParmsSeal::BadSeal},
        {"another name", 142, 1234, "root", kStamp, ParmsSeal::BadSeal},
        {"name extended", 142, 1234, "alice2", kStamp, ParmsSeal::BadSeal},
        {"another stamp", 142, 1234, "alice", kStamp + 1, ParmsSeal::BadSeal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParmsSeal::check(s, c.command, c.uid, c.name, c.stamp, v, kStamp + 5, age), c.expect);
    }
    auto bad = v;
    // One flipped bit in one word is enough to fail.
    bad[7] ^= 1;
    EXPECT_EQ(ParmsSeal::check(s, 142, 1234, "alice", kStamp, bad, kStamp, age), ParmsSeal::BadSeal);
    bad = v;
    // The length counts as well: a correct seal followed by an extra zero word must not pass on
    // its leading words.
    bad.push_back(0);
    EXPECT_EQ(ParmsSeal::check(s, 142, 1234, "alice", kStamp, bad, kStamp, age), ParmsSeal::BadSeal);
    // An empty seal has a result of its own, which lets a caller tell unsealed parameters from
    // forged ones.
    EXPECT_EQ(ParmsSeal::check(s, 142, 1234, "alice", kStamp, {}, kStamp, age), ParmsSeal::Missing);
    const std::string otherKey(32, 'q');
    ClusterSecret other(otherKey.data(), otherKey.size());
    EXPECT_EQ(ParmsSeal::check(other, 142, 1234, "alice", kStamp, v, kStamp, age), ParmsSeal::BadSeal);
}

TEST(ParmsSeal, AgeLimitCoversAForwardAndThreeRetries) {
    ClusterSecret s(kKey.data(), kKey.size());
    std::vector<unsigned int> v;
    ASSERT_TRUE(ParmsSeal::seal(s, 142, 1234, "alice", kStamp, v));
    const int io = 60;
    // Sent on the first try after a full time-out, then forwarded: four
    // deliveries of the forward, each failing at its time-outs, with the
    // back-off between them; the last one arrives.
    const int worstDelivery = 2 * io;
    // With io = 60 a worst delivery takes 120 seconds, so arrival is 120 + 480 + 7 = 607 seconds
    // after the stamp, and maxAge(60) may not be smaller.
    const int arrival = worstDelivery + 4 * worstDelivery + (1 + 2 + 4);
    const int limit = ParmsSeal::maxAge(io);
    EXPECT_GE(limit, arrival);
    // Both ends of the window are inclusive: an age equal to the limit passes and one second more
    // is Expired, while a stamp ahead of the receiver by exactly ClockSkew passes and one second
    // more is Future.
    struct Case {
        const char* what;
        time_t now;
        ParmsSeal::Result expect;
    } cases[] = {
        {"forwarded after three retries", kStamp + arrival, ParmsSeal::Ok},
        {"at the limit", kStamp + limit, ParmsSeal::Ok},
        {"past the limit", kStamp + limit + 1, ParmsSeal::Expired},
        {"sender's clock a little ahead", kStamp - ParmsSeal::ClockSkew, ParmsSeal::Ok},
        {"from the future", kStamp - ParmsSeal::ClockSkew - 1, ParmsSeal::Future},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParmsSeal::check(s, 142, 1234, "alice", kStamp, v, c.now, limit), c.expect);
    }
    EXPECT_GT(ParmsSeal::maxAge(120), limit);  // a longer time-out allows more
    EXPECT_EQ(ParmsSeal::maxAge(0), limit);    // unset takes the default
}

TEST(ParmsSeal, SealFollowsTheDocumentedBytes) {
    ClusterSecret s(kKey.data(), kKey.size());
    std::vector<unsigned int> v;
    ASSERT_TRUE(ParmsSeal::seal(s, 58, 7, "qvadmin", kStamp, v));
    // Rebuilds the MAC with OpenSSL directly, so a change in field order or width shows up even if
    // seal and check change together. Each text follows its length, 11 for the label and 7 for the
    // name, which keeps the boundaries between fields unambiguous.
    MacInput m;
    const std::string label = "quarv-parms", name = "qvadmin";
    m.u32(static_cast<uint32_t>(label.size()));
    m.text(label);
    m.u32(58);
    m.u32(7);
    m.u32(0);
    m.u32(static_cast<uint32_t>(kStamp));
    m.u32(static_cast<uint32_t>(name.size()));
    m.text(name);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), m.data(), m.size(), mac, &len);
    for (size_t i = 0; i < ParmsSeal::Words; ++i) {
        // Words take the MAC bytes high byte first: 01 02 03 04 gives 0x01020304. The cast to
        // unsigned keeps a byte of 0x80 or more from being shifted into the sign bit of an int.
        unsigned w = (unsigned(mac[4 * i]) << 24) | (unsigned(mac[4 * i + 1]) << 16) |
                     (unsigned(mac[4 * i + 2]) << 8) | mac[4 * i + 3];
        EXPECT_EQ(v[i], w) << i;
    }
    // A secret that was never loaded cannot seal. The vector still holds the earlier seal at this
    // point, and the failed call must empty it so that no stale seal is sent on.
    ClusterSecret none;
    EXPECT_FALSE(ParmsSeal::seal(none, 58, 7, "qvadmin", kStamp, v));
    EXPECT_TRUE(v.empty());
}

}  // namespace
