#pragma once
// The MAC on a datagram between daemons. The sender appends a trailer:
//
//   payload | time (64-bit, big-endian seconds) | nonce[8] | mac[32]
//   mac = HMAC(secret, "quarv-datagram" len(payload) payload time nonce)
//
// The receiver checks the MAC, then that the time lies within the replay
// window of its clock, then that it has not seen the same time and nonce
// inside the window (ReplayCache).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

class ClusterSecret;
class ReplayCache;

class DatagramAuth {
public:
    static constexpr size_t NonceSize = 8;
    static constexpr size_t TrailerSize = 8 + NonceSize + 32;
    // Seconds a datagram stays acceptable on either side of its time.
    static constexpr int Window = 30;

    enum Result { Ok = 0, Short, BadMac, Stale, Replayed, NoSecret };
    static const char* resultText(Result r);

    // payload followed by its trailer; false (out emptied) without a
    // secret or without random bytes.
    static bool seal(const ClusterSecret& s, const void* payload, size_t n, time_t now, std::vector<unsigned char>& out);

    // Checks a received datagram; on Ok, payloadLen is the length of the
    // payload at the start of the buffer.
    static Result open(const ClusterSecret& s, ReplayCache& window, const unsigned char* dgram, size_t n,
                       time_t now, size_t& payloadLen);
};
