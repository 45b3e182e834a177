/*
 * Gives accepted descriptors a TLS server end and checks, header by header, that the peer proved
 * its cluster. A connection without TLS, another security method or a peer with no matched cluster
 * makes admit return 0 with why set.
 */
#include "fwork/SslListenInfo.h"

#include <fcntl.h>

#include "fwork/ConnectionStream.h"
#include "fwork/SslContext.h"
#include "fwork/SslFileDesc.h"
#include "fwork/TransactionHeader.h"

SslListenInfo::SslListenInfo(int port, const char* service, std::shared_ptr<const SslContext> ctx,
                             std::set<int> commands)
    : InetListenInfo(port, service, AfInet, SEC_SSL), ctx_(std::move(ctx)), commands_(std::move(commands)) {}

FileDesc* SslListenInfo::connectionDesc(int fd) {
    if (!ctx_) return nullptr;
    return SslFileDesc::server(fd, ctx_);
}

bool SslListenInfo::servesCommand(int command) const { return commands_.count(command) != 0; }

int SslListenInfo::admit(ConnectionStream& s, const TransactionHeader& h, std::string& why) {
    auto* tls = dynamic_cast<SslFileDesc*>(s.connection());
    if (tls == nullptr) {
        why = "an SSL header arrived on a connection without TLS";
        return 0;
    }
    if (h.security != SEC_SSL) {
        why = "security method " + std::to_string(h.security) + " on a TLS connection";
        return 0;
    }
    if (!tls->handshakeDone() || tls->peerCluster().empty()) {
        why = "the peer's cluster key was not established";
        return 0;
    }
    // The identity is set once, and later transactions on the connection keep it. It comes from
    // the key matched in the handshake, not from anything the header says.
    if (!s.secured()) s.setSecured(SEC_SSL, PeerIdentity::fromCluster(tls->peerCluster()));
    return 1;
}
