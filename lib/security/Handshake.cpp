/*
 * Runs both sides of the mutual proof over a HandshakeTransport. Each side contributes a nonce,
 * and proof computes the keyed digest over a label, the header and both nonces. The server proves
 * itself first; the client checks that before it sends its own proof, which the server then
 * checks. The order of reads, writes and record ends in runClient and runServer must mirror each
 * other, or both sides wait until the transport gives up.
 */
#include "security/Handshake.h"

#include <openssl/crypto.h>

#include "security/ClusterSecret.h"
#include "security/HandshakeTransport.h"
#include "security/SecureRandom.h"

namespace {

// Both sides must pass identical header values: a difference in command, route, version or
// security changes the digest and shows up as PeerProofFailed. Without a secret, out is zeroed and
// the result is false.
bool proof(const char* label, const ClusterSecret& s, const HandshakeHeader& h, const unsigned char* nc,
           const unsigned char* ns, HmacSha256::Digest& out) {
    if (s.empty()) {
        out.fill(0);
        return false;
    }
    HmacSha256 mac(s.data(), s.size());
    mac.field(label)
        .u32(static_cast<uint32_t>(h.command))
        .u32(h.route)
        .u32(static_cast<uint32_t>(h.version))
        .u32(static_cast<uint32_t>(h.security))
        .raw(nc, Handshake::NonceSize)
        .raw(ns, Handshake::NonceSize);
    return mac.finish(out);
}

// Wipes a nonce pair and a digest on every way out of a run.
struct Scratch {
    unsigned char nc[Handshake::NonceSize];
    unsigned char ns[Handshake::NonceSize];
    HmacSha256::Digest mine{};
    unsigned char theirs[HmacSha256::Size];
    ~Scratch() { OPENSSL_cleanse(this, sizeof *this); }
};

}  // namespace

const char* Handshake::resultText(Result r) {
    switch (r) {
        case Ok: return "authenticated";
        case TransportFailed: return "the connection failed during the handshake";
        case NoSecret: return "no cluster secret is loaded";
        case RandomFailed: return "no random nonce could be made";
        case BadMode: return "the peer did not start the handshake";
        case PeerProofFailed: return "the peer's proof does not match the cluster secret";
    }
    return "unknown handshake result";
}

bool Handshake::serverProof(const ClusterSecret& s, const HandshakeHeader& h, const Nonce nc, const Nonce ns,
                            HmacSha256::Digest& out) {
    return proof("quarv-handshake-server", s, h, nc, ns, out);
}

bool Handshake::clientProof(const ClusterSecret& s, const HandshakeHeader& h, const Nonce nc, const Nonce ns,
                            HmacSha256::Digest& out) {
    return proof("quarv-handshake-client", s, h, nc, ns, out);
}

Handshake::Result Handshake::runClient(HandshakeTransport& t, const ClusterSecret& s, const HandshakeHeader& h) {
    if (s.empty()) return NoSecret;
    Scratch x;
    if (!secureRandom(x.nc, NonceSize)) return RandomFailed;
    if (!t.writeInt(ModeDaemon) || !t.write(x.nc, NonceSize) || !t.endRecord()) return TransportFailed;
    if (!t.read(x.ns, NonceSize) || !t.read(x.theirs, HmacSha256::Size) || !t.nextRecord()) return TransportFailed;
    if (!serverProof(s, h, x.nc, x.ns, x.mine)) return NoSecret;
    // Returning here means that a peer that failed to prove itself never receives the client's
    // proof.
    if (!HmacSha256::equal(x.mine.data(), x.theirs)) return PeerProofFailed;
    if (!clientProof(s, h, x.nc, x.ns, x.mine)) return NoSecret;
    // No endRecord follows, because the transaction's body continues in this record.
    if (!t.write(x.mine.data(), HmacSha256::Size)) return TransportFailed;
    return Ok;
}

// The mode is passed on unjudged; the caller picks the path, and runServer expects the mode to be
// consumed already.
Handshake::Result Handshake::readMode(HandshakeTransport& t, int32_t& mode) {
    return t.readInt(mode) ? Ok : TransportFailed;
}

Handshake::Result Handshake::runServer(HandshakeTransport& t, const ClusterSecret& s, const HandshakeHeader& h) {
    if (s.empty()) return NoSecret;
    Scratch x;
    if (!t.read(x.nc, NonceSize) || !t.nextRecord()) return TransportFailed;
    if (!secureRandom(x.ns, NonceSize)) return RandomFailed;
    if (!serverProof(s, h, x.nc, x.ns, x.mine)) return NoSecret;
    if (!t.write(x.ns, NonceSize) || !t.write(x.mine.data(), HmacSha256::Size) || !t.endRecord())
        return TransportFailed;
    // No nextRecord here: skipping the rest of the record would throw away the body that follows
    // the proof.
    if (!t.read(x.theirs, HmacSha256::Size)) return TransportFailed;
    // mine is reused; the server's own proof was already written above.
    if (!clientProof(s, h, x.nc, x.ns, x.mine)) return NoSecret;
    if (!HmacSha256::equal(x.mine.data(), x.theirs)) return PeerProofFailed;
    return Ok;
}
