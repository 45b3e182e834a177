#pragma once
// One transaction as a peer received it.
#include <chrono>
#include <string>
#include <vector>

#include "sdo/stream/RouteFlag.h"
#include "standins/peer/BodyReader.h"

struct Received {
    int command = 0;
    RouteFlag_t route = 0;
    int version = 0;   // the sender's protocol version
    int security = 0;  // the security method its header announced
    // The sender: its host name (through the hosts file, else its address),
    // the local node on a Unix-domain socket; its numeric address; its user
    // on a Unix-domain stream socket (-1 elsewhere).
    std::string from;
    std::string address;
    int uid = -1;
    bool datagram = false;
    // The first record ended (false: it broke off, stalled or was too long).
    bool complete = true;
    // The first record after the header, and the records after it that the
    // handler read.
    std::vector<unsigned char> body;
    std::vector<std::vector<unsigned char>> records;
    // When the connection was accepted, and when the security layer admitted
    // this transaction (after the connection's handshake); for benchmarks.
    std::chrono::steady_clock::time_point accepted, admitted;

    BodyReader reader() const { return BodyReader(body); }
    // The n-th record after the first (0: the second record of the transaction).
    BodyReader reader(size_t n) const {
        return BodyReader(n < records.size() ? records[n] : std::vector<unsigned char>());
    }
};
