#include "startd/ProcessTable.h"

#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

void ProcessTable::lock(const char* who) {
    dprintfx(D_LOCK, "%s: Attempting to lock process table for write, value = %d\n", who, lock_.getValue());
    loglock(&lock_, LOCK_REQUEST, LOCKLOG_WRITE, who, 0, "Lock for process table");
    lock_.p();
    dprintfx(D_LOCK, "%s: Got process table write lock, value = %d\n", who, lock_.getValue());
    loglock(&lock_, LOCK_HOLD, LOCKLOG_WRITE, who, 0, "Lock for process table");
}

void ProcessTable::lockRead(const char* who) {
    dprintfx(D_LOCK, "%s: Attempting to lock process table for read, value = %d\n", who, lock_.getValue());
    loglock(&lock_, LOCK_REQUEST, LOCKLOG_READ, who, 0, "Lock for process table");
    lock_.pr();
    dprintfx(D_LOCK, "%s: Got process table read lock, value = %d\n", who, lock_.getValue());
    loglock(&lock_, LOCK_HOLD, LOCKLOG_READ, who, 0, "Lock for process table");
}

void ProcessTable::unlock(const char* who) {
    dprintfx(D_LOCK, "%s: Releasing lock on process table, value = %d\n", who, lock_.getValue());
    loglock(&lock_, LOCK_RELEASE, LOCKLOG_RELEASE, who, 0, "Lock for process table");
    lock_.v();
}
