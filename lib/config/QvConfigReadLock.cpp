/*
 * Takes and releases the configuration semaphore for reading or writing, with trace and lock-log
 * records around each step. Each thread counts its own holds per semaphore, which lets
 * releaseIfHeld() tell a real hold from none. holdForTransactions() wraps a command table's
 * transactions in a read hold on the process lock.
 */
#include "config/QvConfigReadLock.h"

#include "fwork/CommandTable.h"
#include "thread/LockTrace.h"
#include "util/dprintf.h"

#include <unordered_map>

namespace {
// Holds per lock taken by this thread (read or write).
thread_local std::unordered_map<const Semaphore*, int> t_holds;

void transaction_read_hold() { CONFIG_READ_LOCK(QvConfigReadLock::processLock()); }
// The checked release is needed here because a transaction may already have given up its hold.
void transaction_release() { CONFIG_RELEASE_IF_HELD(QvConfigReadLock::processLock()); }
}  // namespace

void QvConfigReadLock::holdForTransactions(CommandTable& table) {
    table.holdAround(&transaction_read_hold, &transaction_release);
}

// Read and write holds share one count, so the result does not tell which kind is held.
int QvConfigReadLock::heldByThisThread(const Semaphore& lock) {
    auto it = t_holds.find(&lock);
    return it == t_holds.end() ? 0 : it->second;
}

Semaphore& QvConfigReadLock::processLock() {
    static Semaphore lock(1, 0);
    return lock;
}

void QvConfigReadLock::releaseIfHeld(Semaphore& lock, const char* function, int line) {
    if (heldByThisThread(lock) == 0) {
        if (dprintf_flag_is_set(D_LOCK))
            dprintfx(D_LOCK, "LOCK: %s: Configuration lock not held by this thread, nothing released\n", function);
        return;
    }
    release(lock, function, line);
}

void QvConfigReadLock::write(Semaphore& lock, const char* function, int line) {
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", function,
                 lock.state());
    loglock(&lock, LOCK_REQUEST, LOCKLOG_WRITE, function, line, LOCK_NAME);
    lock.p();
    // Counted after p() has returned, so a thread still waiting is not taken for a holder.
    ++t_holds[&lock];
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
    ++t_holds[&lock];
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", function,
                 lock.state(), lock.sharedCount());
    loglock(&lock, LOCK_HOLD, LOCKLOG_READ, function, line, LOCK_NAME);
}

void QvConfigReadLock::release(Semaphore& lock, const char* function, int line) {
    auto it = t_holds.find(&lock);
    // The entry goes with the last hold, which keeps the map free of semaphores no longer held. A
    // release without an entry still reaches v(), so callers in doubt must use releaseIfHeld().
    if (it != t_holds.end() && --it->second <= 0) t_holds.erase(it);
    lock.v();
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                 function, lock.state(), lock.sharedCount());
    loglock(&lock, LOCK_RELEASE, LOCKLOG_RELEASE, function, line, LOCK_NAME);
}
