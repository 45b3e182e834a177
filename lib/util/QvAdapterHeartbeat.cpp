/*
 * Wraps a shared mutex with trace lines around each acquisition. Both lock calls record in a
 * per-thread flag whether the hold is shared, and unLock reads that flag to pick the matching
 * release, so the thread that locked must also unlock.
 */
#include "util/QvAdapterHeartbeat.h"

#include <cstdio>

#include "util/dprintf.h"

namespace {

// The lock's trace name; the caller's label is cut at 128 bytes.
void traceName(char (&out)[160], const char* caller) {
    // The fixed text takes 22 bytes, so with 128 of the label and the NUL at most 151 of the 160
    // are used.
    std::snprintf(out, sizeof out, "qvadapterheartbeat in %.128s", caller ? caller : "");
}
}  // namespace

thread_local bool QvAdapterHeartbeat::shared_hold_ = false;

void QvAdapterHeartbeat::readLock(const char* caller) {
    char name[160];
    traceName(name, caller);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock %s for read\n", caller, name);
    lock_.lock_shared();
    shared_hold_ = true;
    dprintfx(D_LOCK, "%s: Got %s read lock\n", caller, name);
}

void QvAdapterHeartbeat::writeLock(const char* caller) {
    char name[160];
    traceName(name, caller);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock %s for write\n", caller, name);
    lock_.lock();
    shared_hold_ = false;
    dprintfx(D_LOCK, "%s: Got %s write lock\n", caller, name);
}

void QvAdapterHeartbeat::unLock(const char* caller) {
    char name[160];
    traceName(name, caller);
    dprintfx(D_LOCK, "LOCK: %s: Releasing lock on %s\n", caller, name);
    if (shared_hold_) {
        shared_hold_ = false;
        lock_.unlock_shared();
    } else {
        lock_.unlock();
    }
}
