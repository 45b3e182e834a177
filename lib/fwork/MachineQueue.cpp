/*
 * Delivers queued transactions in order over a stream connection, as datagrams or inside the
 * process. enQueue takes a reference, appends under lock_ and starts a sender thread when none
 * runs; while a single-threaded process object is alive, the caller works the queue itself through
 * runHere. Either way runPending picks the delivery by kind_, and an attempt ends in succeeded or
 * failed, which take the transaction off or leave it at the head for a retry after backOff. lock_
 * guards the list and the state flags but is not held while a transaction runs.
 */
#include "fwork/MachineQueue.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "fwork/ConnectionStream.h"
#include "fwork/DatagramSecurity.h"
#include "fwork/DatagramStream.h"
#include "fwork/EOTCmd.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvSocket.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "security/CryptoThread.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

const int MachineQueue::QV_TOL = 0;
std::atomic<int> MachineQueue::retry_base_ms{1000};
std::atomic<int> MachineQueue::retry_max_ms{60000};

namespace {
// Single-threaded process objects alive now.
std::atomic<int> callers_thread{0};
}  // namespace

// A count, not a flag, so calls must come in pairs: with two such objects alive it is 2, and the
// end of one leaves 1, which keeps queues on the caller's thread.
void MachineQueue::runOnCallersThread(bool on) {
    if (on)
        ++callers_thread;
    else
        --callers_thread;
}

bool MachineQueue::runsOnCallersThread() { return callers_thread > 0; }

namespace {

const char* const kConstructor = "MachineQueue::MachineQueue(const char*, int, SocketType, SocketFamily)";
const char* const kDestructor = "virtual MachineQueue::~MachineQueue()";
const char* const kEnqueue = "int MachineQueue::enQueue(OutboundTransAction*, Machine*)";

// Holds plain pointers without references. A queue whose count has reached zero may still be
// listed for a moment, so whoever takes one from here must get its reference with tryGetRef while
// holding the registry's lock.
struct Registry {
    std::mutex lock;
    std::set<MachineQueue*> queues;
};

// Never destroyed: queues may go while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

const char* machine_name(Machine* m) { return m ? m->name().data() : "no machine"; }

// Reusable-stream requests by machine and port. Machine records live as long
// as the process, so their addresses are stable keys.
struct ReusableRequests {
    std::mutex lock;
    std::map<std::pair<Machine*, int>, int> count;
};

ReusableRequests& reusable() {
    static ReusableRequests* r = new ReusableRequests;
    return *r;
}

}  // namespace

// The delegated constructor derives StreamQueue from SockStream; the body replaces it, so
// runPending goes to runLocal and no connection is opened.
MachineQueue::MachineQueue() : MachineQueue(nullptr, 0, SockStream, AfUnix) { kind_ = LocalQueue; }

MachineQueue::MachineQueue(const char* path, SocketType type) : MachineQueue(nullptr, 0, type, AfUnix) {
    path_ = path;
    kind_ = type == SockDgram ? DgramQueue : UnixQueue;
}

MachineQueue::MachineQueue(const char* name, int port, SocketType type, SocketFamily family)
    : kind_(type == SockDgram ? DgramQueue : StreamQueue),
      family_(family),
      service_(name),
      port_(port),
      socket_type_(type) {
    // The end-of-transmission command belongs to the queue for its whole life and is not put on
    // the list. The reference taken here is the one the destructor releases.
    eot_ = new EOTCmd(type);
    eot_->enqueued(this);
    eot_->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kConstructor,
             static_cast<void*>(eot_), eot_->display_ref());
    {
        std::lock_guard<std::mutex> g(ref_lock_);
        ref_count_ = 1;
    }
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", kConstructor,
             identify().data(), 1);
    // Registered last, with the count already at 1: a queue listed earlier would be refused by
    // tryGetRef and skipped by drainAll and stopAll.
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.queues.insert(this);
}

MachineQueue::~MachineQueue() {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        // lastReferenceGone has normally done this already; erasing a pointer that is not in the
        // set does nothing.
        r.queues.erase(this);
    }
    // The sender uses the list, the kept connection and the locks, so it must be out of them
    // before anything below is taken apart. When the sender itself deletes an orphaned queue, this
    // returns without a wait.
    stop();
    kept_.reset();
    // Every transaction still queued is told and released, the last one too.
    while (OutboundTransAction* t = queued_.delete_first()) {
        t->dequeued();
        releaseTransaction(t, kDestructor);
    }
    if (eot_) releaseTransaction(eot_, kDestructor);
}

// Gives, for example, "port 9616" for an Internet queue on that port. Other queues are named by
// their path, which a local queue leaves empty.
string MachineQueue::identify() const {
    string id;
    if (family_ == AfInet || family_ == AfInet6) {
        id = "port ";
        id += port_;
    } else {
        id = "path ";
        id += path_;
    }
    return id;
}

int MachineQueue::get_ref(const char* label) {
    int n;
    {
        std::lock_guard<std::mutex> g(ref_lock_);
        n = ++ref_count_;
    }
    // A null label means no trace.
    if (label)
        dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", label, identify().data(), n);
    return n;
}

// Refuses a queue whose count has already reached zero: its destruction has begun, and a new
// reference could not stop it. The test and the increment share one lock, so the count cannot
// reach zero between them.
bool MachineQueue::tryGetRef() {
    std::lock_guard<std::mutex> g(ref_lock_);
    if (ref_count_ <= 0) return false;
    ++ref_count_;
    return true;
}

int MachineQueue::rel_ref(const char* label) {
    // The name is copied before the count drops, because afterwards another thread may release the
    // last reference and destroy the queue while the trace is being written.
    string id = identify();
    int n;
    {
        std::lock_guard<std::mutex> g(ref_lock_);
        n = --ref_count_;
    }
    if (label) dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count decremented to %d\n", label, id.data(), n);
    if (n < 0) std::abort();  // unbalanced release
    if (n == 0) lastReferenceGone();
    return n;
}

int MachineQueue::display_ref() const {
    std::lock_guard<std::mutex> g(ref_lock_);
    return ref_count_;
}

// Off the registry first, so that no snapshot picks the queue up any more. What follows depends on
// the thread: any thread but the sender waits in stop and deletes the queue, while the sender
// cannot wait for itself and leaves the deletion to senderMain.
void MachineQueue::lastReferenceGone() {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.queues.erase(this);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        if (sender_running_ && std::this_thread::get_id() == sender_tid_) {
            // A transaction let the queue go while it ran: the sender
            // destroys the queue once it is back in its own loop.
            orphaned_ = true;
            work_cv_.notify_all();
            return;
        }
    }
    stop();
    delete this;
}

// The new count is worked out before rel_ref, since the transaction may be gone after it. The
// caller must not use t once this returns unless it holds another reference.
void MachineQueue::releaseTransaction(OutboundTransAction* t, const char* who) {
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", who, static_cast<void*>(t),
             t->display_ref() - 1);
    t->rel_ref(nullptr);
}

// Returns 1 when the transaction was accepted, which does not mean it was delivered. Null gives 0.
// A refused transaction is told with dequeued() and loses the reference taken here, so the caller
// has nothing to undo.
int MachineQueue::enQueue(OutboundTransAction* t, Machine* m) {
    if (t == nullptr) return 0;
    t->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kEnqueue, static_cast<void*>(t),
             t->display_ref());
    // Machine and queue are set before the insertion: once t is on the list and the lock is free,
    // the sender may run it and release it.
    t->setMachine(m);
    t->enqueued(this);
    bool start = false;
    const bool here = runsOnCallersThread();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!stopping_ && !orphaned_) {
            queued_.insert_last(t);
            if (!here && !sender_running_) {
                // Set under the lock before the thread exists, so that a second caller arriving
                // meanwhile does not start another sender.
                sender_running_ = true;
                start = true;
            }
            work_cv_.notify_one();
            // Null now stands for accepted. It also keeps the code below from touching a
            // transaction the sender may already have finished.
            t = nullptr;
        }
    }
    if (t) {
        dprintfx(D_ALWAYS, "%s: The queue for %s is stopping; transaction %d is not sent.\n", dprintf_command(),
                 identify().data(), t->getCommand());
        t->dequeued();
        releaseTransaction(t, kEnqueue);
        return 0;
    }
    if (start) {
        // Holds no reference: the queue's destruction stops the thread first.
        int rc = Thread::start(Thread::default_attrs, senderMain, this, Thread::UNCONTROLLED_THREAD, "MachineQueue");
        if (rc < 0) {
            // The transaction stays queued and the call still returns 1. With the flag cleared,
            // the next enQueue tries again to start a sender, and a drain that waits for this one
            // is let go.
            std::lock_guard<std::mutex> g(lock_);
            sender_running_ = false;
            idle_cv_.notify_all();
            dprintfx(D_ALWAYS, "%s: No thread to deliver the queue for %s (rc = %d); its transactions wait.\n",
                     dprintf_command(), identify().data(), rc);
        }
    }
    // The queue must outlive the run even if a transaction lets it go.
    if (here && tryGetRef()) {
        runHere();
        // When the transaction gave up the last other reference, the queue is destroyed here,
        // after runHere has left it.
        rel_ref(nullptr);
    }
    return 1;
}

// True means t was still waiting and is now off the list; dequeued() has not been called and the
// queue's reference on t has not been released. False means it is not on the list or is in its
// exchange. In the second case the exchange goes on, and the mark makes failed drop t instead of
// asking reInit.
bool MachineQueue::withdraw(OutboundTransAction* t) {
    std::lock_guard<std::mutex> g(lock_);
    if (t == in_flight_) {
        drop_in_flight_ = true;
        return false;
    }
    UiLink<OutboundTransAction>* first = queued_.firstLink();
    // Looked up before the removal, which changes the head. attempt_ counts the failures of the
    // head, so it starts again at 0 when the head goes and stays as it is when a later transaction
    // goes.
    const bool head = first != nullptr && first->elem == t;
    UiLink<OutboundTransAction>* cursor = nullptr;
    if (queued_.delete_elem(t, cursor) == nullptr) return false;
    if (head) attempt_ = 0;
    return true;
}

// The mark is cleared only when the transaction changes. runBatch names the head before it
// connects and sendOne names it again before the run; a withdrawal made during the connect must
// survive the second call.
void MachineQueue::inFlight(OutboundTransAction* t) {
    std::lock_guard<std::mutex> g(lock_);
    if (t != in_flight_) drop_in_flight_ = false;
    in_flight_ = t;
}

int MachineQueue::queuedCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return queued_.count();
}

namespace {

// The sender's transaction may be waiting for the control token: a holder
// that waits for the sender gives the token up meanwhile, or neither would
// move again. The token is taken back before the queue's lock, as elsewhere.
template <class Pred>
void waitWithoutControl(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Pred done) {
    const bool had_control = Thread::hasControl();
    if (had_control) Thread::loseControl();
    cv.wait(lk, done);
    if (!had_control) return;
    lk.unlock();
    Thread::gainControl();
    lk.lock();
}

}  // namespace

// Returns when nothing more will move soon: no sender runs, the head waits out a back-off, the
// list is empty with no batch running, or the queue is blocked and its batch has ended. It
// therefore does not promise an empty list.
void MachineQueue::drain() {
    std::unique_lock<std::mutex> lk(lock_);
    waitWithoutControl(idle_cv_, lk, [this] {
        return !sender_running_ || backing_off_ || (queued_.count() == 0 && !busy_) || (blocked_ && !busy_);
    });
}

void MachineQueue::drainAndBlock() {
    std::unique_lock<std::mutex> lk(lock_);
    waitWithoutControl(idle_cv_, lk, [this] {
        return !sender_running_ || backing_off_ || (queued_.count() == 0 && !busy_) || (blocked_ && !busy_);
    });
    // Set in the same hold of the lock in which the wait ended, unless the control token had to be
    // taken back in between. The sender's wait and the batch loops look at this flag.
    blocked_ = true;
    // A batch that started meanwhile stops at its next transaction.
}

void MachineQueue::unBlockQueue() {
    std::lock_guard<std::mutex> g(lock_);
    blocked_ = false;
    work_cv_.notify_all();
}

bool MachineQueue::blocked() const {
    std::lock_guard<std::mutex> g(lock_);
    return blocked_;
}

// Final: stopping_ is not reset here, and enQueue refuses from now on. Transactions still listed
// stay there until the destructor releases them. A second call is harmless and returns once the
// sender has left.
void MachineQueue::stop() {
    std::unique_lock<std::mutex> lk(lock_);
    stopping_ = true;
    // Wakes a sender blocked in a read or write on the connection, which would otherwise hold up
    // the wait below. The descriptor is not closed here; that stays with the stream that owns it.
    if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
    work_cv_.notify_all();
    // On the sender's own thread the wait could not end, since sender_running_ is cleared after
    // the loop has been left.
    if (std::this_thread::get_id() == sender_tid_) return;
    waitWithoutControl(idle_cv_, lk, [this] { return !sender_running_; });
}

namespace {

// Snapshot of the live queues, each with a reference.
std::vector<MachineQueue*> take_all(bool (*take)(MachineQueue*)) {
    std::vector<MachineQueue*> all;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (MachineQueue* q : r.queues)
        if (take(q)) all.push_back(q);
    return all;
}

}  // namespace

void MachineQueue::drainAll() {
    for (MachineQueue* q : take_all([](MachineQueue* q) { return q->tryGetRef(); })) {
        q->drain();
        q->rel_ref(nullptr);
    }
}

void MachineQueue::stopAll() {
    for (MachineQueue* q : take_all([](MachineQueue* q) { return q->tryGetRef(); })) {
        q->stop();
        q->rel_ref(nullptr);
    }
}

int MachineQueue::requestReusableStreams(Machine* m, int port) {
    if (m == nullptr) return 0;
    ReusableRequests& r = reusable();
    std::lock_guard<std::mutex> g(r.lock);
    return ++r.count[{m, port}];
}

// With two requests for a port, the first removal returns 1 and changes nothing else; the second
// returns 0, erases the entry and tells the queues to look at their kept connections. A removal
// without a request returns 0 and tells nobody.
int MachineQueue::removeReusableStreamsRequest(Machine* m, int port) {
    if (m == nullptr) return 0;
    int left;
    {
        ReusableRequests& r = reusable();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.count.find({m, port});
        if (it == r.count.end()) return 0;
        left = --it->second;
        if (left <= 0) r.count.erase(it);
    }
    // Done after the request lock is released: the queues' own locks are taken here, and a sender
    // reads the request count through that lock.
    if (left <= 0) {
        for (MachineQueue* q : take_all([](MachineQueue* q) { return q->tryGetRef(); })) {
            q->reusableWithdrawn(m, port);
            q->rel_ref(nullptr);
        }
        left = 0;
    }
    return left;
}

int MachineQueue::reusableStreamsRequests(Machine* m, int port) {
    ReusableRequests& r = reusable();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.count.find({m, port});
    return it == r.count.end() ? 0 : it->second;
}

void MachineQueue::reusableWithdrawn(Machine*, int port) {
    if (kind_ != StreamQueue || port != port_) return;
    // The sender looks at its kept connection's machine itself: a batch
    // may be about to keep one.
    std::lock_guard<std::mutex> g(lock_);
    // Just a mark, so the connection is closed by the thread that uses it. If a batch is running,
    // senderLoop sees the mark when the batch is over and then checks what was kept.
    check_kept_ = true;
    work_cv_.notify_all();
}

// True when the kept connection leads to m and still looks alive. The poll has a timeout of 0 and
// does not wait. A result of 1 (data, end or error) or a failed poll makes runBatch close it and
// connect anew.
bool MachineQueue::keptFor(Machine* m) {
    if (!kept_) return false;
    if (kept_machine_ != m) return false;
    // An idle connection has nothing to read: anything there (the peer's
    // end, an error) means it is gone.
    pollfd p{kept_->get_fd(), POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

void MachineQueue::closeKept() {
    if (!kept_) return;
    pollfd p{kept_->get_fd(), POLLIN, 0};
    // The end of transmission goes out only on a connection with nothing to read; on one the peer
    // has ended, the send would be pointless.
    if (::poll(&p, 1, 0) == 0) sendEndOfTransmission(*kept_);
    // The slot is cleared before the close, so that a stop on another thread cannot shut down a
    // descriptor number already given to something else.
    setLiveFd(-1);
    kept_->close();
    kept_.reset();
    {
        std::lock_guard<std::mutex> g(lock_);
        kept_machine_ = nullptr;
    }
}

void MachineQueue::senderMain(void* arg) {
    auto* q = static_cast<MachineQueue*>(arg);
    q->senderLoop();
    // Before the queue is seen stopped: the process may exit right after.
    cryptoThreadEnd();
    bool destroy;
    {
        // The flag is read and the notification sent under the lock: a thread waiting in stop
        // cannot go on to destroy the queue, and its condition variable with it, before this block
        // ends.
        std::lock_guard<std::mutex> g(q->lock_);
        destroy = q->orphaned_;
        q->sender_running_ = false;
        q->idle_cv_.notify_all();
    }
    // Without the orphan mark the queue belongs to whoever stops it, and
    // may be gone by now.
    if (destroy) delete q;
}

// The sender's life: wait for work, run one batch without the lock, report idle, repeat. It enters
// and leaves holding lock_. Stopping is tested before work, so transactions still listed are not
// started once a stop is seen.
void MachineQueue::senderLoop() {
    std::unique_lock<std::mutex> lk(lock_);
    sender_tid_ = std::this_thread::get_id();
    for (;;) {
        work_cv_.wait(lk, [this] { return stopping_ || orphaned_ || (queued_.count() > 0 && !blocked_) || check_kept_; });
        if (stopping_ || orphaned_) {
            lk.unlock();
            closeKept();
            lk.lock();
            return;
        }
        if (check_kept_) {
            check_kept_ = false;
            Machine* km = kept_machine_;
            // The request may have been made again since the mark was set, so the count is read
            // afresh; above 0 the connection stays.
            if (km != nullptr && reusableStreamsRequests(km, port_) == 0) {
                lk.unlock();
                closeKept();
                lk.lock();
            }
            // The mark can wake the loop with nothing to send, or while the queue is blocked; then
            // it waits again instead of starting a batch.
            if (queued_.count() == 0 || blocked_) continue;
        }
        // Set before the lock is released, so a drain cannot take the queue for idle while the
        // batch is starting.
        busy_ = true;
        lk.unlock();
        runPending();
        lk.lock();
        busy_ = false;
        idle_cv_.notify_all();
    }
}

void MachineQueue::runPending() {
    if (kind_ == LocalQueue)
        runLocal();
    else if (kind_ == DgramQueue)
        runDatagrams();
    else
        runBatch();
}

// Does senderLoop's work on the caller's thread, without waiting for new work: it returns when the
// list is empty or the queue is blocked or stopping. A failed transaction due for a retry is run
// again by the next pass, so the caller sits through the back-offs too.
void MachineQueue::runHere() {
    std::unique_lock<std::mutex> lk(lock_);
    // Queued from inside a running transaction: it runs after that one.
    if (busy_) return;
    while (!stopping_ && !orphaned_ && !blocked_ && queued_.count() > 0) {
        busy_ = true;
        lk.unlock();
        runPending();
        lk.lock();
        busy_ = false;
        idle_cv_.notify_all();
    }
}

// Looks without taking: the transaction stays listed during its run, and succeeded or failed
// removes it. That is how a retry keeps its place ahead of later ones.
OutboundTransAction* MachineQueue::front() {
    std::lock_guard<std::mutex> g(lock_);
    UiLink<OutboundTransAction>* first = queued_.firstLink();
    return first ? first->elem : nullptr;
}

bool MachineQueue::leaving() {
    std::lock_guard<std::mutex> g(lock_);
    return stopping_ || orphaned_;
}

void MachineQueue::setLiveFd(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    live_fd_ = fd;
}

// The stream gets the descriptor. A null result makes runBatch close the descriptor itself and
// report errno, so whoever returns null must leave it open and errno set.
std::unique_ptr<ConnectionStream> MachineQueue::makeStream(int fd, Machine*, int) {
    // A connection stream, so the security layer can keep what it established.
    return std::make_unique<ConnectionStream>(new FileDesc(fd), 0);
}

// Returns a connected descriptor, or a negative value with the reason in errno, which the callers
// print. The cases without a destination set errno themselves for that purpose. The datagram cases
// do not use the timeout.
int MachineQueue::openConnection(Machine* m, int timeout_ms) {
    switch (kind_) {
    case UnixQueue:
        return QvSocket::connectUnix(path_.data(), timeout_ms);
    case StreamQueue:
        if (m == nullptr) {
            errno = EDESTADDRREQ;
            return -1;
        }
        return QvSocket::connectInet(m->name().data(), port_, family_ == AfInet6 ? AF_INET6 : AF_INET, timeout_ms);
    case DgramQueue:
        if (family_ == AfUnix) return QvSocket::connectDgramUnix(path_.data());
        if (m == nullptr) {
            errno = EDESTADDRREQ;
            return -1;
        }
        return QvSocket::connectDgramInet(m->name().data(), port_, family_ == AfInet6 ? AF_INET6 : AF_INET);
    case LocalQueue:
        break;
    }
    errno = EINVAL;
    return -1;
}

// Runs transactions until the list is empty, the queue is blocked or stopping, or one fails. After
// a failure it returns, since failed has already waited out any back-off, and the caller's loop
// decides whether to go on.
void MachineQueue::runLocal() {
    while (!leaving() && !blocked()) {
        OutboundTransAction* t = front();
        if (t == nullptr) return;
        Machine* m = t->peerMachine();
        if (m) m->transactionCounter().incrData(TOTAL_OUT_TRANSACTIONS);
        t->start();
        inFlight(t);
        int rc = t->executeCommand(nullptr);
        Thread::loseControl();
        if (rc != 0 && t->getStatus() != 0) {
            succeeded(t);
        } else {
            if (m) m->transactionCounter().incrData(FAILED_OUT_TRANSACTIONS);
            failed(t);
            return;
        }
    }
}

// One batch is one connection to the machine of the head. With transactions for machines A, A and
// B queued, the first batch sends both for A and ends at B; the loop that called it then starts a
// second batch for B. Order is kept, at the price of a connection per change of machine.
void MachineQueue::runBatch() {
    OutboundTransAction* head = front();
    if (head == nullptr) return;
    Machine* m = head->peerMachine();
    // Seconds to milliseconds; an interval of 0 or less falls back to 60 seconds, that is 60000.
    int timeout_ms = (NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60) * 1000;
    std::unique_ptr<ConnectionStream> stream;
    if (keptFor(m)) {
        // The descriptor is still in the live slot from the batch that kept it, so it needs no new
        // setLiveFd.
        stream = std::move(kept_);
        std::lock_guard<std::mutex> g(lock_);
        kept_machine_ = nullptr;
    } else {
        closeKept();
        if (m) m->transactionCounter().incrData(TOTAL_CONNECTIONS);
        // Connecting is part of the head's exchange: a withdrawal waits for it.
        inFlight(head);
        int fd = openConnection(m, timeout_ms);
        if (fd < 0) {
            int e = errno;
            if (m) m->transactionCounter().incrData(FAILED_CONNECTIONS);
            char buf[128];
            // Repeated failures of one destination are traced, not logged.
            dprintfx(reported_ ? D_DAEMON : D_ALWAYS, "%s: Unable to connect to %s through %s: %s\n",
                     dprintf_command(), machine_name(m), identify().data(), strerror_r(e, buf, sizeof buf));
            reported_ = true;
            failed(head);
            return;
        }
        // From here a stop can break the exchange off by shutting the descriptor down.
        setLiveFd(fd);
        stream = makeStream(fd, m, timeout_ms);
        if (!stream) {
            int e = errno;
            // Off the live slot before it is closed: a stop must not shut
            // down a descriptor that was reused.
            setLiveFd(-1);
            ::close(fd);
            if (m) m->transactionCounter().incrData(FAILED_CONNECTIONS);
            char buf[128];
            dprintfx(reported_ ? D_DAEMON : D_ALWAYS, "%s: Unable to connect to %s through %s: %s\n",
                     dprintf_command(), machine_name(m), identify().data(), strerror_r(e, buf, sizeof buf));
            reported_ = true;
            failed(head);
            return;
        }
        reported_ = false;
    }
    for (;;) {
        OutboundTransAction* t = front();
        // Checked before each transaction, so a block or stop takes effect between two of them and
        // not in the middle of one.
        if (t == nullptr || t->peerMachine() != m || leaving() || blocked()) break;
        if (!sendOne(*stream, t)) {
            // After a failure the state of the stream is unknown, so it is closed without an end
            // of transmission. The next batch opens a new connection for the retry or for the
            // transactions behind it.
            setLiveFd(-1);
            stream->close();
            failed(t);
            return;
        }
        succeeded(t);
    }
    // Reusable streams to m: the connection stays for the next batch.
    if (kind_ == StreamQueue && m != nullptr && !leaving() && reusableStreamsRequests(m, port_) > 0) {
        kept_ = std::move(stream);
        std::lock_guard<std::mutex> g(lock_);
        kept_machine_ = m;
        return;
    }
    sendEndOfTransmission(*stream);
    setLiveFd(-1);
    stream->close();
}

// One exchange on an open stream: header, then security unless the queue is plain, then the
// transaction's own command. A failure in one step skips those after it. The caller does the
// queue's bookkeeping; this counts the attempt and, if need be, the failure.
bool MachineQueue::sendOne(QvStream& stream, OutboundTransAction* t) {
    Machine* m = t->peerMachine();
    if (m) m->transactionCounter().incrData(TOTAL_OUT_TRANSACTIONS);
    t->start();
    TransactionHeader h;
    h.command = t->getCommand();
    h.route = t->routeFlag();
    h.version = TransAction::CurrentVersion;
    h.security = plain_ ? SEC_NOT_SET : TransactionSecurity::outboundMethod(stream);
    stream.routeFlag(h.route);
    stream.encode();
    bool ok = h.route_header(stream) && (plain_ || TransactionSecurity::outbound(stream, h));
    if (ok) {
        inFlight(t);
        int rc = t->executeCommand(&stream);
        Thread::loseControl();
        // The result alone is not enough: the transaction's status must be nonzero too, and the
        // stream must still have its connection, since the next transaction of the batch uses it.
        ok = rc != 0 && t->getStatus() != 0 && stream.connection() != nullptr;
    }
    if (!ok && m) m->transactionCounter().incrData(FAILED_OUT_TRANSACTIONS);
    return ok;
}

// The datagram counterpart of runBatch: one socket serves consecutive transactions for the same
// machine. No connection is kept afterwards and no end of transmission is sent.
void MachineQueue::runDatagrams() {
    OutboundTransAction* head = front();
    if (head == nullptr) return;
    Machine* m = head->peerMachine();
    int timeout_ms = (NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60) * 1000;
    inFlight(head);
    int fd = openConnection(m, timeout_ms);
    if (fd < 0) {
        int e = errno;
        char buf[128];
        dprintfx(reported_ ? D_DAEMON : D_ALWAYS, "%s: Unable to send a datagram to %s through %s: %s\n",
                 dprintf_command(), machine_name(m), identify().data(), strerror_r(e, buf, sizeof buf));
        reported_ = true;
        // sendDatagram, which counts attempts, is not reached on this path, so the attempt and its
        // failure are both counted here.
        if (m) m->transactionCounter().incrData(TOTAL_OUT_TRANSACTIONS);
        if (m) m->transactionCounter().incrData(FAILED_OUT_TRANSACTIONS);
        failed(head);
        return;
    }
    reported_ = false;
    setLiveFd(fd);
    // The socket is connected: each record goes to its destination.
    DatagramStream stream(new FileDesc(fd), nullptr, 0, 0);
    for (;;) {
        OutboundTransAction* t = front();
        if (t == nullptr || t->peerMachine() != m || leaving() || blocked()) break;
        if (!sendDatagram(stream, t)) {
            // Saved first, because the calls that build the message may change errno.
            int e = errno;
            char buf[128];
            dprintfx(D_DAEMON, "%s: A datagram of transaction %d to %s through %s was not sent: %s\n",
                     dprintf_command(), t->getCommand(), machine_name(m), identify().data(),
                     strerror_r(e, buf, sizeof buf));
            setLiveFd(-1);
            stream.close();
            failed(t);
            return;
        }
        succeeded(t);
    }
    setLiveFd(-1);
    stream.close();
}

bool MachineQueue::sendDatagram(DatagramStream& stream, OutboundTransAction* t) {
    Machine* m = t->peerMachine();
    if (m) m->transactionCounter().incrData(TOTAL_OUT_TRANSACTIONS);
    t->start();
    TransactionHeader h;
    h.command = t->getCommand();
    h.route = t->routeFlag();
    h.version = TransAction::CurrentVersion;
    // The datagram's own protection stands in for the stream handshake.
    h.security = DatagramSecurity::method();
    stream.routeFlag(h.route);
    stream.encode();
    // Cleared so that a failure which sets no error is not reported by runDatagrams with one left
    // over from an earlier call.
    errno = 0;
    bool ok = h.route_header(stream);
    if (ok) {
        inFlight(t);
        int rc = t->executeCommand(&stream);
        Thread::loseControl();
        ok = rc != 0 && t->getStatus() != 0 && stream.connection() != nullptr;
        // A record left open would never leave as a datagram.
        if (ok && stream.recordPending()) ok = stream.endofrecord(TRUE);
    }
    if (!ok && m) m->transactionCounter().incrData(FAILED_OUT_TRANSACTIONS);
    return ok;
}

// Tells the peer that no more transactions follow on this connection, with command 0 in the
// header. The result is not looked at: the callers close the stream next whether or not this got
// through.
void MachineQueue::sendEndOfTransmission(QvStream& stream) {
    TransactionHeader h;
    h.command = 0;
    h.route = eot_->routeFlag();
    h.version = TransAction::CurrentVersion;
    h.security = plain_ ? SEC_NOT_SET : TransactionSecurity::outboundMethod(stream);
    stream.routeFlag(h.route);
    stream.encode();
    if (h.route_header(stream)) {
        eot_->executeCommand(&stream);
        Thread::loseControl();
    }
}

// Takes t off and ends the queue's hold on it. The in-flight mark and the list entry go in one
// hold of the lock, so a withdraw sees t either as running or as no longer there. A withdrawal
// mark set during the run has no further effect.
void MachineQueue::succeeded(OutboundTransAction* t) {
    attemptSucceeded(t);
    {
        std::lock_guard<std::mutex> g(lock_);
        if (t == in_flight_) {
            in_flight_ = nullptr;
            drop_in_flight_ = false;
        }
        UiLink<OutboundTransAction>* cursor = nullptr;
        queued_.delete_elem(t, cursor);
        attempt_ = 0;
    }
    // Called without lock_, so a dequeued() that calls back into this queue does not block on it.
    t->dequeued();
    releaseTransaction(t, "void MachineQueue::succeeded(OutboundTransAction*)");
}

// Decides what becomes of a failed head. On RETRY it stays on the list with attempt_ kept, so the
// next failure passes a number one higher to reInit; any other answer removes it and sets the
// count back to 0 for the next head.
void MachineQueue::failed(OutboundTransAction* t) {
    attemptFailed(t);
    int attempt;
    bool dropped;
    {
        std::lock_guard<std::mutex> g(lock_);
        attempt = ++attempt_;
        dropped = t == in_flight_ && drop_in_flight_;
        // Cleared before the back-off: a transaction that is only waiting for its retry can then
        // be withdrawn from the list at once.
        if (t == in_flight_) {
            in_flight_ = nullptr;
            drop_in_flight_ = false;
        }
    }
    // Withdrawn during its exchange: no second chance, no cancel.
    int rc = dropped ? OutboundTransAction::DEQUEUE : t->reInit(attempt);
    if (rc == OutboundTransAction::RETRY) {
        dprintfx(D_DAEMON, "%s: Transaction %d through %s failed (attempt %d); it will be retried.\n",
                 dprintf_command(), t->getCommand(), identify().data(), attempt);
        t->requeue();
        // The transaction is not touched after this call: it may be withdrawn, and released
        // elsewhere, during the wait.
        backOff(attempt);
        return;
    }
    dprintfx(D_DAEMON, "%s: Transaction %d through %s failed (attempt %d); it is %s.\n", dprintf_command(),
             t->getCommand(), identify().data(), attempt, rc == OutboundTransAction::REMOVE ? "removed" : "dropped");
    {
        std::lock_guard<std::mutex> g(lock_);
        UiLink<OutboundTransAction>* cursor = nullptr;
        queued_.delete_elem(t, cursor);
        attempt_ = 0;
    }
    t->dequeued();
    releaseTransaction(t, "void MachineQueue::failed(OutboundTransAction*)");
}

// Doubles the delay per failed attempt up to the limit. With 1000 and 60000, attempt 1 waits 1000
// ms, attempt 3 waits 4000 and attempt 6 waits 32000; attempt 7 would give 64000 and is cut to
// 60000. A base of 0 or less counts as 1. The whole queue waits, not just this transaction.
void MachineQueue::backOff(int attempt) {
    const long base = retry_base_ms.load(), most = retry_max_ms.load();
    long delay = base > 0 ? base : 1;
    for (int i = 1; i < attempt && delay < most; ++i) delay *= 2;
    if (delay > most) delay = most;
    std::unique_lock<std::mutex> lk(lock_);
    backing_off_ = true;
    // Lets a drain return now: its condition accepts a back-off, so it does not sit through the
    // delay.
    idle_cv_.notify_all();
    // A new transaction also signals work_cv_, but the condition ignores it, so the delay is not
    // cut short; stopping or orphaning the queue ends it early.
    work_cv_.wait_for(lk, std::chrono::milliseconds(delay), [this] { return stopping_ || orphaned_; });
    backing_off_ = false;
}
