#pragma once
// The machines' local queues: transactions that run in the process itself
// (never sent), one FIFO per machine, all served by one pool of worker
// threads.
//
// Order: the transactions of one machine run one at a time, in the order
// they were queued. Different machines run at the same time, one worker
// each; a machine whose transaction is running occupies exactly one worker,
// so a slow one never holds another machine's work while a worker is free.
// Workers take machines round-robin and run at most kBatch transactions of
// one before they take the next.
//
// Threads: at most size() framework threads, started when work arrives and
// no worker is free, kept until shutdown. 10,000 machines with work cost
// 10,000 FIFOs, not threads. One idle worker at a time is woken for new
// work; when it takes some and more is ready, it wakes the next.
//
// A run as in the one-thread local MachineQueue: executeCommand without a
// stream, then the global control token is given up. It succeeds when the
// result and the status are nonzero. After a failure reInit decides: RETRY
// keeps the transaction at the head of its machine's FIFO, and the machine
// waits out a back-off (MachineQueue::retry_base_ms doubling up to
// retry_max_ms) without holding a worker; DEQUEUE and REMOVE take it off.
//
// References: the pool owns one reference on every queued transaction, and
// the transaction one on its machine (setMachine), so a machine with queued
// work stays alive. A transaction leaves with dequeued() and the release of
// that reference. A machine's FIFO stays, empty, once its work is done (the
// records live as long as the process): it holds no reference, and the
// machine is only its key.
//
// Shutdown is final for the pool: later enqueues are refused and released. Drain first
// lets every queued transaction run (those backing off are dropped); Drop
// lets only the running ones finish. Either way each one left is released
// and every worker has left when shutdown returns. It must not be called
// from a transaction the pool runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

class Machine;
class OutboundTransAction;

class LocalQueuePool {
public:
    enum ShutdownMode { Drain, Drop };

    // At most threads workers; below 1: the CPU count.
    explicit LocalQueuePool(int threads);
    // Shuts down (Drop) when that has not been done.
    ~LocalQueuePool();
    LocalQueuePool(const LocalQueuePool&) = delete;
    LocalQueuePool& operator=(const LocalQueuePool&) = delete;

    // Takes t over (one reference) to run on machine m's FIFO: nonzero when
    // queued. A pool that is shut down refuses, and t is released.
    int enqueue(OutboundTransAction* t, Machine* m);
    // Waits until no transaction is waiting to run or running; those
    // backing off before a retry do not count. Not from a transaction the
    // pool runs.
    void drain();
    void shutdown(ShutdownMode mode);

    int size() const { return size_; }
    // Workers started and not yet left.
    int threads() const;
    // Transactions held: waiting, running or backing off.
    int queued() const;

    // The process's pool, made at its first use with processThreads() workers.
    static LocalQueuePool& process();
    // The size the process's pool is made with (below 1: the CPU count);
    // no effect once it exists.
    static void setProcessThreads(int threads);
    static int processThreads();
    // Shuts the process's pool down when there is one; the next use of
    // process() makes a new one (a frame started again in the process).
    static void shutdownProcess(ShutdownMode mode);

private:
    using Clock = std::chrono::steady_clock;
    enum State { Idle, Ready, Running, Delayed };
    struct Fifo {
        Machine* machine = nullptr;
        std::deque<OutboundTransAction*> queue;
        State state = Idle;
        int attempt = 0;  // failed attempts of the head
    };

    // The most a worker runs of one machine before it takes the next.
    static constexpr size_t kBatch = 32;

    static void workerMain(void* pool);
    void workerLoop();
    static bool runOne(OutboundTransAction* t);
    // For new ready work: under lock_, what to do once it is released
    // (nothing while a worker is awake to take it, else wake a waiting one,
    // else start one while there are fewer than size_).
    enum Wake { NoWake, Notify, Start };
    Wake wakeFor();
    void wakeUp(Wake wake);
    void startWorker();
    // Under lock_: moves machines whose back-off is over to ready_.
    void promoteDue(Clock::time_point now);
    // Under lock_: takes every transaction of f out and forgets f.
    void takeAll(Fifo* f, std::vector<OutboundTransAction*>& out);
    void release(OutboundTransAction* t, const char* who);

    const int size_;
    mutable std::mutex lock_;
    std::condition_variable work_cv_;
    std::condition_variable idle_cv_;
    // Node-based: a Fifo stays where it is while others come and go.
    std::unordered_map<Machine*, Fifo> fifos_;
    std::deque<Fifo*> ready_;
    std::multimap<Clock::time_point, Fifo*> delayed_;
    std::atomic<int> held_{0};  // transactions held, until their release
    int running_ = 0;  // workers running a transaction (until its release)
    int live_ = 0;     // workers started and not yet left
    int waiting_ = 0;  // workers waiting for work
    int seeking_ = 0;  // workers awake (or woken, or starting) and not running
    int pending_ = 0;  // wake-ups sent and not yet taken
    std::atomic<bool> stopping_{false};  // written under lock_
};
