#pragma once
// A peer that plays a daemon for a test: it listens on loopback addresses and
// ports or on Unix-domain paths (streams and datagrams), records every
// transaction it receives, and answers through the handlers the test
// registers per command number. A command without a handler is recorded and
// not answered. Stream connections speak as the process's security layer
// does, so a peer in a process set up as a daemon authenticates like one.
//
//   Peer cm;
//   int port = cm.listenTcp("127.0.0.4");
//   cm.on(StartdInfoTransaction, [](Exchange& x) { x.answer(1); });
//   ... the daemon under test sends ...
//   std::optional<Received> got = cm.next(StartdInfoTransaction);
//   ASSERT_TRUE(got);
//   EXPECT_EQ(got->route, 0xC3000014u);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standins/peer/Exchange.h"
#include "standins/peer/Received.h"

class QvSocket;

class Peer {
public:
    typedef std::function<void(Exchange&)> Handler;

    Peer();
    // Stops the peer.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Listens on address:port (0: a free port); the port, or -1.
    int listenTcp(const char* address = "127.0.0.1", int port = 0);
    int listenUdp(const char* address = "127.0.0.1", int port = 0);
    // Listens on a Unix-domain path; false when it cannot.
    bool listenUnix(const std::string& path);
    bool listenUnixDgram(const std::string& path);

    // The handler of a command number (replacing the one it had).
    void on(int command, Handler handler);
    // Seconds a connection waits for its sender before giving up (default:
    // the framework's stream time-out).
    void setTimeout(int seconds) { timeout_ = seconds; }
    // Off: the log keeps each transaction without its bodies, for a peer
    // that takes many of them and whose memory is measured (default on).
    void keepBodies(bool on) { keep_bodies_ = on; }

    // The oldest transaction not yet taken (of that command; -1: any), waiting
    // up to timeout_ms for one to arrive; none when none came.
    std::optional<Received> next(int command = -1, int timeout_ms = 20000);
    // Every transaction received so far, in order, taken or not.
    std::vector<Received> received() const;
    // Waits up to timeout_ms until n transactions (of that command; -1: any)
    // have been received in all, taken or not; false when fewer came. A
    // transaction is recorded after its handler ran, so a sender that had its
    // answer may be ahead of received().
    bool waitForCount(size_t n, int command = -1, int timeout_ms = 20000);
    // Datagrams that held no transaction header.
    int malformedDatagrams() const;
    // Stream connections accepted so far.
    int connectionCount() const;

    // Closes the listeners and the connections and waits for their threads.
    void stop();

private:
    struct Listener {
        QvSocket* socket = nullptr;
        bool datagram = false;
        bool local = false;
        std::string path;
        std::thread thread;
    };

    bool start(QvSocket* socket, bool datagram, bool local, const std::string& path);
    void acceptLoop(Listener* l);
    void datagramLoop(Listener* l);
    void serve(int fd, bool local, std::string address, std::string from,
               std::chrono::steady_clock::time_point accepted);
    // Moves out the threads of connections that ended, to be joined without
    // the lock: a peer that takes many connections keeps only the live ones.
    void takeEndedLocked(std::vector<std::thread>& ended);
    // A transaction takes its place in the log when it has been read, not
    // when its handler is done: the log keeps the senders' order even when a
    // handler answers before the next one arrives on another connection.
    unsigned long ticket();
    void record(Received r, unsigned long ticket);
    Handler handlerOf(int command);

    std::atomic<int> timeout_{0};
    std::atomic<bool> keep_bodies_{true};
    int wake_[2] = {-1, -1};

    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::map<int, Handler> handlers_;
    std::vector<Received> log_;
    std::vector<bool> taken_;
    std::vector<unsigned long> tickets_;
    unsigned long next_ticket_ = 0;
    int malformed_ = 0;
    bool stopping_ = false;
    std::vector<Listener*> listeners_;
    std::set<int> connection_fds_;
    std::map<unsigned long, std::thread> connections_;
    std::vector<unsigned long> ended_;
    unsigned long next_connection_ = 0;
    int accepted_ = 0;
};
