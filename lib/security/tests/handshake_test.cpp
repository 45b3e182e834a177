/*
 * Client and server run the handshake against each other over a socket pair, the server on its own
 * thread because both sides wait for the other's records. The client sends the mode and its nonce,
 * the server answers with its nonce and proof, and the client's proof then travels in the same
 * record as the body. The tests vary keys, headers and peer behaviour, and check that the server
 * reads a body only after a completed handshake. Two more tests pin the proof bytes and the case
 * of an empty secret.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <string>

#include "security/ClusterSecret.h"
#include "security/tests/MacInput.h"
#include "security/Handshake.h"
#include "security/tests/RecordPipe.h"

namespace {

const std::string kSecretA(48, 'a');
const std::string kSecretB(48, 'b');
const HandshakeHeader kHeader{31, 0x12000001u, 238, 1};

// serve fills in the server and body fields; exchange adds the client's result afterwards. A body
// of -2 means the handshake succeeded but the int could not be read.
struct Outcome {
    Handshake::Result client;
    Handshake::Result server;
    int32_t body;  // what the server read after the handshake, -1 when nothing
};

// A server that reads the mode, runs the handshake and then one int of body.
Outcome serve(RecordPipe& t, const ClusterSecret& s, const HandshakeHeader& h) {
    Outcome o{Handshake::Ok, Handshake::Ok, -1};
    int32_t mode = 0;
    o.server = Handshake::readMode(t, mode);
    // An unexpected mode ends the matter here, before runServer reads or sends anything.
    if (o.server == Handshake::Ok && mode != Handshake::ModeDaemon) o.server = Handshake::BadMode;
    if (o.server == Handshake::Ok) o.server = Handshake::runServer(t, s, h);
    if (o.server == Handshake::Ok && !t.readInt(o.body)) o.body = -2;
    // Hanging up lets a client that still waits for an answer fail at once instead of running into
    // the 10-second timeout.
    t.closeFd();
    return o;
}

Outcome exchange(const std::string& clientKey, const std::string& serverKey, const HandshakeHeader& clientHdr,
                 const HandshakeHeader& serverHdr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ClusterSecret cs(clientKey.data(), clientKey.size());
    ClusterSecret ss(serverKey.data(), serverKey.size());
    RecordPipe client(sv[0]);
    RecordPipe server(sv[1]);
    // The thread uses the pipe, secret and header by reference, so they must outlive it; srv.get()
    // below waits for it to finish.
    auto srv = std::async(std::launch::async, [&] { return serve(server, ss, serverHdr); });
    Handshake::Result c = Handshake::runClient(client, cs, clientHdr);
    if (c == Handshake::Ok) {
        client.writeInt(4711);
        // This call also carries the client's proof, which is still waiting in the pipe's buffer,
        // so the server cannot finish before it.
        client.endRecord();
    }
    // Closed before srv.get(): after a failed handshake the server would otherwise wait for a
    // proof that never comes until its receive timeout.
    client.closeFd();
    Outcome o = srv.get();
    o.client = c;
    return o;
}

TEST(Handshake, PeersWithTheSameSecretAuthenticateEachOtherAndTheBodyFollows) {
    Outcome o = exchange(kSecretA, kSecretA, kHeader, kHeader);
    EXPECT_EQ(o.client, Handshake::Ok);
    EXPECT_EQ(o.server, Handshake::Ok);
    EXPECT_EQ(o.body, 4711);
}

TEST(Handshake, RefusedWhenSecretsOrHeadersDiffer) {
    HandshakeHeader otherCommand = kHeader;
    otherCommand.command = 71;
    HandshakeHeader otherRoute = kHeader;
    // Flips a single bit, 0x12000001 to 0x02000001, to show that the whole word is covered by the
    // proof.
    otherRoute.route ^= 0x10000000u;
    HandshakeHeader otherVersion = kHeader;
    otherVersion.version = 237;
    struct Case {
        const char* what;
        std::string serverKey;
        HandshakeHeader serverHdr;
    } cases[] = {
        {"different secret", kSecretB, kHeader},
        {"secret that is a prefix", kSecretA.substr(0, 40), kHeader},
        {"command altered in transit", kSecretA, otherCommand},
        {"route word altered in transit", kSecretA, otherRoute},
        {"version altered in transit", kSecretA, otherVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = exchange(kSecretA, c.serverKey, kHeader, c.serverHdr);
        // The client checks first and hangs up: the server never gets a body.
        EXPECT_EQ(o.client, Handshake::PeerProofFailed);
        EXPECT_NE(o.server, Handshake::Ok);
        // -1 rather than -2: the server did not even try to read a body.
        EXPECT_EQ(o.body, -1);
    }
}

TEST(Handshake, ReplayedClientSideIsRefused) {
    // Record a good client's records, then play them to a new server.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ClusterSecret s(kSecretA.data(), kSecretA.size());
    std::vector<std::vector<unsigned char>> recorded;
    {
        RecordPipe client(sv[0]);
        RecordPipe server(sv[1]);
        auto srv = std::async(std::launch::async, [&] { return serve(server, s, kHeader); });
        ASSERT_EQ(Handshake::runClient(client, s, kHeader), Handshake::Ok);
        client.writeInt(4711);
        client.endRecord();
        // Copied while the client still exists, since the pipe and its list end with this block.
        recorded = client.sent;
        client.closeFd();
        ASSERT_EQ(srv.get().server, Handshake::Ok);
    }
    // The first record holds mode and nonce, the second holds proof and body.
    ASSERT_EQ(recorded.size(), 2u);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    RecordPipe attacker(sv[0]);
    RecordPipe server(sv[1]);
    auto srv = std::async(std::launch::async, [&] { return serve(server, s, kHeader); });
    // Sent without reading the server's answer. The old proof was made over the earlier server
    // nonce, so it fails against the new one.
    for (const auto& r : recorded) ASSERT_TRUE(attacker.sendRecord(r));
    Outcome o = srv.get();
    EXPECT_EQ(o.server, Handshake::PeerProofFailed);
    EXPECT_EQ(o.body, -1);
}

TEST(Handshake, ServerWithoutTheSecretCannotAnswer) {
    // A fake server that answers with random bytes, and one that reflects
    // the client's own nonce and a server proof it cannot have made.
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ClusterSecret s(kSecretA.data(), kSecretA.size());
        RecordPipe client(sv[0]);
        RecordPipe fake(sv[1]);
        auto srv = std::async(std::launch::async, [&] {
            int32_t mode;
            unsigned char nc[32], reply[64];
            // Takes the client's whole first record: the mode, then the 32-byte nonce.
            if (!fake.readInt(mode) || !fake.read(nc, 32) || !fake.nextRecord()) return;
            std::memset(reply, 0x5a, sizeof reply);
            // The first 32 bytes of the reply stand for the server's nonce and the last 32 for its
            // proof. This variant echoes the client's nonce and leaves 0x5a in the proof half.
            if (variant == 1) std::memcpy(reply, nc, 32);
            fake.write(reply, sizeof reply);
            fake.endRecord();
        });
        EXPECT_EQ(Handshake::runClient(client, s, kHeader), Handshake::PeerProofFailed);
        srv.get();
    }
}

TEST(Handshake, ProofsFollowTheDocumentedBytes) {
    ClusterSecret s(kSecretA.data(), kSecretA.size());
    unsigned char nc[32], ns[32];
    // One nonce counts up from 0 to 31 and the other down from 255 to 224. They share no byte, so
    // swapping them would change the result.
    for (int i = 0; i < 32; ++i) {
        nc[i] = static_cast<unsigned char>(i);
        ns[i] = static_cast<unsigned char>(0xff - i);
    }
    // Builds the MAC input by hand: label length, label, four header words, client nonce, server
    // nonce. Both labels have 22 characters, so the input is 4 + 22 + 16 + 64 = 106 bytes either
    // way.
    auto expected = [&](const std::string& label) {
        MacInput m;
        m.u32(static_cast<uint32_t>(label.size()));
        m.text(label);
        m.u32(31);
        m.u32(0x12000001u);
        m.u32(238);
        m.u32(1);
        m.put(nc, 32);
        m.put(ns, 32);
        unsigned char out[32];
        unsigned int len = 0;
        HMAC(EVP_sha256(), kSecretA.data(), static_cast<int>(kSecretA.size()), m.data(), m.size(), out, &len);
        return std::vector<unsigned char>(out, out + len);
    };
    HmacSha256::Digest server, client;
    ASSERT_TRUE(Handshake::serverProof(s, kHeader, nc, ns, server));
    ASSERT_TRUE(Handshake::clientProof(s, kHeader, nc, ns, client));
    EXPECT_EQ(std::vector<unsigned char>(server.begin(), server.end()), expected("quarv-handshake-server"));
    EXPECT_EQ(std::vector<unsigned char>(client.begin(), client.end()), expected("quarv-handshake-client"));
    EXPECT_NE(server, client);  // one side's proof never serves as the other's
}

TEST(Handshake, NoSecretNoHandshake) {
    ClusterSecret none;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    RecordPipe a(sv[0]);
    RecordPipe b(sv[1]);
    EXPECT_EQ(Handshake::runClient(a, none, kHeader), Handshake::NoSecret);
    EXPECT_TRUE(a.sent.empty());  // nothing went out
    // Nothing was sent to this side, so the server must notice the empty secret before it waits
    // for a record.
    EXPECT_EQ(Handshake::runServer(b, none, kHeader), Handshake::NoSecret);
}

TEST(Handshake, PeerThatSkipsTheHandshakeIsRefused) {
    // The body comes straight after the header: whatever its first int, the
    // server dispatches nothing.
    struct Case {
        const char* what;
        std::vector<int32_t> body;
        Handshake::Result expect;
    } cases[] = {
        {"body int", {4711, 1, 2}, Handshake::BadMode},
        {"body that starts like the mode", {1, 7}, Handshake::TransportFailed},
        {"body that starts like the mode and is long", {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         Handshake::PeerProofFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ClusterSecret s(kSecretA.data(), kSecretA.size());
        RecordPipe peer(sv[0]);
        RecordPipe server(sv[1]);
        auto srv = std::async(std::launch::async, [&] { return serve(server, s, kHeader); });
        for (int32_t v : c.body) peer.writeInt(v);
        peer.endRecord();
        for (int i = 0; i < 8; ++i) peer.writeInt(99);  // the peer's next record
        // The server may have hung up by now, so the result of this send is ignored; only the
        // server's verdict counts.
        peer.endRecord();
        Outcome o = srv.get();
        EXPECT_EQ(o.server, c.expect);
        EXPECT_EQ(o.body, -1);
    }
}

}  // namespace
