/*
 * Runs one thread per listener and one per accepted stream connection, each turning incoming bytes
 * into Received entries and calling the registered handler. A transaction gets a ticket once read,
 * runs its handler without lock_, and is then filed in the log by ticket, where next() and
 * waitForCount() find it. lock_ guards the handlers, the log and the connection bookkeeping, while
 * a pipe wakes the listener threads for stop(), which joins them before the connection threads.
 */
#include "standins/peer/Peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fwork/DatagramStream.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/QvSocket.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/stream/FileDesc.h"
#include "standins/peer/PeerStream.h"
#include "util/testing/TestPort.h"

namespace {

constexpr size_t kRecordLimit = 16u << 20;

// Takes numeric IPv4 text only; a host name makes it return false.
bool inet_address(const char* address, int port, sockaddr_in& a) {
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, address, &a.sin_addr) == 1;
}

std::string name_of(const sockaddr* a, socklen_t len) { return HostResolver::nameOf(a, len).data(); }

std::string numeric_of(const sockaddr* a, socklen_t len) { return HostResolver::numeric(a, len).data(); }

}  // namespace

Peer::Peer() {
    // Without the pipe a listener thread could not be woken to end, so start() refuses every
    // listener when wake_[0] is -1.
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

Peer::~Peer() {
    // The threads poll wake_[0], so they must be joined before the pipe is closed.
    stop();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

int Peer::listenTcp(const char* address, int port) {
    auto listenOn = [&](int p) {
        sockaddr_in a;
        if (!inet_address(address, p, a)) return -1;
        QvSocket* s = QvSocket::listenInet(reinterpret_cast<sockaddr*>(&a), sizeof a, 128);
        if (s == nullptr) return -1;
        int bound = s->localPort();
        return start(s, false, false, "") ? bound : -1;
    };
    // Any port: one below the ephemeral range. Tests listen on it on other
    // addresses too, or start a server on it later, and there no outbound
    // connection of another process can have taken it first.
    if (port == 0) {
        for (int tries = 0; tries < 20; ++tries) {
            const int p = qvtest::freePortBelowEphemeral(address);
            // No candidate port, or 20 failed binds, falls through to listenOn(0), where the
            // system picks the port and localPort() reports it.
            if (p <= 0) break;
            const int got = listenOn(p);
            if (got > 0) return got;
        }
    }
    return listenOn(port);
}

int Peer::listenUdp(const char* address, int port) {
    sockaddr_in a;
    if (!inet_address(address, port, a)) return -1;
    QvSocket* s = QvSocket::bindDgramInet(reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (s == nullptr) return -1;
    int bound = s->localPort();
    return start(s, true, false, "") ? bound : -1;
}

bool Peer::listenUnix(const std::string& path) {
    QvSocket* s = QvSocket::listenUnix(path.c_str(), 128);
    return s && start(s, false, true, path);
}

bool Peer::listenUnixDgram(const std::string& path) {
    QvSocket* s = QvSocket::bindDgramUnix(path.c_str());
    return s && start(s, true, true, path);
}

// Takes ownership of the socket: it is deleted here on refusal, otherwise by stop() after the
// listener's thread has ended.
bool Peer::start(QvSocket* socket, bool datagram, bool local, const std::string& path) {
    auto* l = new Listener;
    l->socket = socket;
    l->datagram = datagram;
    l->local = local;
    l->path = path;
    // Held until the thread member is set, so stop() cannot pick up a listener whose thread is
    // still to be assigned.
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_ || wake_[0] < 0) {
        delete socket;
        delete l;
        return false;
    }
    listeners_.push_back(l);
    l->thread = std::thread([this, l] { l->datagram ? datagramLoop(l) : acceptLoop(l); });
    return true;
}

void Peer::on(int command, Handler handler) {
    std::lock_guard<std::mutex> g(lock_);
    handlers_[command] = std::move(handler);
}

Peer::Handler Peer::handlerOf(int command) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = handlers_.find(command);
    // Returned as a copy, so the handler runs without lock_ and may itself call on(), next() or
    // received(), which take it.
    return it == handlers_.end() ? Handler() : it->second;
}

void Peer::acceptLoop(Listener* l) {
    for (;;) {
        pollfd p[2] = {{l->socket->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake byte is never read, so one write keeps the pipe readable for every listener
        // loop.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) return;
        sockaddr_storage from{};
        socklen_t len = 0;
        int fd = l->socket->accept(from, len);
        if (fd < 0) continue;
        // Taken before the name lookups below, so their duration does not shift the recorded time.
        const auto accepted = std::chrono::steady_clock::now();
        std::string address = l->local ? "local" : numeric_of(reinterpret_cast<sockaddr*>(&from), len);
        std::string name =
            l->local ? HostResolver::localName().data() : name_of(reinterpret_cast<sockaddr*>(&from), len);
        std::vector<std::thread> ended;
        {
            // The stopping_ test and the registration form one step: either stop() finds the
            // descriptor in connection_fds_ and shuts it down, or this loop sees stopping_ and
            // closes it. The lock also holds back a connection that ends at once, so its id
            // reaches ended_ only after its thread is in connections_.
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            takeEndedLocked(ended);
            connection_fds_.insert(fd);
            ++accepted_;
            const unsigned long id = next_connection_++;
            connections_.emplace(id, std::thread([this, id, fd, local = l->local, address, name, accepted] {
                serve(fd, local, address, name, accepted);
                std::lock_guard<std::mutex> g2(lock_);
                ended_.push_back(id);
            }));
        }
        for (std::thread& t : ended) t.join();
    }
}

void Peer::takeEndedLocked(std::vector<std::thread>& ended) {
    for (unsigned long id : ended_) {
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        ended.push_back(std::move(it->second));
        connections_.erase(it);
    }
    ended_.clear();
}

void Peer::serve(int fd, bool local, std::string address, std::string from,
                 std::chrono::steady_clock::time_point accepted) {
    {
        PeerStream s(fd, timeout_);
        if (local) s.takePeerCredentials();
        Machine* sender = Machine::get_machine(from.c_str());
        for (;;) {
            // Set anew each round, because a handler that answered left the stream encoding.
            s.decode();
            if (!s.skiprecord()) break;
            TransactionHeader h;
            // A record that fails here or in the security step below ends the connection and
            // leaves no log entry.
            if (!h.route_header(s) || h.command == 0) break;
            if (!TransactionSecurity::inbound(s, h, sender)) break;
            Received r;
            r.accepted = accepted;
            r.admitted = std::chrono::steady_clock::now();
            r.command = h.command;
            r.route = h.route;
            r.version = h.version;
            r.security = h.security;
            r.from = from;
            r.address = address;
            r.uid = local ? static_cast<int>(s.peerUid()) : -1;
            // An incomplete body is still recorded, but it skips the handler and ends the
            // connection.
            r.complete = s.readRestOfRecord(r.body, kRecordLimit);
            const unsigned long t = ticket();
            // The exchange refers to r itself, so records read by nextRecord() in the handler end
            // up in the logged entry.
            Exchange x(&s, r);
            if (r.complete)
                if (Handler h2 = handlerOf(h.command)) h2(x);
            // Worked out before r is moved into the log, after which r.complete should not be
            // relied on.
            bool go_on = r.complete && !x.hungUp();
            record(std::move(r), t);
            if (!go_on) break;
        }
        // Declared after the stream and so destroyed before it: the number leaves the set under
        // the lock while the descriptor is still open. Otherwise stop() could shut down an
        // unrelated descriptor that had reused the number.
        std::lock_guard<std::mutex> g(lock_);
        // Off the list before the stream closes the descriptor.
        connection_fds_.erase(fd);
    }
}

void Peer::datagramLoop(Listener* l) {
    // The stream works on a duplicate, leaving the listener's own socket for polling here and for
    // stop() to delete.
    int own = fcntl(l->socket->fd(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    DatagramStream s(new FileDesc(own), nullptr, 0, 0);
    s.setTimeoutMs(250);
    for (;;) {
        pollfd p[2] = {{l->socket->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) return;
        s.nextDatagram();
        TransactionHeader h;
        bool ok = h.route_header(s) != 0;
        // Tested before ok, so a wake-up that brought no datagram is not counted as malformed.
        if (!s.received()) continue;
        if (!ok) {
            std::lock_guard<std::mutex> g(lock_);
            ++malformed_;
            continue;
        }
        Received r;
        r.command = h.command;
        r.route = h.route;
        r.version = h.version;
        r.security = h.security;
        r.datagram = true;
        r.address = l->local ? "local" : numeric_of(s.peerAddress(), s.peerAddressLength());
        r.from = l->local ? HostResolver::localName().data() : name_of(s.peerAddress(), s.peerAddressLength());
        PeerStream::takeRest(s, r.body, kRecordLimit);
        const unsigned long t = ticket();
        // With a null stream, answer(), reply() and nextRecord() fail at once, so a handler can
        // only inspect the datagram.
        Exchange x(nullptr, r);
        if (Handler handler = handlerOf(h.command)) handler(x);
        record(std::move(r), t);
    }
}

unsigned long Peer::ticket() {
    std::lock_guard<std::mutex> g(lock_);
    return next_ticket_++;
}

void Peer::record(Received r, unsigned long ticket) {
    if (!keep_bodies_) {
        // Swapping with an empty vector gives the storage back, where clear() would keep the
        // capacity.
        std::vector<unsigned char>().swap(r.body);
        std::vector<std::vector<unsigned char>>().swap(r.records);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Handlers are short: a later ticket is seldom recorded first, so
        // the place is found from the end.
        size_t at = tickets_.size();
        while (at > 0 && tickets_[at - 1] > ticket) --at;
        // log_, taken_ and tickets_ are parallel, so all three insert at the same index. With
        // tickets 3 and 5 logged, ticket 4 steps back from index 2 to 1 and lands between them.
        log_.insert(log_.begin() + static_cast<long>(at), std::move(r));
        taken_.insert(taken_.begin() + static_cast<long>(at), false);
        tickets_.insert(tickets_.begin() + static_cast<long>(at), ticket);
    }
    // Waiters may want different commands or counts, so all are woken to test their own condition.
    arrived_.notify_all();
}

std::optional<Received> Peer::next(int command, int timeout_ms) {
    std::unique_lock<std::mutex> lk(lock_);
    std::optional<Received> found;
    auto look = [&] {
        for (size_t i = 0; i < log_.size(); ++i)
            if (!taken_[i] && (command < 0 || log_[i].command == command)) {
                taken_[i] = true;
                // Copied, not moved: the entry stays in the log for received() and waitForCount(),
                // and taken_ alone keeps next() from returning it twice.
                found = log_[i];
                return true;
            }
        return false;
    };
    // The predicate runs before any waiting, so an entry already logged is returned at once, even
    // with a timeout of 0.
    arrived_.wait_for(lk, std::chrono::milliseconds(timeout_ms), look);
    return found;
}

bool Peer::waitForCount(size_t n, int command, int timeout_ms) {
    std::unique_lock<std::mutex> lk(lock_);
    return arrived_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        size_t seen = 0;
        // Adds 1 for each match; a negative command matches every entry.
        for (const Received& r : log_) seen += command < 0 || r.command == command;
        return seen >= n;
    });
}

std::vector<Received> Peer::received() const {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
}

int Peer::connectionCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return accepted_;
}

int Peer::malformedDatagrams() const {
    std::lock_guard<std::mutex> g(lock_);
    return malformed_;
}

// Must be called from outside the peer's own threads, since it joins them all. A later call finds
// the lists empty and has nothing left to do.
void Peer::stop() {
    std::vector<Listener*> listeners;
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!stopping_ && wake_[1] >= 0) {
            char c = 0;
            (void)!::write(wake_[1], &c, 1);
        }
        stopping_ = true;
        listeners.swap(listeners_);
        // Shutting down wakes connection threads blocked on their sender; each stream still closes
        // its own descriptor.
        for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without lock_, which the loops need in order to finish.
    for (Listener* l : listeners) {
        if (l->thread.joinable()) l->thread.join();
    }
    {
        // Collected only now: with the accept loops gone, no new connection thread can appear.
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [id, t] : connections_) connections.push_back(std::move(t));
        connections_.clear();
        ended_.clear();
    }
    for (std::thread& t : connections) t.join();
    for (Listener* l : listeners) {
        delete l->socket;
        // Only Unix-domain listeners carry a path; its file is removed so the path can be bound
        // again.
        if (!l->path.empty()) ::unlink(l->path.c_str());
        delete l;
    }
}
