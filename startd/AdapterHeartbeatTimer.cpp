/*
 * Sends one UDP heartbeat per address pair at each tick of the timer. IntervalAction copies the
 * pairs and the port under the map's read lock, then sends from the copy while holding lock_,
 * which guards sockets_ and failing_. A changed map only raises a flag; the next tick closes the
 * old sockets, and socketFor makes new ones as the pairs need them.
 */
#include "startd/AdapterHeartbeatTimer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "config/QvAdapterHeartbeat.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// An IPv4 or IPv6 address text with a port.
bool toAddress(const std::string& text, int port, sockaddr_storage& out, socklen_t& len) {
    // Zeroing first leaves the fields that are not set below, such as the IPv6 scope id, at 0. The
    // length is set only on success.
    std::memset(&out, 0, sizeof out);
    auto& a4 = reinterpret_cast<sockaddr_in&>(out);
    if (inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof a4;
        return true;
    }
    auto& a6 = reinterpret_cast<sockaddr_in6&>(out);
    if (inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof a6;
        return true;
    }
    return false;
}

}  // namespace

AdapterHeartbeatTimer::~AdapterHeartbeatTimer() {
    update_interval(0);
    // A running tick must be over before the sockets are closed and the members destroyed, because
    // IntervalAction uses both.
    wait_till_inactive();
    closeSockets();
}

void AdapterHeartbeatTimer::closeSockets() {
    // Takes lock_ itself, and a std::mutex is not recursive, so a caller must not hold it already.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [addr, fd] : sockets_)
        if (fd >= 0) ::close(fd);
    sockets_.clear();
    // Forgetting the failures lets a pair that still fails under the new map be logged once more.
    failing_.clear();
}

int AdapterHeartbeatTimer::socketFor(const std::string& address) {
    // The caller holds lock_. On failure errno tells the reason, which IntervalAction puts in its
    // message.
    auto it = sockets_.find(address);
    if (it != sockets_.end()) return it->second;
    sockaddr_storage a{};
    socklen_t len = 0;
    if (!toAddress(address, 0, a, len)) {
        errno = EINVAL;
        return -1;
    }
    // The socket is bound with port 0, so the system picks the source port and only the source
    // address is fixed.
    int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        // close may change errno, so the reason bind failed is kept across it.
        const int e = errno;
        ::close(fd);
        fd = -1;
        errno = e;
    }
    // A socket that could not be made is tried again at the next tick.
    if (fd >= 0) sockets_[address] = fd;
    return fd;
}

void AdapterHeartbeatTimer::IntervalAction() {
    const char* fn = "AdapterHeartbeatTimer::IntervalAction";
    QvAdapterHeartbeat* map = map_.load();
    if (map == nullptr) return;
    // The flag is cleared before the pairs are read, so a change that comes later raises it again
    // for the next tick. This also has to happen before lock_ is taken below, since closeSockets
    // locks it.
    if (new_map_.exchange(false)) closeSockets();
    map->readLock(fn);
    const std::vector<std::pair<string, string>> pairs = map->pairs().container();
    const int port = map->port();
    map->unLock(fn);
    std::lock_guard<std::mutex> g(lock_);
    for (const std::pair<string, string>& p : pairs) {
        const std::string from(p.first.data());
        const std::string to(p.second.data());
        const std::string key = from + " " + to;
        std::string why;
        std::vector<unsigned char> dgram;
        sockaddr_storage dest{};
        socklen_t len = 0;
        const int fd = socketFor(from);
        if (fd < 0) {
            // Not an address of this node (or none at all): the pair is
            // skipped, and nothing is sent in its name.
            const int e = errno;
            if (!failing_[key])
                dprintfx(D_ALWAYS, "HB: The pair %s to %s is skipped: %s cannot be bound on this node: %s\n",
                         from.c_str(), to.c_str(), from.c_str(), std::strerror(e));
            failing_[key] = true;
            continue;
        }
        if (!toAddress(to, port, dest, len)) {
            why = "the address is not valid";
        } else if (!QvAdapterHeartbeat::sealDatagram(p.first, ::time(nullptr), dgram)) {
            why = "no cluster secret is loaded";
        } else if (::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&dest), len) < 0) {
            why = std::strerror(errno);
        }
        if (why.empty()) {
            // A success ends the episode: for the results fail, fail, success, fail, a message is
            // logged at the first and the fourth.
            failing_.erase(key);
            continue;
        }
        if (!failing_[key])
            dprintfx(D_ALWAYS, "HB: Cannot send an adapter heartbeat from %s to %s port %d: %s\n", from.c_str(),
                     to.c_str(), port, why.c_str());
        failing_[key] = true;
    }
}
