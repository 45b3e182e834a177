/*
 * Wraps the steps of a Semaphore so that each is printed, logged and reported to the lock dumper.
 * An acquire logs LOCK_REQUEST, blocks in p() or pr(), then logs LOCK_HOLD; a release logs
 * LOCK_RELEASE and then calls v(). All steps pass through loglock, which feeds the dumper first
 * and prints second.
 */
#include "thread/LockTrace.h"

#include "thread/QvLockDumper.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

const char* state_name(LockState s) {
    switch (s) {
    case LOCK_REQUEST: return "LOCK_REQUEST";
    case LOCK_REQ_XMOTE: return "LOCK_REQ_XMOTE";
    case LOCK_HOLD: return "LOCK_HOLD";
    case LOCK_RELEASE: return "LOCK_RELEASE";
    }
    return "LOCK_UNKNOWN";
}

// A thread stuck on a lock shows a LOCK_REQUEST with no LOCK_HOLD after it, since the second
// record is written once the semaphore has been obtained.
void lock_trace_acquire(Semaphore& lock, const char* name, const char* function, int line, bool write) {
    const char* how = write ? "write" : "read";
    int mode = write ? LOCKLOG_WRITE : LOCKLOG_READ;
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "LOCK: (%s, %d) Attempting to lock %s for %s.  Current state is %s, %d shared locks\n",
                 function, line, name, how, lock.state(), lock.sharedCount());
    loglock(&lock, LOCK_REQUEST, mode, function, line, name);
    if (write)
        lock.p();
    else
        lock.pr();
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s, %d : Got %s %s lock.  state = %s, %d shared locks\n", function, line, name, how,
                 lock.state(), lock.sharedCount());
    loglock(&lock, LOCK_HOLD, mode, function, line, name);
}

}  // namespace

// A null lock is accepted: it skips the dumper and prints as id 0 with an empty state and 0 shared
// locks.
void loglock(Semaphore* lock, LockState state, int mode, const char* function, int line, const char* name) {
    // The lock dumper sees every traced hold, whatever the flags.
    if (lock && (state == LOCK_HOLD || state == LOCK_RELEASE)) {
        if (QvLockDumper* d = QvLockDumper::lockDumper()) {
            if (state == LOCK_HOLD)
                d->held(lock->getid(), name, mode == LOCKLOG_WRITE, function, line);
            else
                d->released(lock->getid());
        }
    }
    // Must stay below the dumper step, or holds would go unrecorded whenever D_LOCKLOG is off.
    if (!dprintf_flag_is_set(D_LOCKLOG)) return;
    // A caller without a Thread object is printed as thread -1.
    Thread* t = Thread::getThread();
    dprintfx(D_LOCKLOG, "LOCKLOG: %s lock %u (%s) mode %d thread %d at (%s, %d): %s, %d shared locks\n",
             state_name(state), lock ? lock->getid() : 0u, name ? name : "", mode, t ? t->thread_id() : -1,
             function ? function : "", line, lock ? lock->state() : "", lock ? lock->sharedCount() : 0);
}

void lock_trace_write(Semaphore& lock, const char* name, const char* function, int line) {
    lock_trace_acquire(lock, name, function, line, true);
}

void lock_trace_read(Semaphore& lock, const char* name, const char* function, int line) {
    lock_trace_acquire(lock, name, function, line, false);
}

void lock_trace_release(Semaphore& lock, const char* name, const char* function, int line, int mode) {
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n", function, line, name,
                 lock.state(), lock.sharedCount());
    // Recorded while the lock is still held; after v() another thread could log its hold before
    // this release.
    loglock(&lock, LOCK_RELEASE, mode, function, line, name);
    lock.v();
}
