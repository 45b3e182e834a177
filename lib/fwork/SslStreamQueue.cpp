/*
 * Makes the connections of a queue to another cluster: it wraps the descriptor in a TLS client,
 * runs the handshake at once and hands out the stream only when the server's cluster matched.
 * Failures return null with errno set.
 */
#include "fwork/SslStreamQueue.h"

#include <cerrno>

#include "fwork/ConnectionStream.h"
#include "fwork/Machine.h"
#include "fwork/SslContext.h"
#include "fwork/SslFileDesc.h"
#include "util/dprintf.h"

SslStreamQueue::SslStreamQueue(const char* service, int port, std::shared_ptr<const SslContext> ctx,
                               const string& cluster, int tolerance)
    : MachineStreamQueue(service, port, AfInet, tolerance), ctx_(std::move(ctx)), cluster_(cluster) {}

SslStreamQueue::~SslStreamQueue() = default;

std::unique_ptr<ConnectionStream> SslStreamQueue::makeStream(int fd, Machine* m, int timeout_ms) {
    SslFileDesc* d = SslFileDesc::client(fd, ctx_, std::string(cluster_.data()));
    if (d == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    auto s = std::make_unique<ConnectionStream>(d, 0);
    s->securityMethod(SEC_SSL);
    if (d->handshake(timeout_ms) != 0) {
        dprintfx(D_ALWAYS, "%s: The TLS handshake with %s (cluster %s) failed: %s.\n", dprintf_command(),
                 m ? m->name().data() : "an unknown machine", cluster_.data(), d->why().c_str());
        // The descriptor goes back to the queue, which closes it.
        d->detach_fd();
        errno = ECONNREFUSED;
        return nullptr;
    }
    // With the stream marked secured under SEC_SSL, StreamSecurity::outbound lets SEC_SSL
    // transactions pass without a handshake of its own.
    s->setSecured(SEC_SSL, PeerIdentity::fromCluster(d->peerCluster()));
    return s;
}
