/*
 * Runs a server process from start to exit: it opens the listeners, accepts on their threads and
 * gives each admitted connection a thread of its own. An accepted descriptor goes from listenLoop
 * to startConnection, which applies the limits, then to connectionMain and serveConnection, which
 * hand it to the command dispatcher. Shared state lies under three locks: exit_lock_ for the exit
 * request, listen_lock_ for the listeners and their states, conn_lock_ for the descriptors, thread
 * counts and handshake deadlines. Shutdown wakes and awaits the listeners before it ends the
 * connections, so that no new one comes in behind it.
 */
#include "fwork/NetProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fwork/AllCommands.h"
#include "fwork/CommandDispatcher.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionLog.h"
#include "fwork/ConnectionStream.h"
#include "fwork/DatagramDispatcher.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/HostResolver.h"
#include "fwork/InetDgramListenInfo.h"
#include "fwork/InetListenInfo.h"
#include "fwork/ListenInfo.h"
#include "fwork/LocalQueuePool.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/QvSocket.h"
#include "fwork/UnixDgramListenInfo.h"
#include "fwork/UnixListenInfo.h"
#include "sdo/stream/FileDesc.h"
#include "security/CryptoThread.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/Printer.h"
#include "util/PrinterToStderr.h"
#include "util/dprintf.h"

NetProcess* NetProcess::theNetProcess = nullptr;
// The limits are atomics read at each decision, so a new value applies from the next connection on
// without a lock; connections already admitted are not looked at again.
std::atomic<int> NetProcess::connection_thread_limit{NetProcess::DefaultConnectionThreadLimit};
std::atomic<int> NetProcess::unauthenticated_limit{NetProcess::DefaultUnauthenticatedLimit};
std::atomic<int> NetProcess::unauthenticated_per_address{NetProcess::DefaultUnauthenticatedPerAddress};
std::atomic<int> NetProcess::handshake_timeout{NetProcess::DefaultHandshakeTimeout};

// Made by startConnection, which deletes it when the connection is refused or its thread cannot
// start; otherwise connectionMain deletes it. The map unauthenticated_ only borrows the pointer,
// so leaveUnauthenticated must run before the delete.
struct NetProcess::Connection {
    NetProcess* process;
    int fd;
    sockaddr_storage peer;
    socklen_t peer_len;
    bool local;
    ListenInfo* listener;  // null: a plain connection
    // Below: TCP only, guarded by conn_lock_.
    std::string address;  // numeric, for the per-address count and the log
    // True just while the connection is in unauthenticated_ and counted under its address.
    bool unauthenticated = false;
    bool reaped = false;  // shut down for missing its deadline
    // The zero value would count as long past; startConnection therefore sets the largest time
    // point before the reaper can see the connection.
    std::chrono::steady_clock::time_point deadline{};
};

// Only the soft limit moves, up to the hard one, which needs no privilege: soft 1024 and hard 4096
// become 4096 and 4096. main ignores a failure and runs on with the old limit.
int NetProcess::raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    if (lim.rlim_cur == lim.rlim_max) return 0;
    lim.rlim_cur = lim.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &lim);
}

NetProcess::NetProcess() : effective_uid_(geteuid()), process_effective_uid_(geteuid()) { theNetProcess = this; }

NetProcess::~NetProcess() {
    // No thread of the frame may outlive the object it serves.
    stopServing();
    if (theNetProcess == this) theNetProcess = nullptr;
    // Deleted after stopServing has seen the listening threads end, since they use these objects
    // up to their last step.
    for (ListenInfo* l : listeners_) delete l;
    delete command_table;
}

int NetProcess::main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    // Keeps what follows the last slash: "/usr/sbin/daemon" gives "daemon".
    if (argc > 0 && argv && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        program_name_ = slash ? slash + 1 : argv[0];
    }
    if (Printer::defPrinter() == nullptr) Printer::setDefPrinter(new Printer(new PrinterToStderr, D_ALWAYS));
    dprintf_set_command(myName());
    // Listeners and queues use poll, never select: any descriptor number works.
    raiseDescriptorLimit();

    // A non-zero result from here or from config ends main before startThreads and without
    // shutdownFrame.
    int rc = initialize(argc, argv);
    if (rc != 0) return rc;
    rc = config();
    if (rc != 0) return rc;
    set_sigs();
    // A failed start skips the wait but not shutdownFrame, because some listeners may be up
    // already; the -1 becomes the exit code.
    rc = startThreads();
    if (rc == 0) {
        std::unique_lock<std::mutex> lk(exit_lock_);
        // The predicate also catches an exit requested before this point, for instance by a
        // connection served while startThreads was still busy.
        exit_cv_.wait(lk, [this] { return exit_requested_; });
        rc = exit_code_;
    }
    shutdownFrame();
    return rc;
}

// The qualified calls bypass overrides, so the same steps run whether a derived destructor or this
// class's own one calls it. When both do, the second finds the counts at zero and does not wait.
void NetProcess::stopServing() {
    NetProcess::wakeUpListenSockets();
    NetProcess::waitForListenSockets();
    endConnections();
}

// Unlike stopServing this goes through the virtual wake and wait, so a derived class's versions
// take part. Connections already open are still served while the queues drain, and are shut down
// last.
void NetProcess::shutdownFrame() {
    wakeUpListenSockets();
    waitForListenSockets();
    // What the local queues still hold is dropped: the reports are resent
    // by their daemons, and what runs may still queue outbound work.
    LocalQueuePool::shutdownProcess(LocalQueuePool::Drop);
    MachineQueue::drainAll();
    MachineQueue::stopAll();
    endConnections();
}

// Only records the request and wakes main; the caller runs on. The first code wins: exit(3)
// followed by exit(0) ends the process with 3.
void NetProcess::exit(int code) {
    std::lock_guard<std::mutex> g(exit_lock_);
    if (!exit_requested_) exit_code_ = code;
    exit_requested_ = true;
    exit_cv_.notify_all();
}

// An override has to see to the command table as well, by calling this or initCommandTable;
// without a table serveConnection closes its connections unserved.
int NetProcess::initialize(int, char**) {
    initCommandTable();
    return 0;
}

int NetProcess::config() { return 0; }

void NetProcess::set_sigs() {}

void NetProcess::usage() {}

void NetProcess::listen() {}

const char* NetProcess::netprocessService() { return nullptr; }

int NetProcess::netprocessStreamPort() { return -1; }

int NetProcess::netprocessDgramPort() { return -1; }

const char* NetProcess::netprocessUnixPath() { return nullptr; }

const char* NetProcess::netprocessUnixDgramPath() { return nullptr; }

const char* NetProcess::myName() { return program_name_.empty() ? "NetProcess" : program_name_.data(); }

const char* NetProcess::myDebugName() { return myName(); }

// Changes only the stored numbers, not the user the process runs as; setEuid asks the system and
// does not look at them.
void NetProcess::setMyEffectiveUid(uid_t uid) {
    effective_uid_ = uid;
    process_effective_uid_ = uid;
}

void NetProcess::handleOpenReturn(int) {}

// A table that exists already is kept, so a derived class may install its own first. The
// destructor deletes whichever is there.
void NetProcess::initCommandTable() {
    if (command_table == nullptr) command_table = new CommandTable(EndOfCommands);
}

// A listener that fails does not keep the later ones from being tried; the failure shows only in
// the result. Port 0 passes the test and is opened, as only negative ports mean none.
int NetProcess::startThreads() {
    int rc = 0;
    int port = netprocessStreamPort();
    if (port >= 0 && startListener(new InetListenInfo(port, netprocessService())) != 0) rc = -1;
    const char* path = netprocessUnixPath();
    if (path && *path && startListener(new UnixListenInfo(path)) != 0) rc = -1;
    if (netprocessDgramPort() >= 0 && startDgramConnectionThread() != 0) rc = -1;
    const char* dgram_path = netprocessUnixDgramPath();
    if (dgram_path && *dgram_path && startUnixDgramConnectThread() != 0) rc = -1;
    return rc;
}

// A missing port is an error here, whereas startThreads tests for it first so that having no
// datagram port does not fail the start.
int NetProcess::startDgramConnectionThread() {
    int port = netprocessDgramPort();
    if (port < 0) return -1;
    return startListener(new InetDgramListenInfo(port, netprocessService()));
}

int NetProcess::startUnixDgramConnectThread() {
    const char* path = netprocessUnixDgramPath();
    if (path == nullptr || *path == '\0') return -1;
    return startListener(new UnixDgramListenInfo(path));
}

int NetProcess::connectionThreads() {
    std::lock_guard<std::mutex> g(conn_lock_);
    return connection_threads_ + local_connection_threads_;
}

int NetProcess::unauthenticatedConnections() {
    std::lock_guard<std::mutex> g(conn_lock_);
    return static_cast<int>(unauthenticated_.size());
}

int NetProcess::startListener(ListenInfo* li) {
    {
        std::lock_guard<std::mutex> g(listen_lock_);
        // Stored before the open, so that a listener that fails to open is still deleted by the
        // destructor.
        listeners_.push_back(li);
    }
    if (li->open() != 0 || pipe2(li->wake_fds, O_CLOEXEC) != 0) {
        // Saved at once, since the calls that build the message may change errno.
        int e = errno;
        char buf[128];
        dprintfx(D_ALWAYS, "%s: Unable to listen on %s: %s\n", myName(), li->identity().data(),
                 strerror_r(e, buf, sizeof buf));
        handleOpenReturn(-1);
        return -1;
    }
    // Reported before the accepting thread exists, so an override sees the descriptor before the
    // first accept on it.
    handleOpenReturn(li->socket()->fd());
    {
        std::lock_guard<std::mutex> g(listen_lock_);
        li->state = ListenInfo::LISTENING;
        // Counted before the thread starts. Otherwise waitForListenSockets could see 0 and close
        // the listener under a thread about to use it.
        ++listening_threads_;
        // A shutdown that has already woken the listeners would otherwise
        // wait for this one for ever.
        if (listeners_woken_) {
            // listenLoop polls the pipe but does not read it, so one byte keeps it readable for
            // each later poll too.
            char c = 0;
            (void)!::write(li->wake_fds[1], &c, 1);
        }
    }
    int tid = Thread::start(Thread::default_attrs, listenMain, li, this, Thread::UNCONTROLLED_THREAD, "listener");
    if (tid < 0) {
        // No thread will ever take this listener off the count, so it is done here, and a waiter
        // is told.
        std::lock_guard<std::mutex> g(listen_lock_);
        li->state = ListenInfo::STOPPED;
        --listening_threads_;
        listen_cv_.notify_all();
        return -1;
    }
    li->thread_id = tid;
    dprintfx(D_DAEMON, "%s: Listening on %s.\n", myName(), li->identity().data());
    return 0;
}

void NetProcess::listenMain(void* listener, void* process) {
    auto* self = static_cast<NetProcess*>(process);
    auto* li = static_cast<ListenInfo*>(listener);
    if (!li->isDatagram())
        self->listenLoop(li);
    else if (self->command_table)
        DatagramDispatcher::serve(li->socket()->fd(), li->isLocal(), li->wake_fds[0], *self->command_table, self);
    else
        dprintfx(D_ALWAYS, "%s: No command table; %s is not served.\n", self->myName(), li->identity().data());
    // Datagrams are checked on this thread. Before it is seen stopped: the
    // process may exit right after.
    cryptoThreadEnd();
    // Once the count is down and the lock released, the waiter may close and delete the listener;
    // nothing after this may touch it.
    std::lock_guard<std::mutex> g(self->listen_lock_);
    li->state = ListenInfo::STOPPED;
    --self->listening_threads_;
    // Notified with the lock held: the waiter cannot go on, and perhaps destroy the process
    // object, before this call has returned.
    self->listen_cv_.notify_all();
}

// Ends on a wake-up, on a failed poll or on an error of the listening socket; listenMain then does
// the accounting. A Unix-domain listener waits without a timeout, as its connections have no
// handshake deadline.
void NetProcess::listenLoop(ListenInfo* li) {
    QvSocket* sock = li->socket();
    // The stream listeners also keep the strangers' deadlines.
    const int tick_ms = li->isLocal() ? -1 : 1000;
    for (;;) {
        pollfd p[2] = {{sock->fd(), POLLIN, 0}, {li->wake_fds[0], POLLIN, 0}};
        int n = ::poll(p, 2, tick_ms);
        // Called after each poll and not just on a timeout, or a steady flow of new connections
        // would put off the deadlines. It limits its own rate.
        if (tick_ms >= 0) reapUnauthenticated();
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) continue;
        // Looked at before the socket, so that a shutdown wins over connections still waiting to
        // be accepted.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) {
            // The condition would last, and poll would return at once each time, so the thread
            // ends instead of spinning.
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            continue;
        }
        sockaddr_storage peer{};
        socklen_t len = 0;
        int fd = sock->accept(peer, len);
        if (fd < 0) {
            // The waiting connection keeps the socket readable, so going straight back to poll
            // would loop at full speed. The 100 ms pause waits on the wake pipe, so a shutdown
            // still ends it at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give the open connections a moment.
                pollfd w{li->wake_fds[0], POLLIN, 0};
                if (::poll(&w, 1, 100) > 0) return;
            }
            continue;
        }
        if (li->isLocal())
            acceptUnixConnection(fd, li);
        else
            acceptStreamConnection(fd, reinterpret_cast<sockaddr*>(&peer), len, li);
    }
}

void NetProcess::wakeUpListenSockets() {
    std::lock_guard<std::mutex> g(listen_lock_);
    // Set under the lock that startListener takes to mark a listener LISTENING: either the loop
    // below finds it in that state and writes the byte, or startListener sees the flag and writes
    // it itself.
    listeners_woken_ = true;
    for (ListenInfo* li : listeners_)
        if (li->wake_fds[1] >= 0 && li->state == ListenInfo::LISTENING) {
            char c = 0;
            (void)!::write(li->wake_fds[1], &c, 1);
        }
}

// Wake the listeners first, or this waits until they end by themselves. The descriptors are closed
// only once no thread polls them, as a closed number may be given to another file.
void NetProcess::waitForListenSockets() {
    std::unique_lock<std::mutex> lk(listen_lock_);
    listen_cv_.wait(lk, [this] { return listening_threads_ == 0; });
    for (ListenInfo* li : listeners_) li->close();
}

void NetProcess::acceptStreamConnection(int fd, const sockaddr* peer, socklen_t len, ListenInfo* listener) {
    startConnection(fd, peer, len, false, listener);
}

void NetProcess::acceptUnixConnection(int fd, ListenInfo* listener) { startConnection(fd, nullptr, 0, true, listener); }

// Takes over fd: it is closed here on a refusal or passed on to the connection's thread. The
// shutdown flag, the thread limit and, for TCP, the handshake limits are tested in that order.
// Tests and counting share one hold of conn_lock_, so two listeners cannot both take the last
// slot.
void NetProcess::startConnection(int fd, const sockaddr* peer, socklen_t len, bool local, ListenInfo* listener) {
    auto* c = new Connection{this, fd, {}, 0, local, listener, {}, false, false, {}};
    // An address that is missing or too long is left out, with peer_len 0.
    if (peer && len > 0 && len <= sizeof c->peer) {
        std::memcpy(&c->peer, peer, len);
        c->peer_len = len;
    }
    if (!local) {
        string a = HostResolver::numeric(reinterpret_cast<sockaddr*>(&c->peer), c->peer_len);
        // Peers without a numeric address share one entry, and so one per-address limit.
        c->address = a.empty() ? std::string("unknown address") : std::string(a.data());
    }
    // Filled under the lock but logged after its release, so that logging does not hold up other
    // connections. Empty means the connection is admitted.
    std::string refusal;
    {
        std::lock_guard<std::mutex> g(conn_lock_);
        if (refusing_connections_) {
            ::close(fd);
            delete c;
            return;
        }
        int limit = connection_thread_limit.load();
        int& threads = local ? local_connection_threads_ : connection_threads_;
        bool& at_limit = local ? local_at_limit_ : at_limit_;
        // With a limit of 512 and 512 threads running, the next connection is closed. The message
        // comes once per busy spell: connectionMain clears the flag when a thread of the same kind
        // ends.
        if (limit > 0 && threads >= limit) {
            ::close(fd);
            delete c;
            if (!at_limit)
                dprintfx(D_ALWAYS,
                         local ? "%s: All %d local connection threads are busy; new local connections are refused "
                                 "until one ends.\n"
                               : "%s: All %d connection threads are busy; new connections are refused until one ends.\n",
                         myName(), threads);
            at_limit = true;
            return;
        }
        if (!local) {
            const int all = unauthenticated_limit.load();
            const int per_address = unauthenticated_per_address.load();
            // The lookup creates an entry of 0 for a new address. from_address refers into the map
            // and must not be used once that entry is erased.
            int& from_address = unauthenticated_by_address_[c->address];
            char why[160];
            why[0] = '\0';
            // With 16 allowed per address and 16 waiting, the 17th is refused. This test comes
            // first, so the reason names the address even when the overall limit is reached too.
            if (per_address > 0 && from_address >= per_address)
                snprintf(why, sizeof why, "%d connections from that address are waiting for their handshake",
                         from_address);
            else if (all > 0 && static_cast<int>(unauthenticated_.size()) >= all)
                snprintf(why, sizeof why, "%d connections are waiting for their handshake",
                         static_cast<int>(unauthenticated_.size()));
            if (why[0] != '\0') {
                // Happens when the overall limit refuses an address that has no one waiting.
                // Without the erase each such address would leave an empty entry behind.
                if (from_address == 0) unauthenticated_by_address_.erase(c->address);
                string line;
                dprintfToBuf(line, D_ALWAYS, "%s: Connection from %s refused: %s.\n", myName(), c->address.c_str(),
                             why);
                refusal.assign(line.data(), line.length());
            } else {
                ++from_address;
                c->unauthenticated = true;
                // The deadline starts once the connection's thread has named
                // the peer (serveConnection): a slow name service of ours is
                // not the peer's delay.
                c->deadline = std::chrono::steady_clock::time_point::max();
                unauthenticated_[fd] = c;
            }
        }
        if (refusal.empty()) {
            // Entered before the thread starts, so that an endConnections running in between shuts
            // the descriptor down and waits for the thread.
            connection_fds_.insert(fd);
            ++threads;
        }
    }
    if (!refusal.empty()) {
        ::close(fd);
        ConnectionLog::note("Connections refused", c->address, refusal);
        delete c;
        return;
    }
    // Once the start succeeds c belongs to the new thread, which may have deleted it already; only
    // the failure branch may still use it.
    if (Thread::start(Thread::default_attrs, connectionMain, c, Thread::UNCONTROLLED_THREAD, "connection") < 0) {
        {
            std::lock_guard<std::mutex> g(conn_lock_);
            // Taken off the lists before the close, while the number still means this connection.
            connection_fds_.erase(fd);
            leaveUnauthenticated(c);
            --(local ? local_connection_threads_ : connection_threads_);
            conn_cv_.notify_all();
        }
        ::close(fd);
        delete c;
    }
}

// The flag makes a second call harmless: a connection leaves at admission, and serveConnection
// calls this again at its end. An address goes when its count reaches 0, so 3 becomes 2 and stays,
// while 1 is erased.
void NetProcess::leaveUnauthenticated(Connection* c) {
    if (!c->unauthenticated) return;
    c->unauthenticated = false;
    unauthenticated_.erase(c->fd);
    auto it = unauthenticated_by_address_.find(c->address);
    if (it != unauthenticated_by_address_.end() && --it->second <= 0) unauthenticated_by_address_.erase(it);
}

// Runs from the stream's onAdmit callback. The reaper finds connections only through
// unauthenticated_, so from here on the deadline no longer applies.
void NetProcess::admitted(Connection* c) {
    std::lock_guard<std::mutex> g(conn_lock_);
    leaveUnauthenticated(c);
}

void NetProcess::reapUnauthenticated() {
    const auto now = std::chrono::steady_clock::now();
    // Copies of the addresses, because a Connection may be deleted by its own thread as soon as
    // the lock is released.
    std::vector<std::string> reaped;
    {
        std::lock_guard<std::mutex> g(conn_lock_);
        if (now < next_reap_) return;
        // Several listeners' threads may call this; the first one due moves the time on and the
        // others return. 900 ms is a little under the 1000 ms tick: after a sweep at 0 the tick at
        // 1000 finds the next one due, not just missed.
        next_reap_ = now + std::chrono::milliseconds(900);
        // A connection that was shut down stays in the map until its thread leaves, so the reaped
        // flag keeps the next sweep from logging it again.
        for (auto& [fd, c] : unauthenticated_)
            if (!c->reaped && c->deadline <= now) {
                // The connection's thread sees the end and cleans up; the
                // descriptor is still its own while it is on this list.
                c->reaped = true;
                ::shutdown(fd, SHUT_RDWR);
                reaped.push_back(c->address);
            }
    }
    const int seconds = handshake_timeout.load();
    for (const std::string& a : reaped) {
        string line;
        dprintfToBuf(line, D_ALWAYS, "%s: Connection from %s closed: no handshake within %d seconds.\n", myName(),
                     a.c_str(), seconds);
        ConnectionLog::note("Connections closed without a handshake", a, std::string(line.data(), line.length()));
    }
    // Also reached when nothing was reaped, so that counts of refusals are written out without
    // waiting for a missed deadline.
    ConnectionLog::flush();
}

void NetProcess::connectionMain(void* arg) {
    auto* c = static_cast<Connection*>(arg);
    NetProcess* self = c->process;
    // Copied, as c is gone by the time the count is lowered.
    const bool local = c->local;
    self->serveConnection(c);
    delete c;
    // Before the count goes down: the process may exit once it reaches 0.
    cryptoThreadEnd();
    std::lock_guard<std::mutex> g(self->conn_lock_);
    // The last use of the process object comes under this lock: endConnections waits for both
    // counts to reach 0, and the object may be destroyed after that.
    --(local ? self->local_connection_threads_ : self->connection_threads_);
    bool& at_limit = local ? self->local_at_limit_ : self->at_limit_;
    if (at_limit) {
        at_limit = false;
        dprintfx(D_DAEMON, "%s: A connection thread is free again; connections are accepted.\n",
                 dprintf_command());
    }
    self->conn_cv_.notify_all();
}

// Wraps the descriptor in a stream, names the peer, lets the dispatcher serve it and undoes the
// bookkeeping. The thread count is left to connectionMain, which lowers it after this returns.
void NetProcess::serveConnection(Connection* c) {
    FileDesc* desc = c->listener ? c->listener->connectionDesc(c->fd) : new FileDesc(c->fd);
    // Only a listener's connectionDesc can give null, so c->listener is set here. No stream has
    // taken the descriptor, so it is closed by hand.
    if (desc == nullptr) {
        dprintfx(D_ALWAYS, "%s: A connection on %s cannot be served; it is closed.\n", myName(),
                 c->listener->identity().data());
        {
            std::lock_guard<std::mutex> g(conn_lock_);
            connection_fds_.erase(c->fd);
            leaveUnauthenticated(c);
        }
        ::close(c->fd);
        return;
    }
    auto* stream = new ConnectionStream(desc, 0);
    stream->servedBy(c->listener);
    // The callback keeps c, so the stream has to go before c does: it is deleted below, and
    // connectionMain deletes c afterwards.
    if (!c->local) stream->onAdmit([this, c] { admitted(c); });
    string name;
    if (c->local) {
        stream->takePeerCredentials();
        name = HostResolver::localName();
    } else {
        name = HostResolver::nameOf(reinterpret_cast<sockaddr*>(&c->peer), c->peer_len);
    }
    if (!c->local) {
        const int seconds = handshake_timeout.load();
        std::lock_guard<std::mutex> g(conn_lock_);
        // With 5 seconds and a peer named at second 12, the first sweep from second 17 on shuts it
        // down. With 0 or less the deadline stays at the largest time point and never passes.
        if (c->unauthenticated && seconds > 0)
            c->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    // A peer known already keeps its record from the start; a new one gets
    // its record once its first transaction passed the security check, so
    // that a stranger who never does leaves none behind.
    stream->peerName(name);
    Machine* peer = Machine::find_machine(name.data());
    if (Thread* self = Thread::getThread()) self->remoteMachine = nullptr;
    // Ties the connection to the peer's record: a reference held until the end of this function,
    // one more in its connection total, and the thread's remoteMachine. It runs here for a known
    // peer, or from the dispatcher's callback for a new one.
    auto take = [&](Machine* m) {
        if (m == nullptr) return;
        m->get_ref("NetProcess::serveConnection");
        m->transactionCounter().incrData(TOTAL_CONNECTIONS);
        if (Thread* self = Thread::getThread()) self->remoteMachine = m;
    };
    if (peer) {
        take(peer);
        // Given back only after take has its own reference, so the record is not left without one
        // in between.
        peer->rel_ref("Machine::find_machine");
    }
    dprintfx(D_DAEMON, "%s: Connection from %s accepted.\n", myName(), name.data());

    CommandDispatcher::ConnectionEnd how = CommandDispatcher::PEER_CLOSED;
    if (command_table)
        how = CommandDispatcher::serve(*stream, peer, *command_table, this, [&]() -> Machine* {
            peer = Machine::get_machine(name.data());
            take(peer);
            return peer;
        });
    else
        dprintfx(D_ALWAYS, "%s: No command table; closing the connection from %s.\n", myName(), name.data());
    bool reaped;
    {
        std::lock_guard<std::mutex> g(conn_lock_);
        reaped = c->reaped;
    }
    // The reaped flag is needed because a connection shut down from this side can end as
    // PEER_CLOSED, which would pass for a normal end. A peer that never got a record is not
    // counted.
    if ((reaped || (how != CommandDispatcher::ENDED_BY_EOT && how != CommandDispatcher::PEER_CLOSED &&
                    how != CommandDispatcher::HANDED_OVER)) &&
        peer)
        peer->transactionCounter().incrData(FAILED_CONNECTIONS);
    dprintfx(D_DAEMON, "%s: Connection from %s ended by %s.\n", myName(), name.data(),
             CommandDispatcher::endName(how));
    {
        // Off the list before the descriptor is closed, so a shutdown never
        // reaches a descriptor that was reused.
        std::lock_guard<std::mutex> g(conn_lock_);
        connection_fds_.erase(c->fd);
        leaveUnauthenticated(c);
    }
    delete stream;
    // Cleared before the reference goes, so the thread does not keep pointing to a record it no
    // longer holds.
    if (Thread* self = Thread::getThread()) self->remoteMachine = nullptr;
    if (peer) peer->rel_ref("NetProcess::serveConnection");
}

void NetProcess::endConnections() {
    std::unique_lock<std::mutex> lk(conn_lock_);
    // Set under the lock that startConnection tests it with, so a connection is either in the set
    // and shut down below or refused.
    refusing_connections_ = true;
    // Shut down, not closed: a thread blocked on the descriptor wakes, and the number stays taken
    // until that thread closes it.
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
    int wait_s = NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60;
    // Waits twice the stream timeout: 30 gives 60 seconds, and an unset one counts as 60 and gives
    // 120. The wait releases conn_lock_, which the ending threads need. When time runs out this is
    // logged and the shutdown goes on.
    if (!conn_cv_.wait_for(lk, std::chrono::seconds(2 * wait_s),
                           [this] { return connection_threads_ == 0 && local_connection_threads_ == 0; }))
        dprintfx(D_ALWAYS, "%s: %d connections did not end.\n", myName(),
                 connection_threads_ + local_connection_threads_);
}

namespace {

int refuse_switch(const char* what, uid_t uid, gid_t gid) {
    dprintfx(D_ALWAYS,
             "%s: Refusing %s to uid %d, gid %d: the process's other threads would change user too; "
             "such work runs in a child process.\n",
             dprintf_command(), what, static_cast<int>(uid), static_cast<int>(gid));
    // Set after the message, since logging may change errno.
    errno = EPERM;
    return -1;
}

}  // namespace

// The only switch made is back to root, which a real uid of 0 permits: with real 0 and effective
// 500, setEuid(0) succeeds, while from effective 0 setEuid(500) is refused with EPERM.
int NetProcess::setEuid(uid_t uid) {
    if (geteuid() == uid) return 0;
    if (uid == 0 && getuid() == 0 && seteuid(0) == 0) return 0;
    return refuse_switch("to switch the effective user", uid, getegid());
}

int NetProcess::unsetEuid() {
    // A root process stays root; nothing was switched.
    return 0;
}

int NetProcess::setEuidEgid(uid_t uid, gid_t gid) {
    if (geteuid() == uid && getegid() == gid) return 0;
    // The user comes first, because root's privilege is what allows the change of group.
    if (uid == 0 && gid == 0 && getuid() == 0 && seteuid(0) == 0 && setegid(0) == 0) return 0;
    return refuse_switch("to switch the effective user and group", uid, gid);
}

int NetProcess::unsetEuidEgid() { return 0; }
