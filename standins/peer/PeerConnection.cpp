#include "standins/peer/PeerConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "fwork/HostResolver.h"
#include "fwork/QvSocket.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/stream/FileDesc.h"

namespace {

void set_port(sockaddr_storage& a, int port) {
    if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(port));
    if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(port));
}

}  // namespace

std::unique_ptr<PeerConnection> PeerConnection::tcp(const char* host, int port, const char* from, int timeout,
                                                    int connect_ms) {
    sockaddr_storage to;
    socklen_t to_len;
    if (HostResolver::addressOf(host, AF_INET, to, to_len) != 0) return nullptr;
    set_port(to, port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (from && (inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
                 QvSocket::bindSource(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)) {
        ::close(fd);
        return nullptr;
    }
    if (QvSocket::connectWithin(fd, reinterpret_cast<sockaddr*>(&to), to_len, connect_ms) != 0) {
        ::close(fd);
        return nullptr;
    }
    QvSocket::setNoDelay(fd);
    return std::unique_ptr<PeerConnection>(new PeerConnection(fd, timeout));
}

std::unique_ptr<PeerConnection> PeerConnection::unixPath(const std::string& path, int timeout, int connect_ms) {
    int fd = QvSocket::connectUnix(path.c_str(), connect_ms);
    if (fd < 0) return nullptr;
    return std::unique_ptr<PeerConnection>(new PeerConnection(fd, timeout));
}

PeerConnection::~PeerConnection() = default;

bool PeerConnection::sendRecord(const Outgoing& t) {
    stream_.encode();
    if (t.hasHeader()) {
        TransactionHeader h = t.header(stream_);
        stream_.routeFlag(h.route);
        if (!h.route_header(stream_) || !TransactionSecurity::outbound(stream_, h)) return false;
        stream_.encode();
    }
    return t.encodeBody(stream_);
}

bool PeerConnection::send(const Outgoing& t) { return sendRecord(t) && stream_.endofrecord(TRUE); }

bool PeerConnection::sendAllButLastFragment(const Outgoing& t) {
    stream_.encode();
    if (t.hasHeader()) {
        // The header and the layer's exchange go whole; the body is held.
        TransactionHeader h = t.header(stream_);
        stream_.routeFlag(h.route);
        if (!h.route_header(stream_) || !TransactionSecurity::outbound(stream_, h)) return false;
        stream_.encode();
    }
    stream_.holdLastFragment(true);
    bool ok = t.encodeBody(stream_) && stream_.endofrecord(TRUE);
    return ok && stream_.heldBack();
}

std::optional<int> PeerConnection::readAck() {
    stream_.decode();
    int ack = 0;
    if (!stream_.route(ack)) return std::nullopt;
    stream_.skiprecord();
    return ack;
}

std::optional<BodyReader> PeerConnection::readRecord(size_t limit) {
    stream_.decode();
    if (!stream_.skiprecord()) return std::nullopt;
    std::vector<unsigned char> bytes;
    if (!stream_.readRestOfRecord(bytes, limit)) return std::nullopt;
    // The record is read: the next read starts a new one.
    stream_.skiprecord();
    return BodyReader(std::move(bytes));
}

bool PeerConnection::endOfTransmission() { return send(Outgoing(0)); }

bool PeerConnection::sendRaw(const void* bytes, size_t n) {
    FileDesc* conn = stream_.connection();
    return conn && conn->send(bytes, static_cast<unsigned>(n), 0, stream_.writeTimeout()) == static_cast<int>(n);
}

bool PeerConnection::waitClosed(int timeout_ms) {
    int fd = stream_.get_fd();
    if (fd < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[4096];
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
}

void PeerConnection::close() { stream_.close(); }
