/*
 * Queues adapter failures and recoveries for one worker thread, which the first post starts. The
 * worker takes one call at a time and runs it with the queue unlocked, then counts it as done.
 * Flushing waits on the two counters, while stopping lets the queue drain and joins the thread.
 */
#include "config/QvAdapterEvents.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "config/QvSwitchAdapter.h"
#include "fwork/QvNetProcess.h"

namespace {

struct Call {
    bool failure;
    QvSwitchAdapter* adapter;
};

struct Queue {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<Call> calls;
    long queued = 0;
    long done = 0;
    bool running = false;
    bool ending = false;
    std::thread worker;

    void run() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            cv.wait(g, [&] { return !calls.empty() || ending; });
            // Calls come before ending: a stop with three calls queued still runs all three.
            if (calls.empty()) break;
            Call c = calls.front();
            calls.pop_front();
            // The daemon's handler may post further calls, which would deadlock if the lock were
            // held here.
            g.unlock();
            auto* p = dynamic_cast<QvNetProcess*>(NetProcess::theNetProcess);
            if (p != nullptr) {
                if (c.failure) p->adapterFailure(c.adapter);
                else p->adapterRecovery(c.adapter);
            }
            // Released before the call is counted, so once flush sees it done the queue's
            // reference is gone.
            c.adapter->rel_ref(__PRETTY_FUNCTION__);
            g.lock();
            ++done;
            cv.notify_all();
        }
        running = false;
        cv.notify_all();
    }

    void post(bool failure, QvSwitchAdapter* a) {
        if (a == nullptr) return;
        a->get_ref(__PRETTY_FUNCTION__);
        std::lock_guard<std::mutex> g(lock);
        calls.push_back({failure, a});
        ++queued;
        if (!running) {
            // Assigning to a std::thread that is still joinable terminates the process, so a
            // finished worker is joined first.
            if (worker.joinable()) worker.join();
            ending = false;
            running = true;
            worker = std::thread([this] { run(); });
        }
        cv.notify_all();
    }
};

Queue& queue() {
    static Queue* q = new Queue;  // outlives every daemon object
    return *q;
}

}  // namespace

void QvAdapterEvents::failure(QvSwitchAdapter* a) { queue().post(true, a); }
void QvAdapterEvents::recovery(QvSwitchAdapter* a) { queue().post(false, a); }

void QvAdapterEvents::flush() {
    Queue& q = queue();
    std::unique_lock<std::mutex> g(q.lock);
    // The goal is fixed on entry: with 5 queued and 3 done it waits for 5, and later posts do not
    // prolong the wait.
    long want = q.queued;
    q.cv.wait(g, [&] { return q.done >= want || !q.running; });
}

void QvAdapterEvents::stop() {
    Queue& q = queue();
    std::thread t;
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.ending = true;
        q.cv.notify_all();
        // Moved out under the lock but joined outside it, because the worker needs the lock to
        // finish.
        t = std::move(q.worker);
    }
    if (t.joinable()) t.join();
}
