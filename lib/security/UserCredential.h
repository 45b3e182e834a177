#pragma once
// A user's identity for a connection across hosts. The credential service on
// the user's node issues it over its Unix socket, where the operating system
// tells who the user is; the receiving daemon checks it with the cluster
// secret. Wire form (XDR), after a header with SEC_QUARV and the int mode 2:
//
//   u_int uid, u_int gid, hyper time, opaque nonce[16],
//   string user name, string host, string destination, opaque mac[32]
//   mac = HMAC(secret, "quarv-credential" uid gid time nonce name host destination)
//
// It is good for Lifetime seconds either side of its time, names the host it
// was issued on (the connection must come from there) and the host it is
// meant for, and is accepted once: the receiver remembers its nonce for as
// long as it could pass.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class ClusterSecret;
class HandshakeTransport;
class ReplayCache;

class UserCredential {
public:
    static constexpr int Lifetime = 60;
    static constexpr size_t NonceSize = 16;
    static constexpr size_t MacSize = 32;
    static constexpr uint32_t MaxText = 255;  // longest name, host or destination

    enum Result { Ok = 0, Malformed, BadMac, Expired, WrongHost, WrongDestination, Replayed, NoSecret };
    static const char* resultText(Result r);

    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t time = 0;
    std::string userName;
    std::string host;
    std::string destination;
    unsigned char nonce[NonceSize] = {};
    unsigned char mac[MacSize] = {};

    // Fills every field and the MAC; false without a secret, without random
    // bytes or with a text longer than MaxText.
    bool issue(const ClusterSecret& s, uid_t u, gid_t g, const std::string& name, const std::string& fromHost,
               const std::string& toHost, time_t now);

    // The wire form, and its reverse (Malformed on a short buffer, a text
    // longer than MaxText or bytes left over).
    void encode(std::vector<unsigned char>& out) const;
    static Result decode(const unsigned char* p, size_t n, UserCredential& out);

    // Over a connection: send writes the mode and the credential into the
    // current record; receive reads the credential after the mode.
    bool send(HandshakeTransport& t) const;
    Result receive(HandshakeTransport& t);

    // The receiver's check: the MAC, the time, the connection's source host
    // (peerHost, as the source address resolved), this host (myHost) and,
    // last, that it was not used before.
    Result verify(const ClusterSecret& s, ReplayCache& cache, const char* peerHost, const char* myHost,
                  time_t now) const;

private:
    bool computeMac(const ClusterSecret& s, unsigned char* out) const;
};
