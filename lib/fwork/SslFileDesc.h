#pragma once
// A connection whose reads and writes go through TLS. The TLS layer works on
// memory buffers; the bytes go over the descriptor with the base class's
// bounded waits, so every call keeps its time-out and no write raises
// SIGPIPE. The handshake runs within the first read or write (the server's
// within the first read of a transaction), so a slow handshake is bounded
// like any other wait, and is judged by the peer's key (SslContext).
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "fwork/SslPeer.h"
#include "sdo/stream/FileDesc.h"

class SslContext;

class SslFileDesc : public FileDesc {
public:
    // Takes ownership of fd; null when no TLS object could be made (fd stays
    // the caller's).
    static SslFileDesc* server(int fd, std::shared_ptr<const SslContext> ctx);
    // A client that accepts only a server of the cluster named.
    static SslFileDesc* client(int fd, std::shared_ptr<const SslContext> ctx, const std::string& cluster);
    ~SslFileDesc() override;

    // Runs the handshake now when it has not run yet: 0, or -1 (why()).
    int handshake(int timeout_ms);
    bool handshakeDone() const { return done_; }
    // The peer's cluster once the handshake is done; empty before.
    const std::string& peerCluster() const { return peer_.matched; }
    // Why the handshake or a transfer failed.
    const std::string& why() const { return why_; }

    int read(void* buf, unsigned len, int timeout_ms) override;
    int write(const void* buf, unsigned len, int timeout_ms) override;
    int send(const void* buf, unsigned len, int flags, int timeout_ms) override;

    // Ends TLS on the connection (its close notice goes out); the descriptor
    // stays open. 0, or -1 when the notice could not be sent.
    int sslShutdown(int timeout_ms = 5000);

private:
    SslFileDesc(int fd, SSL* ssl, std::shared_ptr<const SslContext> ctx);
    // Runs op until it succeeds, moving the TLS bytes over the descriptor:
    // op's result, 0 at the peer's end, or -1.
    template <class Op>
    int drive(Op op, int timeout_ms);
    bool flush(int timeout_ms);
    int fill(int timeout_ms);
    void failed(const char* what);

    SSL* ssl_;
    BIO* in_ = nullptr;   // bytes from the peer, read by TLS
    BIO* out_ = nullptr;  // bytes TLS wrote for the peer
    std::shared_ptr<const SslContext> ctx_;
    SslPeer peer_;
    bool done_ = false;
    bool shut_ = false;
    bool broken_ = false;
    std::string why_;
};
