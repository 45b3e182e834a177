// One transaction to the schedd's multicluster listener over TLS, as the
// cluster whose context is given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "fwork/ConnectionStream.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/SslContext.h"
#include "fwork/SslFileDesc.h"
#include "fwork/TransactionHeader.h"

// Sends command with the body put writes to 127.0.0.61:port; the answer, -1
// when the schedd closed the connection without one, -2 when no TLS
// connection came up.
inline int sendOverSsl(int port, std::shared_ptr<SslContext> ctx, int command,
                       const std::function<bool(QvStream&)>& put, int timeout_s) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.61", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -2;
    }
    SslFileDesc* d = SslFileDesc::client(fd, ctx, "alpha");
    if (d == nullptr) return -2;
    ConnectionStream s(d, timeout_s);
    s.securityMethod(SEC_SSL);
    TransactionHeader h;
    h.command = command;
    h.route = OutboundTransAction::makeRouteFlag(QV_XactSchedd, QV_XactSchedd, command);
    h.version = 238;
    h.security = SEC_SSL;
    s.encode();
    if (!h.route_header(s) || !put(s) || !s.endofrecord(TRUE)) return -1;
    s.decode();
    int ack = -1;
    if (!xdr_int(s.xdrs(), &ack)) return -1;
    return ack;
}
