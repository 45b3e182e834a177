/*
 * Keeps a machine's starter counts, run classes and change marks in memory behind one traced write
 * lock; the run class methods leave the locking to the caller, while timeStamp takes the lock
 * itself.
 */
#include "startd/StarterSlots.h"

#include <cstdio>

#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StarterSlots::StarterSlots(const char* machine) : machine_name(machine) {}

StarterSlots::~StarterSlots() = default;

void StarterSlots::writeLock(const char* who) {
    char name[QV_LOCK_NAME_SIZE];
    snprintf(name, sizeof name, "lock for machine %s", machine_name.data());
    dprintfx(D_LOCK, "%s: Attempting to lock Machine %s for write, value = %d\n", who, machine_name.data(),
             lock_.getValue());
    loglock(&lock_, LOCK_REQUEST, LOCKLOG_WRITE, who, 0, name);
    lock_.p();
    dprintfx(D_LOCK, "%s : Got Machine write lock, value = %d\n", who, lock_.getValue());
    loglock(&lock_, LOCK_HOLD, LOCKLOG_WRITE, who, 0, name);
}

void StarterSlots::unlock(const char* who) {
    char name[QV_LOCK_NAME_SIZE];
    snprintf(name, sizeof name, "lock for machine %s", machine_name.data());
    dprintfx(D_LOCK, "%s: Releasing lock on Machine %s , value = %d\n", who, machine_name.data(), lock_.getValue());
    loglock(&lock_, LOCK_RELEASE, LOCKLOG_RELEASE, who, 0, name);
    lock_.v();
}

// The null check matters: for a thread without a Thread object, a null self would otherwise match
// the null holder of a free lock.
bool StarterSlots::heldByThisThread() {
    Thread* self = Thread::getThread();
    return self != nullptr && lock_.getWriteLockHolder() == self;
}

StarterSlots::Runclass* StarterSlots::findRunclass(const string& name) {
    for (auto& c : runclasses)
        if (c->name() == name) return c.get();
    return nullptr;
}

// The pointer stays valid while the list grows, because the vector holds unique_ptrs and the
// records themselves do not move.
StarterSlots::Runclass* StarterSlots::appendRunclass(const string& name) {
    runclasses.push_back(std::make_unique<Runclass>(name.data(), nullptr));
    return runclasses.back().get();
}

// Erasing frees the record, so the caller's pointer is dead afterwards; a pointer that is not in
// the list changes nothing.
void StarterSlots::removeRunclass(Runclass* c) {
    for (auto it = runclasses.begin(); it != runclasses.end(); ++it)
        if (it->get() == c) {
            runclasses.erase(it);
            return;
        }
}

void StarterSlots::setChangebit(int spec) { changebits.push_back(spec); }

void StarterSlots::timeStamp(int t) {
    writeLock(__PRETTY_FUNCTION__);
    time_stamp = t;
    unlock(__PRETTY_FUNCTION__);
}
