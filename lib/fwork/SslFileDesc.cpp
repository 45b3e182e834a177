/*
 * Runs TLS while OpenSSL itself never touches the descriptor: it reads from and writes to two
 * memory buffers, and the code here carries the bytes between those and the socket. Reads, writes
 * and the handshake go through drive, which repeats one OpenSSL call, sending what piled up in
 * out_ with flush and refilling in_ with fill until the call succeeds or fails. done_ turns true
 * once the handshake is finished and peer_ holds a matched cluster. After a failure broken_ stays
 * set, so later calls are turned away, and why_ keeps the reason.
 */
#include "fwork/SslFileDesc.h"

#include <climits>
#include <cerrno>
#include <chrono>

#include <openssl/err.h>

#include "fwork/SslContext.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left, clamped to what an int time-out can hold: a deadline 1500 ms ahead gives
// 1500, one 20 ms past gives 0 and not a negative number.
int leftOf(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
}

}  // namespace

SslFileDesc* SslFileDesc::server(int fd, std::shared_ptr<const SslContext> ctx) {
    SSL* ssl = ctx ? ctx->newServer() : nullptr;
    if (ssl == nullptr) return nullptr;
    auto* d = new SslFileDesc(fd, ssl, std::move(ctx));
    SSL_set_accept_state(ssl);
    return d;
}

SslFileDesc* SslFileDesc::client(int fd, std::shared_ptr<const SslContext> ctx, const std::string& cluster) {
    SSL* ssl = ctx ? ctx->newClient() : nullptr;
    if (ssl == nullptr) return nullptr;
    auto* d = new SslFileDesc(fd, ssl, std::move(ctx));
    d->peer_.expected = cluster;
    SSL_set_connect_state(ssl);
    return d;
}

SslFileDesc::SslFileDesc(int fd, SSL* ssl, std::shared_ptr<const SslContext> ctx)
    : FileDesc(fd), ssl_(ssl), ctx_(std::move(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ && out_) {
        // An empty input buffer means "wait for more", not the end.
        BIO_set_mem_eof_return(in_, -1);
        // The SSL object owns both buffers from here on, so the destructor frees them through
        // SSL_free alone; the other branch has to free them itself.
        SSL_set_bio(ssl_, in_, out_);
    } else {
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        broken_ = true;
        why_ = "no TLS buffers";
    }
    SSL_set_app_data(ssl_, &peer_);
}

SslFileDesc::~SslFileDesc() {
    SSL_free(ssl_);
    ERR_clear_error();
}

// Picks the most telling reason: a refusal by the key check replaces what is there, a reason that
// flush or fill stored is kept, and failing both comes OpenSSL's last error or plain what.
void SslFileDesc::failed(const char* what) {
    broken_ = true;
    if (!peer_.why.empty())
        why_ = peer_.why;
    else if (why_.empty()) {
        unsigned long e = ERR_peek_last_error();
        char buf[256];
        if (e != 0) {
            ERR_error_string_n(e, buf, sizeof buf);
            why_ = std::string(what) + ": " + buf;
        } else {
            why_ = what;
        }
    }
    ERR_clear_error();
}

bool SslFileDesc::flush(int timeout_ms) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out_, &data);
    if (n <= 0) return true;
    // The base class's send is named outright, since the override would encrypt these bytes again.
    if (FileDesc::send(data, static_cast<unsigned>(n), 0, timeout_ms) != n) {
        if (why_.empty()) why_ = errno == ETIMEDOUT ? "the peer took too long" : "the connection failed";
        return false;
    }
    (void)BIO_reset(out_);
    return true;
}

int SslFileDesc::fill(int timeout_ms) {
    char buf[16384];
    const int n = FileDesc::read(buf, sizeof buf, timeout_ms);
    if (n > 0 && BIO_write(in_, buf, n) != n) return -1;
    if (n < 0 && why_.empty()) why_ = errno == ETIMEDOUT ? "the peer took too long" : "the connection failed";
    return n;
}

template <class Op>
int SslFileDesc::drive(Op op, int timeout_ms) {
    if (broken_ || fd() < 0) {
        errno = EPIPE;
        return -1;
    }
    // One deadline bounds the whole call, not each wait: of 5000 ms, a flush that takes 1200
    // leaves 3800 for the next fill.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // make this call look failed.
        ERR_clear_error();
        const int r = op();
        const int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        // What TLS wrote goes out first: the peer may wait for it.
        if (!flush(leftOf(deadline))) {
            failed("the connection failed");
            return -1;
        }
        if (!done_ && SSL_is_init_finished(ssl_) && !peer_.matched.empty()) done_ = true;
        if (r > 0) return r;
        if (err == SSL_ERROR_WANT_READ) {
            const int n = fill(leftOf(deadline));
            if (n > 0) continue;
            if (n == 0) {
                // The peer closed: the end of the stream, or a refusal
                // before the handshake was through.
                if (!done_) {
                    failed("the peer closed the connection during the handshake");
                    errno = ECONNRESET;
                    return -1;
                }
                return 0;
            }
            failed("the connection failed");
            return -1;
        }
        if (err == SSL_ERROR_WANT_WRITE) continue;
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        failed(done_ ? "TLS failed" : "the TLS handshake failed");
        errno = EPROTO;
        return -1;
    }
}

int SslFileDesc::handshake(int timeout_ms) {
    if (done_) return 0;
    const int r = drive([this] { return SSL_do_handshake(ssl_); }, timeout_ms);
    if (r > 0 && !peer_.matched.empty()) {
        done_ = true;
        return 0;
    }
    // A negative result was already recorded by drive; what is left is the peer's end, or a
    // handshake that finished without a matched cluster.
    if (r >= 0) failed("the TLS handshake failed");
    return -1;
}

int SslFileDesc::read(void* buf, unsigned len, int timeout_ms) {
    if (len > INT_MAX) len = INT_MAX;
    if (shut_) return 0;
    return drive([&] { return SSL_read(ssl_, buf, static_cast<int>(len)); }, timeout_ms);
}

int SslFileDesc::write(const void* buf, unsigned len, int timeout_ms) { return send(buf, len, 0, timeout_ms); }

int SslFileDesc::send(const void* buf, unsigned len, int, int timeout_ms) {
    if (len > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (shut_) {
        errno = EPIPE;
        return -1;
    }
    if (len == 0) return 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    while (done < len) {
        // OpenSSL wants an unfinished write repeated with the same arguments. done moves only
        // after success, so the repeats within drive pass the same pointer and length.
        const int n = drive([&] { return SSL_write(ssl_, p + done, static_cast<int>(len - done)); },
                            leftOf(deadline));
        if (n <= 0) {
            if (n == 0) errno = EPIPE;
            return -1;
        }
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(len);
}

int SslFileDesc::sslShutdown(int timeout_ms) {
    if (shut_) return 0;
    shut_ = true;
    if (broken_ || !done_ || fd() < 0) return -1;
    // Only our close notice: the peer's answer is not waited for, since the
    // connection ends here.
    ERR_clear_error();
    const int r = SSL_shutdown(ssl_);
    const bool sent = flush(timeout_ms);
    ERR_clear_error();
    // SSL_shutdown gives 0 when our notice is written but the peer's has not come, which counts as
    // success here; the notice sits in out_ until flush sends it.
    return r >= 0 && sent ? 0 : -1;
}
