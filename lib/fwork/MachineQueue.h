#pragma once
// The queue of outbound transactions for one destination, and the thread that
// delivers them.
//
// Kinds: a local queue (no destination) runs its transactions in the process
// itself; a Unix-domain queue connects to a socket path; a stream queue
// (MachineStreamQueue) connects to the port of each transaction's machine; a
// datagram queue (MachineDgramQueue, or a Unix-domain path with SockDgram)
// sends each transaction as one datagram: header and body in one record, no
// answer, no command 0 at the end. A datagram whose send fails (the
// destination cannot be named, no socket at the path, a record too big for a
// datagram, an error the socket reports) fails its transaction like a lost
// connection, so reInit decides what becomes of it.
//
// One sender thread per queue, started by the first enqueue and woken by
// each one, connects and runs the transactions in order: header, then
// executeCommand. An attempt succeeds when the status is nonzero and the
// connection lives. On failure the connection is closed and the
// transaction's reInit decides: RETRY keeps it at the head and tries again
// after a back-off (retry_base_ms doubling up to retry_max_ms), DEQUEUE and
// REMOVE take it off the queue. A batch to one machine ends with command 0.
//
// Reusable streams: while a machine holds requests for a port (a count per
// machine and port), a stream queue to that port keeps its connection to the
// machine open when a batch ends, without command 0, and the next batch to
// the machine goes on it. When the last request is withdrawn the queue ends
// the kept connection (command 0) at once; a kept connection the peer closed
// is replaced by a new one.
//
// In a single-threaded process (runOnCallersThread) there is no sender
// thread: enQueue runs the queue, every attempt and back-off included, on the
// caller's thread and returns when nothing is left to send.
//
// The queue owns one reference on every queued transaction. It is itself
// reference counted: construction gives the first reference, the last
// release stops the sender and destroys the queue, which dequeues and
// releases every transaction still queued.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fwork/SocketFamily.h"
#include "fwork/SocketType.h"
#include "util/String.h"
#include "util/UiList.h"

class ConnectionStream;
class DatagramStream;
class EOTCmd;
class Machine;
class OutboundTransAction;
class QvStream;

class MachineQueue {
public:
    // The default tolerance of a stream queue.
    static const int QV_TOL;
    // Back-off of a transaction that is to be retried, in milliseconds.
    static std::atomic<int> retry_base_ms;
    static std::atomic<int> retry_max_ms;

    // A local queue: transactions run in the process, with no stream.
    MachineQueue();
    // A queue to the Unix-domain socket at path.
    MachineQueue(const char* path, SocketType type);
    // The base of the network queues: service name, port, socket type and family.
    MachineQueue(const char* name, int port, SocketType type, SocketFamily family);
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // "port " and the port for an Internet family, else "path " and the path.
    string identify() const;

    int get_ref(const char* label = nullptr);
    // A label traces the release as that holder's.
    int rel_ref(const char* label = nullptr);
    int display_ref() const;

    // Takes t over (one reference) to run on behalf of machine m: nonzero when
    // queued. A queue that is stopping refuses, and the transaction is
    // released (deleted unless its caller holds a reference).
    int enQueue(OutboundTransAction* t, Machine* m);
    int queuedCount() const;
    // Takes t off the queue while it waits (also between retries): true, and
    // the caller owns the queue's reference and calls t->dequeued(). A
    // transaction in mid-exchange stays and is dropped when the exchange
    // ends, without reInit; false then, and for one not queued here.
    bool withdraw(OutboundTransAction* t);
    // A queue to a user's process, which holds no cluster secret: its
    // connections carry no daemon handshake.
    void plainTransport(bool on) { plain_ = on; }
    // Waits until the queue has nothing left to send and no batch is running,
    // or it cannot deliver now (it is backing off before a retry, or has no
    // sender).
    void drain();
    // Drains the queue, then holds back every later transaction until
    // unBlockQueue (a peer resynchronising wants no notices meanwhile).
    void drainAndBlock();
    void unBlockQueue();
    bool blocked() const;
    // Stops the sender for good (waiting for it to leave); later enqueues are
    // refused. Queued transactions stay until the queue is destroyed.
    void stop();

    // Whether enqueuing runs the queue on the caller's thread (see above):
    // each single-threaded process object asks for it while it lives.
    static void runOnCallersThread(bool on);
    static bool runsOnCallersThread();

    // drain and stop on every queue of the process.
    static void drainAll();
    static void stopAll();

    // The reusable-stream requests of machine m for port (see above); a
    // removal below 0 is ignored. The count after the call.
    static int requestReusableStreams(Machine* m, int port);
    static int removeReusableStreamsRequest(Machine* m, int port);
    static int reusableStreamsRequests(Machine* m, int port);

    SocketFamily family() const { return family_; }
    const string& path() const { return path_; }
    const string& service() const { return service_; }
    int port() const { return port_; }
    SocketType socketType() const { return socket_type_; }

protected:
    enum Kind { LocalQueue, StreamQueue, UnixQueue, DgramQueue };

    virtual ~MachineQueue();

    // Opens a connection for a batch to m: the descriptor, or -1 with errno.
    virtual int openConnection(Machine* m, int timeout_ms);
    // The stream of a connection just opened to m (it takes fd over); null
    // when the connection cannot be used (errno set): fd is still the
    // caller's then, which closes it.
    virtual std::unique_ptr<ConnectionStream> makeStream(int fd, Machine* m, int timeout_ms);
    // After each attempt of a transaction, on the sender thread: the peer
    // answered, or the attempt failed (before reInit decides).
    virtual void attemptSucceeded(OutboundTransAction*) {}
    virtual void attemptFailed(OutboundTransAction*) {}

    Kind kind_;

private:
    static void senderMain(void* queue);
    void senderLoop();
    // One pass over the queued work, on whichever thread delivers.
    void runPending();
    void runHere();
    void runBatch();
    void runLocal();
    void runDatagrams();
    bool sendOne(QvStream& stream, OutboundTransAction* t);
    bool sendDatagram(DatagramStream& stream, OutboundTransAction* t);
    void sendEndOfTransmission(QvStream& stream);
    void succeeded(OutboundTransAction* t);
    void failed(OutboundTransAction* t);
    void backOff(int attempt);
    OutboundTransAction* front();
    bool leaving();
    void setLiveFd(int fd);
    bool tryGetRef();
    void lastReferenceGone();
    void releaseTransaction(OutboundTransAction* t, const char* who);
    void inFlight(OutboundTransAction* t);
    // The kept connection, when it serves m and its peer has not closed it.
    bool keptFor(Machine* m);
    // Ends the kept connection (command 0 when it lives).
    void closeKept();
    void reusableWithdrawn(Machine* m, int port);

    SocketFamily family_;
    string path_;
    string service_;
    int port_;
    SocketType socket_type_;
    EOTCmd* eot_ = nullptr;

    mutable std::mutex lock_;
    std::condition_variable work_cv_;
    std::condition_variable idle_cv_;
    UiList<OutboundTransAction> queued_;
    bool sender_running_ = false;
    bool stopping_ = false;
    bool orphaned_ = false;     // the last reference went on the sender thread
    bool busy_ = false;         // a batch is running
    bool blocked_ = false;      // sends held back until unBlockQueue
    bool backing_off_ = false;
    std::thread::id sender_tid_;
    int live_fd_ = -1;
    int attempt_ = 0;           // failed attempts of the head transaction
    bool reported_ = false;     // a connect failure was logged in full
    OutboundTransAction* in_flight_ = nullptr;  // in mid-exchange
    bool drop_in_flight_ = false;               // withdrawn while in flight
    std::atomic<bool> plain_{false};
    // A connection kept open for reusable streams, used by the sender only.
    std::unique_ptr<ConnectionStream> kept_;
    Machine* kept_machine_ = nullptr;
    bool check_kept_ = false;  // a request was withdrawn

    mutable std::mutex ref_lock_;
    int ref_count_ = 0;
};
