/*
 * Opens the UDP socket for datagram transactions. open picks the node's own address or else the
 * wildcard, adds the port, binds, and then updates the port and the listener's name from the bound
 * socket.
 */
#include "fwork/InetDgramListenInfo.h"

#include <netinet/in.h>

#include <cstring>

#include "fwork/HostResolver.h"
#include "fwork/QvSocket.h"

namespace {
string listen_id(int port, const char* service) {
    string id(service ? service : "");
    id += " datagram port ";
    id += port;
    return id;
}
}  // namespace

InetDgramListenInfo::InetDgramListenInfo(int port, const char* service, SocketFamily family, SecurityMethod method)
    : ListenInfo(listen_id(port, service).data(), method), port_(port), service_(service), family_(family) {}

InetDgramListenInfo::~InetDgramListenInfo() = default;

int InetDgramListenInfo::open() {
    int af = family_ == AfInet6 ? AF_INET6 : AF_INET;
    sockaddr_storage a{};
    socklen_t len = 0;
    // localAddress fails when no node name is set or it does not resolve; the wildcard address of
    // the chosen family is then built from a cleared structure.
    if (HostResolver::localAddress(af, a, len) != 0) {
        std::memset(&a, 0, sizeof a);
        if (af == AF_INET6) {
            reinterpret_cast<sockaddr_in6&>(a).sin6_family = AF_INET6;
            reinterpret_cast<sockaddr_in6&>(a).sin6_addr = in6addr_any;
            len = sizeof(sockaddr_in6);
        } else {
            reinterpret_cast<sockaddr_in&>(a).sin_family = AF_INET;
            reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr = htonl(INADDR_ANY);
            len = sizeof(sockaddr_in);
        }
    }
    if (a.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(port_));
    else
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(port_));
    socket_ = QvSocket::bindDgramInet(reinterpret_cast<sockaddr*>(&a), len);
    if (socket_ == nullptr) return -1;
    // Port 0 lets the system choose, so the real port is known only now, and the name is rebuilt
    // to show it.
    port_ = socket_->localPort();
    _id = listen_id(port_, service_.data());
    return 0;
}
