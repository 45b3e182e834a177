/*
 * Waits on a std::condition_variable with a mutex the caller has already locked, lending that
 * mutex to the library for the length of the wait.
 */
#include "thread/Condition.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "thread/Mutex.h"
#include "thread/MutexInternal.h"

class CondInternal {
public:
    std::condition_variable cv;
};

Condition::Condition() : internal_cnd(new CondInternal) {}

Condition::~Condition() {
    delete internal_cnd;
    internal_cnd = nullptr;
}

// A spurious wakeup also gives 0, so callers must recheck their condition.
int Condition::wait(Mutex& m) {
    if (!internal_cnd || !m.internal_mtx) return -1;
    // Takes over the caller's lock; locking a std::mutex twice from one thread is undefined.
    std::unique_lock<std::mutex> lk(m.internal_mtx->m, std::adopt_lock);
    internal_cnd->cv.wait(lk);
    // Leaves the mutex locked for the caller, where lk's destructor would unlock it.
    lk.release();
    return 0;
}

int Condition::timed_wait(Mutex& m, unsigned long ms) {
    if (!internal_cnd || !m.internal_mtx) return -1;
    std::unique_lock<std::mutex> lk(m.internal_mtx->m, std::adopt_lock);
    std::cv_status st = internal_cnd->cv.wait_for(lk, std::chrono::milliseconds(ms));
    lk.release();
    return st == std::cv_status::timeout ? ETIMEDOUT : 0;
}

void Condition::signal() {
    if (internal_cnd) internal_cnd->cv.notify_one();
}

void Condition::broadcast() {
    if (internal_cnd) internal_cnd->cv.notify_all();
}
