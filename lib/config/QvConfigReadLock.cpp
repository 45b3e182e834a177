#include "config/QvConfigReadLock.h"

#include "thread/LockTrace.h"
#include "util/dprintf.h"

void QvConfigReadLock::write(Semaphore& lock, const char* function, int line) {
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", function,
                 lock.state());
    loglock(&lock, LOCK_REQUEST, LOCKLOG_WRITE, function, line, LOCK_NAME);
    lock.p();
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s: Got Configuration write lock, (Current state is %s)\n", function, lock.state());
    loglock(&lock, LOCK_HOLD, LOCKLOG_WRITE, function, line, LOCK_NAME);
}

void QvConfigReadLock::read(Semaphore& lock, const char* function, int line) {
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", function,
                 lock.state());
    loglock(&lock, LOCK_REQUEST, LOCKLOG_READ, function, line, LOCK_NAME);
    lock.pr();
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", function,
                 lock.state(), lock.sharedCount());
    loglock(&lock, LOCK_HOLD, LOCKLOG_READ, function, line, LOCK_NAME);
}

void QvConfigReadLock::release(Semaphore& lock, const char* function, int line) {
    lock.v();
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                 function, lock.state(), lock.sharedCount());
    loglock(&lock, LOCK_RELEASE, LOCKLOG_RELEASE, function, line, LOCK_NAME);
}
