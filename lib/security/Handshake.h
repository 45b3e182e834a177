#pragma once
// The mutual challenge-response that opens a stream connection between two
// holders of the cluster secret. It runs inside the first transaction, right
// after its header (whose security method is SEC_QUARV):
//
//   client: int mode 1, opaque nonce_c[32]                   end of record
//   server: opaque nonce_s[32], opaque mac_s[32]             end of record
//   client: opaque mac_c[32], then the transaction's body    (same record)
//
//   mac_s = HMAC(secret, "quarv-handshake-server" hdr nonce_c nonce_s)
//   mac_c = HMAC(secret, "quarv-handshake-client" hdr nonce_c nonce_s)
//   hdr   = command, route word, version, security method (4 x 32 bits)
//
// Both sides pick a fresh nonce, so a recorded exchange is useless on a new
// connection, and the two labels keep one side's proof from serving as the
// other's. Mode 2 (a user's credential instead of a handshake) is
// UserCredential's.
#include <cstdint>

#include "security/HmacSha256.h"

class ClusterSecret;
class HandshakeTransport;

struct HandshakeHeader {
    int32_t command = 0;
    uint32_t route = 0;
    int32_t version = 0;
    int32_t security = 0;
};

class Handshake {
public:
    static constexpr size_t NonceSize = 32;
    enum Mode { ModeDaemon = 1, ModeUserCredential = 2 };

    enum Result {
        Ok = 0,
        TransportFailed,   // the peer went away or stalled
        NoSecret,          // this process has no cluster secret
        RandomFailed,      // no nonce could be made
        BadMode,           // the peer announced something other than a handshake
        PeerProofFailed,   // the peer does not hold our secret, or replayed an old exchange
    };
    static const char* resultText(Result r);

    using Nonce = unsigned char[NonceSize];

    // The proofs, exposed for tests and for the wire notes above.
    static bool serverProof(const ClusterSecret& s, const HandshakeHeader& h, const Nonce nc, const Nonce ns,
                            HmacSha256::Digest& out);
    static bool clientProof(const ClusterSecret& s, const HandshakeHeader& h, const Nonce nc, const Nonce ns,
                            HmacSha256::Digest& out);

    // Client side, after the header was written: the mode, the nonce, the
    // server's proof checked, and the client's proof written into the
    // record the body goes on in.
    static Result runClient(HandshakeTransport& t, const ClusterSecret& s, const HandshakeHeader& h);

    // Server side, after the header was read: reads the mode (readMode),
    // then runServer for mode 1. Ok means the body may be read.
    static Result readMode(HandshakeTransport& t, int32_t& mode);
    static Result runServer(HandshakeTransport& t, const ClusterSecret& s, const HandshakeHeader& h);
};
