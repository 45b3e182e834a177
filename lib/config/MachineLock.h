#pragma once
// The steps of one machine record's own lock, traced under D_LOCK with the
// caller's function name as every machine lock of this daemon is. The lock
// order of the daemon puts "MachineSync" and the queues lock before it.
#include "config/QvMachine.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

inline void lockMachine(QvMachine* m, const char* fn) {
    dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", fn, m->name().data());
    m->objectLock().p();
    dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", fn, m->name().data());
}

inline void lockMachineShared(QvMachine* m, const char* fn) {
    dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, m->name().data());
    m->objectLock().pr();
    dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, m->name().data());
}

inline void unlockMachine(QvMachine* m, const char* fn) {
    m->objectLock().v();
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, m->name().data());
}
