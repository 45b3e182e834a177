#pragma once
// What one TLS connection knows of its peer, kept as the connection's
// application data for the key check of the handshake.
#include <string>

struct SslPeer {
    std::string expected;  // client: the cluster the server must be
    std::string matched;   // the peer's cluster, once its key matched
    std::string why;       // why the peer was refused
};
