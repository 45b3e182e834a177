/*
 * Opens the TCP listening socket. open prepares the address in a buffer the object owns, listens
 * on it, and then takes the real port back from the socket and renames the listener to match.
 */
#include "fwork/InetListenInfo.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "fwork/HostResolver.h"
#include "fwork/QvSocket.h"

namespace {
string listen_id(int port, const char* service) {
    string id(service ? service : "");
    id += " port ";
    id += port;
    return id;
}
}  // namespace

InetListenInfo::InetListenInfo(int port, const char* service, SocketFamily family, SecurityMethod method)
    : ListenInfo(listen_id(port, service).data(), method), port_(port), service_(service), family_(family) {}

InetListenInfo::~InetListenInfo() { std::free(bound_); }

int InetListenInfo::open() {
    int af = family_ == AfInet6 ? AF_INET6 : AF_INET;
    // The buffer is allocated once, reused by a later open and freed by the destructor, so the
    // failure returns below need not release it.
    if (bound_ == nullptr) bound_ = static_cast<sockaddr_storage*>(std::calloc(1, sizeof(sockaddr_storage)));
    if (bound_ == nullptr) return -1;
    socklen_t len = 0;
    // Without a node address of its own, the listener falls back to the wildcard of its family.
    if (HostResolver::localAddress(af, *bound_, len) != 0) {
        std::memset(bound_, 0, sizeof *bound_);
        if (af == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(bound_);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(bound_);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            len = sizeof(sockaddr_in);
        }
    }
    if (bound_->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(bound_)->sin6_port = htons(static_cast<uint16_t>(port_));
    else
        reinterpret_cast<sockaddr_in*>(bound_)->sin_port = htons(static_cast<uint16_t>(port_));
    socket_ = QvSocket::listenInet(reinterpret_cast<sockaddr*>(bound_), len, 128);
    if (socket_ == nullptr) return -1;
    // When port_ was 0 it now holds the port the system chose, and a later open would ask for that
    // same port.
    port_ = socket_->localPort();
    _id = listen_id(port_, service_.data());
    return 0;
}
