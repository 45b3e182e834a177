/*
 * Receives return data on background threads and hands it to the waiting command. One thread
 * accepts connections and starts a further thread for each, which decodes transactions, appends
 * records and answers the sender. The records, the open descriptors and the thread list are shared
 * under lock_, and arrived_ wakes a caller blocked in next. Shutting down goes in order: the
 * accepting thread first, then the connections, then the listener's own descriptors.
 */
#include "api/common/ReturnDataListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "api/common/ReturnData.h"
#include "api/common/SubmitReturnData.h"
#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/Machine.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/Element.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

namespace {
// Return data carries texts for a user, never more than this.
constexpr unsigned MaxString = 1u << 20;
}  // namespace

int openListener(const char* address, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose one; getsockname below reads back
    // the choice.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fd;
    port = ntohs(a.sin_port);
    return fd;
}

int acceptNext(int listen_fd, int wake_fd, std::string& from) {
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        // Looked at before the listening socket, so a wake-up wins over connections still waiting
        // to be accepted.
        if (p[1].revents) return -1;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        from = text;
        return fd;
    }
}

ReturnDataListener::ReturnDataListener(const char* address) {
    listen_fd_ = openListener(address, port_);
    // port_ is still -1 when the socket does not listen; no thread is started then, and the
    // destructor's joinable test allows for that.
    if (port_ < 0 || pipe(wake_) != 0) return;
    thread_ = std::thread([this] { acceptLoop(); });
}

ReturnDataListener::~ReturnDataListener() {
    // One byte makes the pipe readable, which ends the accepting thread's poll, a wait without a
    // time-out.
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> servers;
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        // A sender that keeps its connection open is cut off.
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
        // The threads are moved out so that they can be joined without the lock; each serve takes
        // lock_ before it ends, and joining under it would deadlock.
        servers.swap(servers_);
    }
    for (std::thread& t : servers) t.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

void ReturnDataListener::acceptLoop() {
    for (;;) {
        std::string from;
        const int fd = acceptNext(listen_fd_, wake_[0], from);
        if (fd < 0) return;
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_) {
            close(fd);
            continue;
        }
        // Listed before its thread starts, so that serve always finds the descriptor to remove.
        // The lock is held across both steps, so the destructor sees either both or neither.
        open_fds_.push_back(fd);
        servers_.emplace_back([this, fd, who = std::move(from)] { serve(fd, who); });
    }
}

// Handles one connection until the sender closes it, a header is refused or an answer of 0 has
// been sent. The stream's block ends before the function does, so the connection is closed by
// then.
void ReturnDataListener::serve(int fd, std::string from) {
    {
        ConnectionStream s(new FileDesc(fd), 30);
        // Caps a decoded length at 1,048,576, so that a bad length word cannot ask for a huge
        // allocation.
        s.setMaxDecodeLength(MaxString);
        // A sender may keep its connection for several transactions.
        for (;;) {
            s.decode();
            TransactionHeader h;
            if (!s.skiprecord() || !h.route_header(s) || h.command != RemoteReturnCmd) break;
            // A schedd sends to a command without a proof; one that announces
            // a proof goes through the security layer's check.
            if (h.security != SEC_NOT_SET &&
                !TransactionSecurity::inbound(s, h, Machine::get_machine(from.c_str())))
                break;
            Element* e = nullptr;
            // An object of another type counts as undecoded: the cast gives null, the answer is 0
            // and no record is kept.
            ReturnData* d = Element::route_decode(s, e) ? dynamic_cast<ReturnData*>(e) : nullptr;
            int ack = d != nullptr ? 1 : 0;
            if (d != nullptr) {
                ReturnRecord r;
                r.type = d->getType();
                r.flags = d->getFlags();
                r.cmd = d->getCmd();
                r.code = d->getReturnCode();
                r.messages = d->getMessages().c_str();
                r.kind = d->type_name();
                r.from = from;
                r.route = static_cast<unsigned>(h.route);
                r.security = static_cast<int>(h.security);
                // Plain return data fails this cast and leaves both fields empty.
                if (auto* sd = dynamic_cast<SubmitReturnData*>(d)) {
                    r.jobId = sd->getJobId().c_str();
                    r.scheddHost = sd->getScheddHost().c_str();
                }
                std::lock_guard<std::mutex> g(lock_);
                // Stored before the answer goes out, so a sender that has read 1 can rely on the
                // record being there.
                records_.push_back(r);
            }
            // Tests e and not d, so that an object of the wrong type is discarded too. The record
            // holds its own copies of the texts.
            if (e != nullptr) Element::discard(e);
            arrived_.notify_all();
            s.encode();
            if (!xdr_int(s.xdrs(), &ack) || !s.endofrecord(TRUE) || ack == 0) break;
        }
        // Off the list before the descriptor closes, so that no number
        // reused by then is cut off.
        std::lock_guard<std::mutex> g(lock_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
}

std::optional<ReturnRecord> ReturnDataListener::next(int timeout_ms) {
    std::unique_lock<std::mutex> g(lock_);
    // The condition is checked before waiting, so a record already there is returned at once, and
    // a wake-up without a new record just waits on.
    if (!arrived_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return taken_ < records_.size(); }))
        return std::nullopt;
    // Only the index moves on; records stay in the list, so all also returns those already taken.
    return records_[taken_++];
}

std::vector<ReturnRecord> ReturnDataListener::all() {
    std::lock_guard<std::mutex> g(lock_);
    return records_;
}
