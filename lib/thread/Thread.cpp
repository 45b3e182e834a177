/*
 * Turns each start into a heap-allocated Body and Thread, which launch hands to a parked system
 * thread through the pool's queue or to a new one running pooled. The receiving thread owns both:
 * run calls the hooks and the function, deletes the pair and lowers the active count, after which
 * pooled parks for more work. Separate mutexes guard the first thread's creation, the control
 * token and the pool; the counters, the limit and the hooks are atomics.
 */
#include "thread/Thread.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "thread/SignalThread.h"
#include "util/dprintf.h"

Thread* Thread::origin_thread = nullptr;
ThreadAttrs Thread::default_attrs;

namespace {

// Ownership is a flag and a thread id rather than a mutex kept locked, so m is held only briefly
// and any thread can be told apart from the holder.
struct ControlToken {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    std::thread::id owner;
};

// Never destroyed: detached threads may use it while the process exits.
ControlToken& token() {
    static ControlToken* t = new ControlToken;
    return *t;
}

std::mutex origin_mtx;
std::atomic<bool> have_origin{false};
bool have_bound_origin = false;  // under origin_mtx
std::atomic<int> active{0};
// Starts at 1 because the first thread has number 0.
std::atomic<int> next_id{1};
std::atomic<int> thread_limit{0};
std::atomic<void (*)()> startup_hook{nullptr};
std::atomic<void (*)()> task_end_hook{nullptr};
// Set by run for the length of one start, and by init_origin_thread for good.
thread_local Thread* current = nullptr;

// System threads whose function returned, waiting for the next start. Never
// destroyed: parked threads may use it while the process exits.
struct Pool {
    // Guards work and idle together, so that work never has more entries than there are parked
    // threads to take them.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Thread*, void*>> work;
    int idle = 0;
};
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

bool holds_control() {
    ControlToken& t = token();
    std::lock_guard<std::mutex> lk(t.m);
    return t.held && t.owner == std::this_thread::get_id();
}

}  // namespace

// One started call: form tells which function pointer and arguments are set. Arguments are kept as
// bare pointers, argv included, so what they point to must live as long as the function uses it.
struct Thread::Body {
    enum Form { NONE, ONE, TWO, ARGV } form;
    void (*f0)() = nullptr;
    void (*f1)(void*) = nullptr;
    void (*f2)(void*, void*) = nullptr;
    void (*fv)(int, char**) = nullptr;
    void* a1 = nullptr;
    void* a2 = nullptr;
    int argc = 0;
    char** argv = nullptr;

    void operator()() const {
        switch (form) {
        case NONE: f0(); break;
        case ONE: f1(a1); break;
        case TWO: f2(a1, a2); break;
        case ARGV: fv(argc, argv); break;
        }
    }
};

// The name is copied, so the caller's string may go after the start; null becomes an empty name.
Thread::Thread(int id, const char* name, int control) : id_(id), name_(strdup(name ? name : "")), control_(control) {}

Thread::~Thread() { free(name_); }

Thread* Thread::getThread() { return have_origin.load(std::memory_order_acquire) ? current : nullptr; }

Thread* Thread::init_origin_thread() {
    std::lock_guard<std::mutex> lk(origin_mtx);
    if (!origin_thread) {
        origin_thread = new Thread(0, "origin", UNCONTROLLED_THREAD);
        have_origin.store(true, std::memory_order_release);
    }
    // A caller that already has a Thread object keeps it, and only the first caller without one is
    // bound; others just get the pointer.
    if (!current && !have_bound_origin) {
        // The first thread object may exist already when something was started
        // before; the caller becomes its thread.
        have_bound_origin = true;
        current = origin_thread;
    }
    return origin_thread;
}

int Thread::active_thread_count() { return active.load(); }

void Thread::set_thread_limit(int limit) { thread_limit.store(limit < 0 ? 0 : limit); }

void Thread::set_startup_hook(void (*hook)()) { startup_hook.store(hook); }

void Thread::set_task_end_hook(void (*hook)()) { task_end_hook.store(hook); }

void Thread::gainControl() {
    ControlToken& t = token();
    std::unique_lock<std::mutex> lk(t.m);
    std::thread::id me = std::this_thread::get_id();
    if (t.held && t.owner == me) return;
    t.cv.wait(lk, [&t] { return !t.held; });
    t.held = true;
    t.owner = me;
}

void Thread::loseControl() {
    ControlToken& t = token();
    {
        std::lock_guard<std::mutex> lk(t.m);
        if (!t.held || t.owner != std::this_thread::get_id()) return;
        t.held = false;
        t.owner = std::thread::id();
    }
    // One waiter is enough, since only one can take the token; it tests held again under the mutex
    // and waits on if another thread was quicker.
    t.cv.notify_one();
}

bool Thread::hasControl() {
    ControlToken& t = token();
    std::lock_guard<std::mutex> lk(t.m);
    return t.held && t.owner == std::this_thread::get_id();
}

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
    return SignalThread::register_handler(sig, handler);
}

void Thread::run(Thread* self, Body* body) {
    current = self;
    if (self->control_ != NO_CONFIG_LOCK_AT_STARTUP) {
        if (void (*hook)() = startup_hook.load()) hook();
    }
    // Taken after the start-up hook, so a hook that waits does not keep the token from other
    // threads.
    if (self->control_ == CONTROLLED_THREAD) gainControl();
    (*body)();
    delete body;
    // A thread never ends holding the token: nobody else could ever take it.
    if (holds_control()) loseControl();
    if (void (*hook)() = task_end_hook.load()) hook();
    // The task-end hook could still use getThread(); from here the object goes, and a parked
    // thread must not keep a pointer to it.
    current = nullptr;
    delete self;
    // Lowered last, so a thread counts as running until its hook is done, while a parked one does
    // not count.
    active.fetch_sub(1);
}

void Thread::pooled(Thread* self, Body* body) {
    Pool& p = pool();
    for (;;) {
        run(self, body);
        std::unique_lock<std::mutex> lk(p.m);
        if (p.idle >= PoolIdleThreads) return;
        ++p.idle;
        // The predicate is tested once more when the time runs out, so an entry queued at the last
        // moment is still taken. False means the queue is empty, and ending the thread strands no
        // work.
        const bool got =
            p.cv.wait_for(lk, std::chrono::seconds(PoolIdleSeconds), [&p] { return !p.work.empty(); });
        --p.idle;
        if (!got) return;
        self = p.work.front().first;
        body = static_cast<Body*>(p.work.front().second);
        p.work.pop_front();
    }
}

int Thread::launch(Body* body, int control, const char* name, const char* who) {
    {
        std::lock_guard<std::mutex> lk(origin_mtx);
        // The first thread object exists once anything has been started.
        if (!origin_thread) {
            origin_thread = new Thread(0, "origin", UNCONTROLLED_THREAD);
            have_origin.store(true, std::memory_order_release);
        }
    }
    int rc;
    int limit = thread_limit.load();
    // Counting before checking keeps two simultaneous starts from both taking the last place. With
    // a limit of 2 and 2 running the sum is 3, so the count goes back to 2 and -99 is returned.
    int running = active.fetch_add(1) + 1;
    if (limit > 0 && running > limit) {
        active.fetch_sub(1);
        delete body;
        return THREAD_LIMIT_REACHED;
    }
    Thread* t = new Thread(next_id.fetch_add(1), name, control);
    // Read now: once handed over, the thread may finish and delete t before launch returns.
    rc = t->id_;
    bool handed = false;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lk(p.m);
        // Only as many as there are parked threads to take them.
        if (p.idle > static_cast<int>(p.work.size())) {
            // With 2 parked and 1 entry queued this one is handed over; with 1 and 1 the parked
            // thread is already spoken for, and a new system thread is started instead.
            p.work.emplace_back(t, body);
            handed = true;
        }
    }
    if (handed) pool().cv.notify_one();
    else try {
        std::thread(pooled, t, body).detach();
    } catch (const std::system_error& e) {
        // No thread took the pair over, so the count and both objects are still launch's to undo.
        running = active.fetch_sub(1) - 1;
        delete t;
        delete body;
        // An error code of 0 would read as a thread number, so EAGAIN stands in for it.
        rc = -(e.code().value() ? e.code().value() : EAGAIN);
    }
    if (rc < 0) {
        char buf[128];
        // The GNU strerror_r returns the text and may leave buf unused, hence the use of its
        // result.
        const char* reason = strerror_r(-rc, buf, sizeof buf);
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", who, running,
                 reason);
    } else if (dprintf_flag_is_set(D_THREAD)) {
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", who, running);
    }
    return rc;
}

int Thread::start(ThreadAttrs&, void (*fn)(), int control, const char* name) {
    Body* b = new Body{Body::NONE};
    b->f0 = fn;
    return launch(b, control, name, __PRETTY_FUNCTION__);
}

int Thread::start(ThreadAttrs&, void (*fn)(void*), void* arg, int control, const char* name) {
    Body* b = new Body{Body::ONE};
    b->f1 = fn;
    b->a1 = arg;
    return launch(b, control, name, __PRETTY_FUNCTION__);
}

int Thread::start(ThreadAttrs&, void (*fn)(void*, void*), void* arg1, void* arg2, int control, const char* name) {
    Body* b = new Body{Body::TWO};
    b->f2 = fn;
    b->a1 = arg1;
    b->a2 = arg2;
    return launch(b, control, name, __PRETTY_FUNCTION__);
}

int Thread::start(ThreadAttrs&, void (*fn)(int, char**), int argc, char** argv, int control, const char* name) {
    Body* b = new Body{Body::ARGV};
    b->fv = fn;
    b->argc = argc;
    b->argv = argv;
    return launch(b, control, name, __PRETTY_FUNCTION__);
}
