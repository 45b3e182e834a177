#pragma once
// The process frame every daemon and command is built on.
//
// main blocks every signal before any thread starts (the signal thread
// receives them), makes the standard error the default printer, then calls
// initialize (options, command table), config (parameters, log, queues),
// set_sigs and startThreads (listeners, timers, first transactions), and
// waits until exit is asked for. Then it stops the listeners, drains and
// stops the queues, ends the open connections and returns the exit code.
//
// Each listener has a thread that accepts; each accepted connection gets a
// thread that identifies the peer (by its address through HostResolver, or,
// on a Unix-domain socket, as the local machine with the peer's user from the
// socket's credentials) and serves it through the command table. At most
// connection_thread_limit TCP connections are served at once, and as many
// Unix-domain ones beside them (local traffic never waits for TCP slots);
// while that many run, a new connection is refused (closed at once) and its
// sender tries again later. A datagram listener's thread serves its
// datagrams itself (DatagramDispatcher).
//
// A TCP connection is a stranger until its first transaction passed the
// security check (ConnectionStream::admit). Strangers have limits of their
// own, unauthenticated_limit in all and unauthenticated_per_address from one
// peer address (a new one past either is refused), and one that is still a
// stranger handshake_timeout seconds after its thread named the peer is shut
// down by the stream listeners' threads, which look about once a second. So peers
// that hold connections open without sending, or send a byte now and then,
// take only the strangers' slots, mostly those of their own address, and
// never those of the peers that proved who they are. Refusals are logged
// through ConnectionLog (summarised by address).
//
// The effective user: a daemon that runs as root stays root. setEuid(0) and
// unsetEuid keep it so; switching to any other user would change it for
// every thread of the process at once, so setEuid and setEuidEgid refuse
// such a switch and log it. Work as a user goes to RunAsUser.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/String.h"

class CommandTable;
class ListenInfo;

class NetProcess {
public:
    // The process object; null before one is made.
    static NetProcess* theNetProcess;
    // Connections served at once (0 or less: no limit).
    static constexpr int DefaultConnectionThreadLimit = 512;
    static std::atomic<int> connection_thread_limit;
    // TCP connections not yet authenticated: in all, and from one address
    // (0 or less: no such limit); seconds they have for their first
    // transaction's security check (0 or less: no deadline).
    static constexpr int DefaultUnauthenticatedLimit = 128;
    static constexpr int DefaultUnauthenticatedPerAddress = 16;
    static constexpr int DefaultHandshakeTimeout = 5;
    static std::atomic<int> unauthenticated_limit;
    static std::atomic<int> unauthenticated_per_address;
    static std::atomic<int> handshake_timeout;

    // Raises the soft limit of open descriptors to the hard limit (main
    // does, so that connections beyond 1,024 can be accepted); 0, or -1.
    static int raiseDescriptorLimit();

    NetProcess();
    virtual ~NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    // Runs the process; returns its exit code.
    virtual int main(int argc, char** argv);

    // Serve an accepted connection on a thread of its own.
    virtual void acceptStreamConnection(int fd, const sockaddr* peer, socklen_t len, ListenInfo* listener);
    virtual void acceptUnixConnection(int fd, ListenInfo* listener);
    // Opens the stream, Unix-domain and datagram listeners the ports and
    // paths below name: 0, or -1 when one could not be opened.
    virtual int startThreads();
    virtual void listen();
    // Asks main to end the process with code.
    virtual void exit(int code);
    // 0 to go on; anything else ends main with that code.
    virtual int initialize(int argc, char** argv);
    virtual int config();
    virtual void set_sigs();
    virtual void usage();

    // What the default startThreads listens on: a port below 0 or a null
    // path means none.
    virtual const char* netprocessService();
    virtual int netprocessStreamPort();
    virtual int netprocessDgramPort();
    virtual const char* netprocessUnixPath();
    virtual const char* netprocessUnixDgramPath();

    // Stops the listening threads and waits until they are gone.
    virtual void wakeUpListenSockets();
    virtual void waitForListenSockets();

    virtual const char* myName();
    virtual const char* myDebugName();
    // Stores uid as both the current and the process's own effective user.
    virtual void setMyEffectiveUid(uid_t uid);
    // A listener reports its open: the socket's descriptor, or -1.
    virtual void handleOpenReturn(int rc);
    virtual void initCommandTable();

    // Opens the listener, reports through handleOpenReturn and starts its
    // accepting thread; the process owns the listener from then on.
    // 0, or -1 when it could not be opened.
    int startListener(ListenInfo* listener);
    // The datagram listeners: UDP on netprocessDgramPort, Unix-domain on
    // netprocessUnixDgramPath. 0, or -1 when it could not be opened (or
    // the port or path names none).
    int startDgramConnectionThread();
    int startUnixDgramConnectThread();
    // Connections being served now (TCP and Unix-domain); of them the TCP
    // ones not yet authenticated.
    int connectionThreads();
    int unauthenticatedConnections();

    CommandTable* commandTable() const { return command_table; }
    uid_t myEffectiveUid() const { return effective_uid_; }
    uid_t processEffectiveUid() const { return process_effective_uid_; }

    // 0 when the effective user is (or becomes) uid; -1, logged, when that
    // would switch a running process to another user.
    static int setEuid(uid_t uid);
    static int unsetEuid();
    static int setEuidEgid(uid_t uid, gid_t gid);
    static int unsetEuidEgid();

protected:
    // Ends the listeners, queues and connections (main's shutdown).
    void shutdownFrame();
    // Ends the listeners and the connections and waits for their threads.
    // A daemon destroyed in process calls it first in its own destructor:
    // the connection threads call its virtual functions and use its members,
    // which are gone by the time this class's destructor does the same.
    void stopServing();

    CommandTable* command_table = nullptr;
    string program_name_;

private:
    struct Connection;
    static void listenMain(void* listener, void* process);
    static void connectionMain(void* connection);
    void listenLoop(ListenInfo* listener);
    void startConnection(int fd, const sockaddr* peer, socklen_t len, bool local, ListenInfo* listener);
    void serveConnection(Connection* c);
    void endConnections();
    // The connection passed its first security check.
    void admitted(Connection* c);
    // Takes c off the strangers' counts (conn_lock_ held).
    void leaveUnauthenticated(Connection* c);
    // Shuts down the strangers past their deadline and flushes the
    // connection log's counts; at most about once a second.
    void reapUnauthenticated();

    uid_t effective_uid_;
    uid_t process_effective_uid_;

    std::mutex exit_lock_;
    std::condition_variable exit_cv_;
    bool exit_requested_ = false;
    int exit_code_ = 0;

    std::mutex listen_lock_;
    std::condition_variable listen_cv_;
    std::vector<ListenInfo*> listeners_;
    int listening_threads_ = 0;
    // Set by the wake-up: a listener that comes up later ends at once.
    bool listeners_woken_ = false;

    std::mutex conn_lock_;
    std::condition_variable conn_cv_;
    std::set<int> connection_fds_;
    int connection_threads_ = 0;        // TCP
    int local_connection_threads_ = 0;  // Unix-domain
    bool refusing_connections_ = false;
    // The limit refused a connection since it was last below it (TCP, Unix-domain).
    bool at_limit_ = false;
    bool local_at_limit_ = false;
    // The strangers, by descriptor, and their number by address.
    std::map<int, Connection*> unauthenticated_;
    std::map<std::string, int> unauthenticated_by_address_;
    std::chrono::steady_clock::time_point next_reap_{};
};
