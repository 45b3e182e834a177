/*
 * Checks a user credential from issue to acceptance: its byte form, the MAC over its fields, the
 * time window, the host names, single use, and its place on a connection. issue fills and signs a
 * credential, encode and decode or send and receive move it, and verify alone needs the secret and
 * decides whether to trust the contents. verify also records what it accepted in a ReplayCache, so
 * tests that expect other results start with a fresh cache, while the replay test keeps one on
 * purpose.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "security/ClusterSecret.h"
#include "security/Handshake.h"
#include "security/ReplayCache.h"
#include "security/UserCredential.h"
#include "security/tests/RecordPipe.h"

namespace {

const std::string kKey(32, 'u');
const time_t kNow = 1700000000;

// Issues the same user and hosts each time, so tests differ only in what they change. It uses
// EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a value.
UserCredential issued(const ClusterSecret& s, time_t when = kNow) {
    UserCredential c;
    EXPECT_TRUE(c.issue(s, 1234, 100, "alice", "node1.example", "node2", when));
    return c;
}

TEST(UserCredential, WireFormRoundTripsAndRefusesMalformedBytes) {
    ClusterSecret s(kKey.data(), kKey.size());
    UserCredential c = issued(s);
    std::vector<unsigned char> bytes;
    c.encode(bytes);
    EXPECT_EQ(bytes.size() % 4, 0u);
    UserCredential back;
    ASSERT_EQ(UserCredential::decode(bytes.data(), bytes.size(), back), UserCredential::Ok);
    std::vector<unsigned char> again;
    back.encode(again);
    EXPECT_EQ(again, bytes);
    ReplayCache cache;
    EXPECT_EQ(back.verify(s, cache, "node1", "node2.example", kNow), UserCredential::Ok);

    // Each proper prefix, from no bytes up to one byte short, must be refused, and the user name
    // must stay empty so that a caller cannot pick up a half-read credential.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        UserCredential out;
        EXPECT_EQ(UserCredential::decode(bytes.data(), cut, out), UserCredential::Malformed) << cut;
        EXPECT_TRUE(out.userName.empty());
    }
    auto longer = bytes;
    // Four zero bytes keep the size a multiple of four, so it is the surplus that gets refused and
    // not a broken alignment.
    longer.insert(longer.end(), 4, 0);
    UserCredential out;
    EXPECT_EQ(UserCredential::decode(longer.data(), longer.size(), out), UserCredential::Malformed);
    // A name length beyond the limit is refused before anything is read.
    auto huge = bytes;
    huge[32] = 0x7f;
    EXPECT_EQ(UserCredential::decode(huge.data(), huge.size(), out), UserCredential::Malformed);
    // Limits hold when issuing as well: a user name of 256 characters is turned down before a
    // credential exists.
    EXPECT_FALSE(UserCredential().issue(s, 1, 1, std::string(256, 'n'), "h", "d", kNow));
}

TEST(UserCredential, AnyChangedFieldBreaksTheMac) {
    ClusterSecret s(kKey.data(), kKey.size());
    std::vector<std::pair<const char*, std::function<void(UserCredential&)>>> forgeries = {
        {"uid", [](UserCredential& c) { c.uid = 0; }},
        {"gid", [](UserCredential& c) { c.gid = 0; }},
        {"user name", [](UserCredential& c) { c.userName = "root"; }},
        {"host", [](UserCredential& c) { c.host = "node3"; }},
        {"destination", [](UserCredential& c) { c.destination = "node3"; }},
        {"time", [](UserCredential& c) { c.time += 1; }},
        {"nonce", [](UserCredential& c) { c.nonce[0] ^= 1; }},
        {"mac", [](UserCredential& c) { c.mac[31] ^= 1; }},
    };
    for (auto& [what, forge] : forgeries) {
        SCOPED_TRACE(what);
        UserCredential c = issued(s);
        forge(c);
        ReplayCache cache;
        // verify is given the credential's own, possibly forged, host and destination, so the name
        // checks agree and only the MAC can object. The time forged by one second likewise stays
        // within the lifetime.
        EXPECT_EQ(c.verify(s, cache, c.host.c_str(), c.destination.c_str(), kNow), UserCredential::BadMac);
    }
    const std::string otherKey(32, 'v');
    ClusterSecret other(otherKey.data(), otherKey.size());
    ReplayCache cache;
    EXPECT_EQ(issued(other).verify(s, cache, "node1", "node2", kNow), UserCredential::BadMac);
}

TEST(UserCredential, ChecksTimeSourceHostAndDestination) {
    ClusterSecret s(kKey.data(), kKey.size());
    const int life = UserCredential::Lifetime;
    // The lifetime reaches both ways from the issue time and includes its ends: kNow + life passes
    // and one second later is Expired, with the same on the early side. Names compare without
    // regard to case, and a short name matches a qualified one, so "NODE1" fits "node1.example";
    // two qualified names with different domains do not match.
    struct Case {
        const char* what;
        time_t now;
        const char* peer;
        const char* me;
        UserCredential::Result expect;
    } cases[] = {
        {"fresh", kNow, "node1.example", "node2", UserCredential::Ok},
        {"short names match qualified ones", kNow, "NODE1", "node2.example", UserCredential::Ok},
        {"at the end of its life", kNow + life, "node1", "node2", UserCredential::Ok},
        {"clock behind by its life", kNow - life, "node1", "node2", UserCredential::Ok},
        {"expired", kNow + life + 1, "node1", "node2", UserCredential::Expired},
        {"not yet valid", kNow - life - 1, "node1", "node2", UserCredential::Expired},
        {"from another host", kNow, "node3", "node2", UserCredential::WrongHost},
        {"from an unresolved address", kNow, nullptr, "node2", UserCredential::WrongHost},
        {"from a host in another domain", kNow, "node1.other", "node2", UserCredential::WrongHost},
        {"meant for another host", kNow, "node1", "node3", UserCredential::WrongDestination},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new cache for each row keeps an earlier acceptance from turning up as Replayed.
        ReplayCache cache;
        EXPECT_EQ(issued(s).verify(s, cache, c.peer, c.me, c.now), c.expect);
    }
}

TEST(UserCredential, AcceptedOnceForItsWholeLifetime) {
    ClusterSecret s(kKey.data(), kKey.size());
    ReplayCache cache;
    UserCredential c = issued(s);
    // Accepted at the earliest valid moment, which is the hardest case for the cache: it must
    // remember the credential for twice the lifetime, until the last second at which verify would
    // otherwise take it.
    ASSERT_EQ(c.verify(s, cache, "node1", "node2", kNow - UserCredential::Lifetime), UserCredential::Ok);
    for (time_t t = kNow - UserCredential::Lifetime; t <= kNow + UserCredential::Lifetime; t += 15)
        EXPECT_EQ(c.verify(s, cache, "node1", "node2", t), UserCredential::Replayed) << t - kNow;
    // One second past the window the time check refuses the credential, so the cache need not
    // remember it any longer.
    EXPECT_EQ(c.verify(s, cache, "node1", "node2", kNow + UserCredential::Lifetime + 1), UserCredential::Expired);
    // A second credential for the same user, host and second is its own.
    EXPECT_EQ(issued(s).verify(s, cache, "node1", "node2", kNow), UserCredential::Ok);
}

TEST(UserCredential, TravelsAfterTheModeOnAConnection) {
    ClusterSecret s(kKey.data(), kKey.size());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    RecordPipe a(sv[0]);
    RecordPipe b(sv[1]);
    UserCredential c = issued(s);
    // send writes the mode and the credential but leaves the record open, so the body can follow
    // and endRecord closes all of it together.
    ASSERT_TRUE(c.send(a));
    ASSERT_TRUE(a.writeInt(31));  // the body goes on in the same record
    ASSERT_TRUE(a.endRecord());
    int32_t mode = 0, body = 0;
    // The reader must take the mode first, since it tells which kind of proof follows; receive
    // then starts at the credential and stops right before the body.
    ASSERT_EQ(Handshake::readMode(b, mode), Handshake::Ok);
    EXPECT_EQ(mode, Handshake::ModeUserCredential);
    UserCredential got;
    ASSERT_EQ(got.receive(b), UserCredential::Ok);
    ASSERT_TRUE(b.readInt(body));
    EXPECT_EQ(body, 31);
    EXPECT_EQ(got.userName, "alice");
    EXPECT_EQ(got.uid, 1234u);
    EXPECT_EQ(got.gid, 100u);
    ReplayCache cache;
    // receive works without the secret, so the fields read above are only claims until verify
    // accepts them.
    EXPECT_EQ(got.verify(s, cache, "node1", "node2", kNow), UserCredential::Ok);
}

}  // namespace
