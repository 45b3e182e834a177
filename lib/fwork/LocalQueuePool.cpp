#include "fwork/LocalQueuePool.h"

#include <sched.h>

#include <thread>

#include "fwork/FrameworkDebug.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/OutboundTransAction.h"
#include "security/CryptoThread.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

const char* const kEnqueue = "int LocalQueuePool::enqueue(OutboundTransAction*, Machine*)";
const char* const kWorker = "void LocalQueuePool::workerLoop()";
const char* const kShutdown = "void LocalQueuePool::shutdown(LocalQueuePool::ShutdownMode)";

// The CPUs this process may run on.
int cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

const char* machineName(Machine* m) { return m ? m->name().data() : "no machine"; }

// As MachineQueue's back-off: the base doubling per failed attempt, at most the maximum.
std::chrono::milliseconds backOff(int attempt) {
    const long base = MachineQueue::retry_base_ms.load(), most = MachineQueue::retry_max_ms.load();
    long delay = base > 0 ? base : 1;
    for (int i = 1; i < attempt && delay < most; ++i) delay *= 2;
    if (delay > most) delay = most;
    return std::chrono::milliseconds(delay);
}

// Never destroyed: workers may still run while the process exits.
struct Process {
    std::mutex lock;
    LocalQueuePool* pool = nullptr;
    // Pools shut down, kept: a caller may still hold one, which refuses.
    std::vector<LocalQueuePool*> retired;
    std::atomic<int> threads{0};
};

Process& processState() {
    static Process* p = new Process;
    return *p;
}

}  // namespace

LocalQueuePool::LocalQueuePool(int threads) : size_(threads > 0 ? threads : cpuCount()) {}

LocalQueuePool::~LocalQueuePool() { shutdown(Drop); }

int LocalQueuePool::threads() const {
    std::lock_guard<std::mutex> g(lock_);
    return live_;
}

int LocalQueuePool::queued() const { return held_.load(); }

void LocalQueuePool::release(OutboundTransAction* t, const char* who) {
    // Counted out first: whoever sees the transaction gone sees it so.
    --held_;
    t->dequeued();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", who, static_cast<void*>(t),
             t->display_ref() - 1);
    t->rel_ref(nullptr);
}

int LocalQueuePool::enqueue(OutboundTransAction* t, Machine* m) {
    if (t == nullptr) return 0;
    t->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kEnqueue, static_cast<void*>(t),
             t->display_ref());
    t->setMachine(m);
    Wake wake = NoWake;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!stopping_) {
            auto it = fifos_.find(m);
            if (it == fifos_.end()) {
                it = fifos_.try_emplace(m).first;
                it->second.machine = m;
            }
            Fifo& f = it->second;
            f.queue.push_back(t);
            ++held_;
            if (f.state == Idle) {
                f.state = Ready;
                ready_.push_back(&f);
                wake = wakeFor();
            }
            t = nullptr;
        }
    }
    if (t != nullptr) {
        dprintfx(D_ALWAYS, "%s: The local queues are shut down; transaction %d for %s does not run.\n",
                 dprintf_command(), t->getCommand(), machineName(m));
        ++held_;
        release(t, kEnqueue);
        return 0;
    }
    wakeUp(wake);
    return 1;
}

LocalQueuePool::Wake LocalQueuePool::wakeFor() {
    // One awake is enough: when it takes work and more is ready, it wakes
    // the next. Waking one per transaction would cost a switch each.
    if (seeking_ > 0) return NoWake;
    if (waiting_ > pending_) {
        ++pending_;
        ++seeking_;
        return Notify;
    }
    if (live_ >= size_) return NoWake;
    ++live_;
    ++seeking_;
    return Start;
}

void LocalQueuePool::wakeUp(Wake wake) {
    if (wake == Notify)
        work_cv_.notify_one();
    else if (wake == Start)
        startWorker();
}

void LocalQueuePool::startWorker() {
    int rc = Thread::start(Thread::default_attrs, workerMain, this, Thread::UNCONTROLLED_THREAD, "LocalQueuePool");
    if (rc >= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    --live_;
    --seeking_;
    idle_cv_.notify_all();
    dprintfx(D_ALWAYS, "%s: No thread for the local queues (rc = %d); %d of %d workers run.\n", dprintf_command(), rc,
             live_, size_);
}

void LocalQueuePool::workerMain(void* pool) { static_cast<LocalQueuePool*>(pool)->workerLoop(); }

void LocalQueuePool::promoteDue(Clock::time_point now) {
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        Fifo* f = delayed_.begin()->second;
        delayed_.erase(delayed_.begin());
        f->state = Ready;
        ready_.push_back(f);
    }
}

void LocalQueuePool::takeAll(Fifo* f, std::vector<OutboundTransAction*>& out) {
    for (OutboundTransAction* t : f->queue) out.push_back(t);
    fifos_.erase(f->machine);
}

// Runs one transaction: whether it succeeded.
bool LocalQueuePool::runOne(OutboundTransAction* t) {
    Machine* m = t->peerMachine();
    if (m) m->transactionCounter().incrData(TOTAL_OUT_TRANSACTIONS);
    t->start();
    int rc = t->executeCommand(nullptr);
    Thread::loseControl();
    if (rc != 0 && t->getStatus() != 0) return true;
    if (m) m->transactionCounter().incrData(FAILED_OUT_TRANSACTIONS);
    return false;
}

void LocalQueuePool::workerLoop() {
    std::vector<OutboundTransAction*> batch, dropped;
    std::unique_lock<std::mutex> lk(lock_);
    while (!stopping_) {
        promoteDue(Clock::now());
        if (ready_.empty()) {
            --seeking_;
            ++waiting_;
            if (delayed_.empty()) {
                work_cv_.wait(lk);
            } else {
                // A copy: the entry may go while this worker waits.
                const Clock::time_point due = delayed_.begin()->first;
                work_cv_.wait_until(lk, due);
            }
            --waiting_;
            // Woken for work, its waker counted it awake already; woken by
            // a deadline or by chance, it counts itself.
            if (pending_ > 0)
                --pending_;
            else
                ++seeking_;
            continue;
        }
        Fifo* f = ready_.front();
        ready_.pop_front();
        f->state = Running;
        // The machine's next transactions, taken out in a batch: only this
        // worker touches them and the attempt count while it runs.
        batch.clear();
        while (!f->queue.empty() && batch.size() < kBatch) {
            batch.push_back(f->queue.front());
            f->queue.pop_front();
        }
        ++running_;
        --seeking_;
        const Wake wake = ready_.empty() ? NoWake : wakeFor();
        lk.unlock();
        wakeUp(wake);

        size_t done = 0;
        bool retry = false;
        for (; done < batch.size() && !stopping_.load(); ++done) {
            OutboundTransAction* t = batch[done];
            if (!runOne(t)) {
                const int attempt = ++f->attempt;
                const int what = t->reInit(attempt);
                retry = what == OutboundTransAction::RETRY;
                dprintfx(D_DAEMON, "%s: Local transaction %d of %s failed (attempt %d); it is %s.\n",
                         dprintf_command(), t->getCommand(), machineName(t->peerMachine()), attempt,
                         retry ? "retried" : what == OutboundTransAction::REMOVE ? "removed" : "dropped");
                if (retry) {
                    t->requeue();
                    break;
                }
            }
            f->attempt = 0;
            // Before the machine's next transaction starts. The machine may
            // go with the last one: f->machine is only a key from here on.
            release(t, kWorker);
        }

        lk.lock();
        if (stopping_) {
            dropped.assign(batch.begin() + static_cast<long>(done), batch.end());
            takeAll(f, dropped);
        } else if (retry) {
            // The retried one and those after it go back in front, in order.
            for (size_t i = batch.size(); i > done; --i) f->queue.push_front(batch[i - 1]);
            f->state = Delayed;
            delayed_.emplace(Clock::now() + backOff(f->attempt), f);
            // A waiting worker may sleep past the new deadline.
            if (waiting_ > 0) work_cv_.notify_one();
        } else if (f->queue.empty()) {
            f->state = Idle;
        } else {
            f->state = Ready;
            ready_.push_back(f);
        }
        if (!dropped.empty()) {
            lk.unlock();
            for (OutboundTransAction* d : dropped) release(d, kWorker);
            dropped.clear();
            lk.lock();
        }
        --running_;
        ++seeking_;
        if (running_ == 0 && ready_.empty()) idle_cv_.notify_all();
    }
    --seeking_;
    lk.unlock();
    // Before the pool sees the worker gone: the process may exit right after.
    cryptoThreadEnd();
    lk.lock();
    --live_;
    idle_cv_.notify_all();
}

void LocalQueuePool::drain() {
    std::unique_lock<std::mutex> lk(lock_);
    idle_cv_.wait(lk, [this] { return (ready_.empty() && running_ == 0) || live_ == 0; });
}

void LocalQueuePool::shutdown(ShutdownMode mode) {
    std::vector<OutboundTransAction*> dropped;
    std::unique_lock<std::mutex> lk(lock_);
    if (mode == Drain && !stopping_)
        idle_cv_.wait(lk, [this] { return (ready_.empty() && running_ == 0) || live_ == 0; });
    stopping_ = true;
    // A running machine's worker drops the rest of its FIFO itself.
    for (auto it = fifos_.begin(); it != fifos_.end();) {
        Fifo& f = it->second;
        if (f.state == Running) {
            ++it;
            continue;
        }
        for (OutboundTransAction* t : f.queue) dropped.push_back(t);
        it = fifos_.erase(it);
    }
    ready_.clear();
    delayed_.clear();
    work_cv_.notify_all();
    lk.unlock();
    if (!dropped.empty())
        dprintfx(D_DAEMON, "%s: %zu local transactions are dropped at shutdown.\n", dprintf_command(),
                 dropped.size());
    for (OutboundTransAction* t : dropped) release(t, kShutdown);
    lk.lock();
    idle_cv_.wait(lk, [this] { return live_ == 0; });
}

LocalQueuePool& LocalQueuePool::process() {
    Process& p = processState();
    std::lock_guard<std::mutex> g(p.lock);
    if (p.pool == nullptr) p.pool = new LocalQueuePool(p.threads.load());
    return *p.pool;
}

void LocalQueuePool::setProcessThreads(int threads) { processState().threads = threads; }

int LocalQueuePool::processThreads() { return processState().threads.load(); }

void LocalQueuePool::shutdownProcess(ShutdownMode mode) {
    Process& p = processState();
    LocalQueuePool* pool;
    {
        std::lock_guard<std::mutex> g(p.lock);
        pool = p.pool;
    }
    if (pool == nullptr) return;
    pool->shutdown(mode);
    // A frame started again in this process gets a pool of its own.
    std::lock_guard<std::mutex> g(p.lock);
    if (p.pool == pool) {
        p.retired.push_back(pool);
        p.pool = nullptr;
    }
}
