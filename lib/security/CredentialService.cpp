/*
 * Runs a small credential server on a Unix-domain socket, and holds the client call that talks to
 * it. start binds the socket and launches one thread in serve, which accepts a connection, lets
 * answer read the destination and send the reply, and closes it. stop wakes that thread through a
 * pipe and joins it before releasing the descriptors. Sockets are non-blocking, and the helpers
 * wait with poll against one deadline per exchange.
 */
#include "security/CredentialService.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "security/ClusterSecret.h"
#include "security/UserCredential.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as waiting for ever.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Hang-up and error count as ready, so that the send or recv that follows reports what happened.
// The time left is computed anew after each interruption, so signals do not stretch the wait.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, remainingMs(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

bool writeAll(int fd, const unsigned char* p, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // could end the process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int fd, unsigned char* p, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        if (!waitFor(fd, POLLIN, deadline)) return false;
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 means the peer closed before all n bytes came, which is a failure here, unlike in
        // readToEnd.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads until the peer closes, at most limit bytes.
bool readToEnd(int fd, std::vector<unsigned char>& out, size_t limit, Clock::time_point deadline) {
    unsigned char buf[512];
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline)) return false;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        // Tested before the insert, so out never grows past limit: with limit 4096 and 3900 bytes
        // held, a chunk of 200 is refused.
        if (out.size() + static_cast<size_t>(r) > limit) return false;
        out.insert(out.end(), buf, buf + r);
    }
}

// Frames are sized before they are filled: byte-wise growth of a vector
// followed by an insert trips GCC 12's -Wstringop-overflow at -O3.
void putU32(unsigned char* p, uint32_t v) {
    // The most significant byte goes first: 258 becomes 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

uint32_t getU32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool fillAddress(const char* path, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The comparison is >= because the terminating null must fit too; this check is what makes the
    // strcpy below fit.
    if (!path || std::strlen(path) >= sizeof a.sun_path) return false;
    std::strcpy(a.sun_path, path);
    return true;
}

std::string userNameOf(uid_t uid) {
    // sysconf returns -1 when the system states no limit, hence the fallback size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw;
    passwd* found = nullptr;
    // An unknown uid is not an error for getpwuid_r: it returns 0 and leaves found null. Both
    // cases give an empty name, which answer turns into a refusal.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::string();
    return found->pw_name;
}

}  // namespace

CredentialService::CredentialService(std::shared_ptr<const ClusterSecret> s, std::string host, std::string path)
    : secret(std::move(s)), hostName(std::move(host)), sockPath(std::move(path)) {}

CredentialService::~CredentialService() { stop(); }

int CredentialService::start() {
    // listenFd also serves as the running flag: it is 0 or more only between a successful start
    // and stop.
    if (listenFd >= 0) return EBUSY;
    if (!secret || secret->empty()) return EINVAL;
    sockaddr_un addr;
    if (!fillAddress(sockPath.c_str(), addr)) return ENAMETOOLONG;
    struct stat st;
    // lstat looks at the path itself, so a symbolic link is reported as EEXIST even when it points
    // to a socket.
    if (lstat(sockPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return EEXIST;
        ::unlink(sockPath.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(sockPath.c_str(), 0666) != 0 ||
        ::listen(fd, 64) != 0) {
        // errno is saved first because close may change it.
        int e = errno;
        ::close(fd);
        return e;
    }
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(sockPath.c_str());
        return e;
    }
    // Both listenFd and the pipe must be set before the thread starts, since serve reads them
    // without a lock.
    listenFd = fd;
    worker = std::thread([this] { serve(); });
    return 0;
}

void CredentialService::stop() {
    if (listenFd < 0) return;
    char c = 0;
    while (::write(wakeFds[1], &c, 1) < 0 && errno == EINTR) {
    }
    // The join comes before the closes; otherwise serve could still poll descriptors that are
    // closed or already reused for something else.
    if (worker.joinable()) worker.join();
    ::close(listenFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
    listenFd = -1;
    wakeFds[0] = wakeFds[1] = -1;
    ::unlink(sockPath.c_str());
}

void CredentialService::serve() {
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // The wake pipe is looked at before the listening socket, so waiting clients cannot delay
        // stop beyond the connection being answered.
        if (rc < 0 || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & POLLIN)) continue;
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) continue;
        answer(c);
        ::close(c);
    }
}

void CredentialService::answer(int fd) {
    // One deadline covers reading and writing together, so a client sending a byte at a time gains
    // no extra time.
    auto deadline = Clock::now() + std::chrono::milliseconds(ClientTimeoutMs);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return;
    unsigned char lenBytes[4];
    if (!readAll(fd, lenBytes, 4, deadline)) return;
    uint32_t destLen = getU32(lenBytes);
    std::vector<unsigned char> reply;
    UserCredential cred;
    std::string name = userNameOf(peer.uid);
    bool issued = false;
    // The length is checked before it sizes a buffer. A longer destination is not read at all; the
    // client gets the refusal status.
    if (destLen <= UserCredential::MaxText) {
        // XDR pads strings to a multiple of four: for length 5, 8 bytes are read and the last 3
        // are left out of destination.
        std::vector<unsigned char> dest((destLen + 3u) & ~3u);
        if (!dest.empty() && !readAll(fd, dest.data(), dest.size(), deadline)) return;
        std::string destination(reinterpret_cast<const char*>(dest.data()), destLen);
        issued = !name.empty() && !destination.empty() &&
                 cred.issue(*secret, peer.uid, peer.gid, name, hostName, destination, ::time(nullptr));
    }
    std::vector<unsigned char> bytes;
    if (issued) cred.encode(bytes);
    reply.resize(4 + bytes.size());
    // A refusal is the status word alone, so the reply is then exactly 4 bytes.
    putU32(reply.data(), issued ? 0 : 1);
    if (!bytes.empty()) std::memcpy(reply.data() + 4, bytes.data(), bytes.size());
    writeAll(fd, reply.data(), reply.size(), deadline);
}

int CredentialService::request(const char* path, const char* dest, UserCredential& out, int timeoutMs) {
    // Reset first, so an early error return does not leave a credential from a previous call in
    // out.
    out = UserCredential();
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return ENAMETOOLONG;
    if (!dest || std::strlen(dest) > UserCredential::MaxText) return EINVAL;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int rc = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN) {
        rc = errno;
    }
    std::vector<unsigned char> req;
    if (rc == 0) {
        const size_t n = std::strlen(dest);
        // The zero fill supplies the padding: a 5-byte name makes a 12-byte request, 4 for the
        // length and 8 for the padded text.
        req.assign(4 + ((n + 3) & ~size_t(3)), 0);
        putU32(req.data(), static_cast<uint32_t>(n));
        std::memcpy(req.data() + 4, dest, n);
        if (!writeAll(fd, req.data(), req.size(), deadline)) rc = ETIMEDOUT;
    }
    std::vector<unsigned char> reply;
    // The reply carries no total length; the service's close marks its end.
    if (rc == 0 && !readToEnd(fd, reply, 4096, deadline)) rc = ETIMEDOUT;
    ::close(fd);
    if (rc != 0) return rc;
    if (reply.size() < 4) return EPROTO;
    if (getU32(reply.data()) != 0) return EACCES;
    return UserCredential::decode(reply.data() + 4, reply.size() - 4, out) == UserCredential::Ok ? 0 : EPROTO;
}
