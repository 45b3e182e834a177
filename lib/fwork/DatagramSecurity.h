#pragma once
// Where a datagram's protection does its work: every datagram the framework
// sends passes through seal, every one it receives through open, before a
// byte of it is read as a transaction. A security layer installs its pair
// (a MAC trailer with a time stamp and a replay window, say) and the method
// datagram headers announce; without one, datagrams go as they are and
// announce SEC_NOT_SET.
#include <cstddef>
#include <vector>

#include "sdo/stream/SecurityMethod.h"

class DatagramSecurity {
public:
    // The datagram to send for payload: 0, or -1 when it must not go.
    typedef int (*Seal)(const void* payload, size_t n, std::vector<unsigned char>& out);
    // Checks a received datagram; on 0 its first payloadLen bytes are the
    // payload. -1 drops it (the check logs why, naming from).
    typedef int (*Open)(const unsigned char* dgram, size_t n, size_t& payloadLen, const char* from);

    // Both null restores plain datagrams.
    static void install(Seal seal, Open open, SecurityMethod method);

    // False while datagrams go as they are.
    static bool active();
    static SecurityMethod method();
    static int seal(const void* payload, size_t n, std::vector<unsigned char>& out);
    static int open(const unsigned char* dgram, size_t n, size_t& payloadLen, const char* from);
};
