#pragma once
// Datagrams a peer sends: a transaction as one datagram (header and body in
// one record, protected as the process's DatagramSecurity protects its
// datagrams), or any bytes at all.
//
//   PeerDatagram::sendUdp("127.0.0.1", port, Outgoing(CMheartbeatCmd), "127.0.0.2");
#include <string>
#include <vector>

#include "standins/peer/Outgoing.h"

class PeerDatagram {
public:
    // To host:port (a name or a numeric address) over UDP, leaving from the
    // numeric address from when given; true when the datagram went.
    static bool sendUdp(const char* host, int port, const Outgoing& t, const char* from = nullptr);
    // To a Unix-domain datagram socket.
    static bool sendUnix(const std::string& path, const Outgoing& t);
    // The bytes as one datagram; sealed: through the process's datagram
    // protection first, as a transaction's record would be.
    static bool sendRawUdp(const char* host, int port, const std::vector<unsigned char>& bytes,
                           const char* from = nullptr, bool sealed = true);
    static bool sendRawUnix(const std::string& path, const std::vector<unsigned char>& bytes, bool sealed = true);

private:
    static int udpSocket(const char* host, int port, const char* from);
    static bool sendOn(int fd, const Outgoing& t);
    static bool sendRawOn(int fd, const std::vector<unsigned char>& bytes, bool sealed);
};
