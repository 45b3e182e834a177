#pragma once
// Sockets of the framework: listening sockets, outbound connections and
// datagram sockets. Every wait is bounded: a connect gives up after its
// time-out.
#include <sys/socket.h>

class QvSocket {
public:
    // Takes ownership of fd.
    explicit QvSocket(int fd) : fd_(fd) {}
    ~QvSocket();
    QvSocket(const QvSocket&) = delete;
    QvSocket& operator=(const QvSocket&) = delete;

    int fd() const { return fd_; }
    void close();

    // A TCP socket listening on addr (whose port may be 0: the system picks
    // one); null with errno set on failure.
    static QvSocket* listenInet(const sockaddr* addr, socklen_t len, int backlog);
    // A Unix-domain stream socket listening on path (a stale socket file there
    // is removed first); null with errno set.
    static QvSocket* listenUnix(const char* path, int backlog);
    // A datagram socket bound to addr (port 0: the system picks one), or to
    // the Unix-domain path (a stale socket file there is removed first);
    // null with errno set.
    static QvSocket* bindDgramInet(const sockaddr* addr, socklen_t len);
    static QvSocket* bindDgramUnix(const char* path);
    // The port the socket is bound to, -1 when it has none.
    int localPort() const;
    // One pending connection: its descriptor, or -1 (errno set). A TCP
    // connection comes with setNoDelay.
    int accept(sockaddr_storage& peer, socklen_t& len);
    // Sends small writes at once (TCP_NODELAY). A transaction writes a record
    // and then waits for the answer; held back, that record would wait for
    // the peer's delayed acknowledgement (about 40 ms). 0 or -1.
    static int setNoDelay(int fd);

    // A stream connection to host:port in family (AF_INET, AF_INET6 or
    // AF_UNSPEC). When this node has an address of its own
    // (HostResolver::setLocalName) the socket leaves from it, unless that is
    // a loopback address and the destination is not. The connection is
    // setNoDelay. The descriptor, or -1.
    static int connectInet(const char* host, int port, int family, int timeout_ms);
    // A connection to the Unix-domain socket at path; the descriptor or -1.
    static int connectUnix(const char* path, int timeout_ms);
    // A datagram socket whose sends go to host:port (leaving from this node's
    // address as connectInet's do) or to the Unix-domain path. Nothing is
    // sent yet, so only a destination that cannot be named, or a path where
    // no socket listens, fails here. The descriptor, or -1.
    static int connectDgramInet(const char* host, int port, int family);
    static int connectDgramUnix(const char* path);
    // Binds a stream socket that is still to connect to its source address
    // (port 0) and leaves the port to the connect: one taken at the bind
    // would have to be free of every socket on that address, TIME-WAIT ones
    // included, so some 28,000 closed connections within a minute use the
    // range up. At the connect a port needs only a 4-tuple of its own.
    // 0 or -1 (errno set).
    static int bindSource(int fd, const sockaddr* from, socklen_t len);
    // Connects fd (non-blocking during the attempt) within timeout_ms; 0 or -1.
    static int connectWithin(int fd, const sockaddr* to, socklen_t len, int timeout_ms);

private:
    int fd_;
};
