#include "fwork/QvSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fwork/HostResolver.h"

namespace {

bool is_loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

void set_port(sockaddr_storage& a, int port) {
    if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(port));
    if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(port));
}

bool unix_address(const char* path, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(a.sun_path, path);
    return true;
}

}  // namespace

QvSocket::~QvSocket() { close(); }

int QvSocket::setNoDelay(int fd) {
    int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void QvSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

QvSocket* QvSocket::listenInet(const sockaddr* addr, socklen_t len, int backlog) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, addr, len) != 0 || ::listen(fd, backlog) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    return new QvSocket(fd);
}

QvSocket* QvSocket::listenUnix(const char* path, int backlog) {
    sockaddr_un a;
    if (!unix_address(path, a)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    ::unlink(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    return new QvSocket(fd);
}

QvSocket* QvSocket::bindDgramInet(const sockaddr* addr, socklen_t len) {
    int fd = ::socket(addr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::bind(fd, addr, len) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    return new QvSocket(fd);
}

QvSocket* QvSocket::bindDgramUnix(const char* path) {
    sockaddr_un a;
    if (!unix_address(path, a)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    ::unlink(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    return new QvSocket(fd);
}

int QvSocket::localPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    return -1;
}

int QvSocket::accept(sockaddr_storage& peer, socklen_t& len) {
    len = sizeof peer;
    int fd;
    do {
        fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) setNoDelay(fd);
    return fd;
}

int QvSocket::bindSource(int fd, const sockaddr* from, socklen_t len) {
    // Without the option (an old kernel) the bind takes its port as before.
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    return ::bind(fd, from, len);
}

int QvSocket::connectWithin(int fd, const sockaddr* to, socklen_t len, int timeout_ms) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = ::connect(fd, to, len);
    if (rc != 0 && errno == EINPROGRESS) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
            if (n > 0) {
                int err = 0;
                socklen_t elen = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
                rc = err == 0 ? 0 : -1;
                if (err) errno = err;
                break;
            }
            if (n == 0) {
                errno = ETIMEDOUT;
                rc = -1;
                break;
            }
            if (errno != EINTR) {
                rc = -1;
                break;
            }
        }
    }
    int e = errno;
    fcntl(fd, F_SETFL, flags);
    errno = e;
    return rc == 0 ? 0 : -1;
}

int QvSocket::connectInet(const char* host, int port, int family, int timeout_ms) {
    sockaddr_storage to;
    socklen_t to_len;
    if (HostResolver::addressOf(host, family, to, to_len) != 0) {
        errno = EHOSTUNREACH;
        return -1;
    }
    set_port(to, port);
    int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage from;
    socklen_t from_len;
    if (HostResolver::localAddress(to.ss_family, from, from_len) == 0 && (!is_loopback(from) || is_loopback(to))) {
        set_port(from, 0);
        if (bindSource(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
    }
    if (connectWithin(fd, reinterpret_cast<sockaddr*>(&to), to_len, timeout_ms) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

int QvSocket::connectDgramInet(const char* host, int port, int family) {
    sockaddr_storage to;
    socklen_t to_len;
    if (HostResolver::addressOf(host, family, to, to_len) != 0) {
        errno = EHOSTUNREACH;
        return -1;
    }
    set_port(to, port);
    int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage from;
    socklen_t from_len;
    // The receiver names the sender by the address its datagrams come from.
    bool bind_local =
        HostResolver::localAddress(to.ss_family, from, from_len) == 0 && (!is_loopback(from) || is_loopback(to));
    if (bind_local) set_port(from, 0);
    if ((bind_local && ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int QvSocket::connectDgramUnix(const char* path) {
    sockaddr_un a;
    if (!unix_address(path, a)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int QvSocket::connectUnix(const char* path, int timeout_ms) {
    sockaddr_un a;
    if (!unix_address(path, a)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connectWithin(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout_ms) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
